"""Pricing benchmarks: the native binary pricers against a vectorised numpy
Gil-Pelaez inversion, and scalar Kelly / logit calls against pure Python.

Run: PYTHONPATH=build/dev python bench/bench_pricing.py
"""
import math
import timeit

import numpy as np

import _vantrel as vt

# ---- numpy peers: the same characteristic functions, integrated by the
# trapezoid rule on a dense grid (accurate to about 1e-7 for these inputs).
U = np.linspace(1e-9, 200.0, 40001)


def heston_cf(u, v0, kappa, theta, sv, rho, r, t):
    a = kappa - 1j * rho * sv * u
    d = np.sqrt(a * a + sv * sv * (u * u + 1j * u))
    g = (a - d) / (a + d)
    e = np.exp(-d * t)
    D = (a - d) / sv**2 * (1 - e) / (1 - g * e)
    C = 1j * u * r * t + kappa * theta / sv**2 * ((a - d) * t - 2 * np.log((1 - g * e) / (1 - g)))
    return np.exp(C + v0 * D)


def merton_cf(u, vol, lam, mu, dl, r, t):
    m = r - vol**2 / 2 - lam * (math.exp(mu + dl**2 / 2) - 1)
    psi = np.exp(1j * u * mu - dl**2 * u * u / 2)
    return np.exp(1j * u * m * t - vol**2 * u * u * t / 2 + lam * t * (psi - 1))


def vg_cf(u, sigma, theta, nu, r, t):
    w = 1 - theta * nu - sigma**2 * nu / 2
    m = r + (math.log(w) / nu if w > 0 else 0.0)
    z = 1 + sigma**2 * nu * u * u / 2 - 1j * u * theta * nu
    return np.exp(1j * u * m * t) * np.exp(-(t / nu) * np.log(z))


def gp_price(cf_values, k, r, t):
    f = (np.exp(-1j * U * k) * cf_values).imag / U
    return math.exp(-r * t) * (0.5 + np.trapezoid(f, U) / math.pi)


def numpy_binary(cf, strike, s0, r, t):
    # price and the three bumped prices, as the native pricer computes them
    base = cf(U)
    p = gp_price(base, math.log(strike / s0), r, t)
    up = gp_price(base, math.log(strike / (1.001 * s0)), r, t)
    dn = gp_price(base, math.log(strike / (0.999 * s0)), r, t)
    return p, up, dn


def bench(label, native, peer, number):
    tn = min(timeit.repeat(native, number=number, repeat=5)) / number
    tp = min(timeit.repeat(peer, number=number, repeat=5)) / number
    print(f"{label:<34} native {tn * 1e6:10.2f} us   peer {tp * 1e6:10.2f} us   peer/native {tp / tn:8.1f}x")


def main():
    hp = vt.HestonParams()
    mp = vt.MertonParams()
    vp = vt.VGParams()
    print("native price vs numpy:",
          vt.binary_price_heston(1.0, 1.0, hp).price, numpy_binary(lambda u: heston_cf(u, 0.04, 2.0, 0.04, 0.3, -0.7, 0.0, 1.0), 1.0, 1.0, 0.0, 1.0)[0])
    bench("binary_price_heston", lambda: vt.binary_price_heston(1.0, 1.0, hp),
          lambda: (numpy_binary(lambda u: heston_cf(u, 0.04, 2.0, 0.04, 0.3, -0.7, 0.0, 1.0), 1.0, 1.0, 0.0, 1.0),
                   heston_cf(U, 0.0404, 2.0, 0.04, 0.3, -0.7, 0.0, 1.0)), 20)
    bench("binary_price_merton", lambda: vt.binary_price_merton(1.0, 1.0, 0.2, mp),
          lambda: (numpy_binary(lambda u: merton_cf(u, 0.2, 0.1, -0.1, 0.2, 0.0, 1.0), 1.0, 1.0, 0.0, 1.0),
                   merton_cf(U, 0.202, 0.1, -0.1, 0.2, 0.0, 1.0)), 20)
    bench("binary_price_vg", lambda: vt.binary_price_vg(1.0, 1.0, vp),
          lambda: (numpy_binary(lambda u: vg_cf(u, 0.2, -0.1, 0.5, 0.0, 1.0), 1.0, 1.0, 0.0, 1.0),
                   vg_cf(U, 0.202, -0.1, 0.5, 0.0, 1.0)), 20)

    def py_kelly_size(prob, price, bankroll, fraction, max_size):
        if price <= 0 or bankroll <= 0:
            return 0.0
        if not all(math.isfinite(x) for x in (prob, price, bankroll, fraction)):
            return 0.0
        k = (prob - price) / (1 - price) if 0 < price < 1 and 0 <= prob <= 1 and prob > price else 0.0
        f = min(max(fraction, 0.0), 1.0)
        return max(min(bankroll * (f * k) / price, max_size), 0.0)

    def py_logit(p):
        c = min(max(p, 1e-15), 1 - 1e-15)
        return math.log(c / (1 - c))

    bench("kelly_size (scalar)", lambda: vt.kelly_size(0.75, 0.5, 1000.0, 0.5, 1e9),
          lambda: py_kelly_size(0.75, 0.5, 1000.0, 0.5, 1e9), 200000)
    def py_kelly(prob, price):
        if not (math.isfinite(prob) and math.isfinite(price)) or not 0 < price < 1 or not 0 <= prob <= 1:
            return 0.0
        return (prob - price) / (1 - price) if prob > price else 0.0

    bench("kelly (scalar)", lambda: vt.kelly(0.75, 0.5), lambda: py_kelly(0.75, 0.5), 200000)
    bench("logit (scalar)", lambda: vt.logit(0.3), lambda: py_logit(0.3), 200000)


if __name__ == "__main__":
    main()
