"""Pricing benchmarks.

Binary prices (price, delta by spot bumps of 0.1 %, vega by a 1 % bump: four
inversions per strike) against numpy: the same characteristic functions on a
256-node Gauss-Legendre grid over (0, U], evaluated once for all spot bumps and
all strikes of a strip (U chosen once per model, outside the timing, where
|phi(U)| / U < 1e-14). Short-dated Variance Gamma, where that grid is wrong,
against scipy's quad with its Fourier weights (QAWF) beyond u = 1. Scalar Kelly
and logit calls against plain Python for one value and numpy for 10,000.

Run: PYTHONPATH=build/dev python bench/bench_pricing.py
"""
import harness  # noqa: F401  (pins BLAS threads first)
from harness import agree, compare, header

import math
import warnings

import numpy as np
from scipy import integrate

import _vantrel as vt

GRIDS = {n: np.polynomial.legendre.leggauss(n) for n in (256, 512, 1024, 2048, 4096)}


def heston_cf(u, v0=0.04, kappa=2.0, theta=0.04, sv=0.3, rho=-0.7, r=0.0, t=1.0):
    a = kappa - 1j * rho * sv * u
    d = np.sqrt(a * a + sv * sv * (u * u + 1j * u))
    g = (a - d) / (a + d)
    e = np.exp(-d * t)
    D = (a - d) / sv**2 * (1 - e) / (1 - g * e)
    C = 1j * u * r * t + kappa * theta / sv**2 * ((a - d) * t - 2 * np.log((1 - g * e) / (1 - g)))
    return np.exp(C + v0 * D)


def merton_cf(u, vol=0.2, lam=0.1, mu=-0.1, dl=0.2, r=0.0, t=1.0):
    m = r - vol**2 / 2 - lam * (math.exp(mu + dl**2 / 2) - 1)
    psi = np.exp(1j * u * mu - dl**2 * u * u / 2)
    return np.exp(1j * u * m * t - vol**2 * u * u * t / 2 + lam * t * (psi - 1))


def vg_drift(sigma, theta, nu, r):
    w = 1 - theta * nu - sigma**2 * nu / 2
    return r + (math.log(w) / nu if w > 0 else 0.0)


def vg_cf(u, sigma=0.2, theta=-0.1, nu=0.5, r=0.0, t=1.0):
    z = 1 + sigma**2 * nu * u * u / 2 - 1j * u * theta * nu
    return np.exp(1j * u * vg_drift(sigma, theta, nu, r) * t) * np.exp(-(t / nu) * np.log(z))


def upper_limit(cf):
    u = 8.0
    while abs(cf(np.array([u]))[0]) / u > 1e-14 and u < 2.0**20:
        u *= 2
    return u


def gl_prices(cf, vol_cf, vol, strikes, upper, nodes=256, s0=1.0, r=0.0, t=1.0):
    """Price, delta and vega for every strike: the cf once, the vega cf once."""
    x, w = GRIDS[nodes]
    u = 0.5 * upper * (x + 1)
    w = 0.5 * upper * w
    base, bumped = cf(u), vol_cf(u)
    k = np.log(np.asarray(strikes)[:, None] / (s0 * np.array([1.0, 1.001, 0.999]))[None, :])  # strikes x 3
    ph = np.exp(-1j * u[None, None, :] * k[:, :, None])
    disc = math.exp(-r * t)
    p = np.clip(disc * (0.5 + ((ph * base).imag / u) @ w / math.pi), 0, 1)
    pv = np.clip(disc * (0.5 + ((ph[:, 0, :] * bumped).imag / u) @ w / math.pi), 0, 1)
    return p[:, 0], (p[:, 1] - p[:, 2]) / (2 * s0 * 0.001), (pv - p[:, 0]) / (vol * 0.01)


def qawf_vg_price(strike, t, sigma=0.2, theta=-0.1, nu=0.5, r=0.0, s0=1.0):
    """Gil-Pelaez for VG: quad on (0, 1], quad with sin / cos weights (QAWF) beyond."""
    w_ = vg_drift(sigma, theta, nu, r) * t - math.log(strike / s0)

    def amp(u):  # A(u) / u, with e^{-iuk} phi(u) = e^{i w u} A(u)
        return np.exp(-(t / nu) * np.log(1 + sigma**2 * nu * u * u / 2 - 1j * u * theta * nu)) / u

    head, _ = integrate.quad(lambda u: (np.exp(1j * w_ * u) * amp(u)).imag, 0, 1, epsabs=1e-13, epsrel=1e-13)
    sw = 1.0 if w_ > 0 else -1.0  # quad's Fourier weights want a positive frequency
    # Im(e^{iwu} A/u) = sin(wu) Re(A/u) + cos(wu) Im(A/u), and beyond 1 by QAWF on [1, inf):
    # shift u = 1 + v so the weights start at 0.
    c1, s1 = math.cos(abs(w_)), math.sin(abs(w_))
    re = lambda v: amp(1 + v).real
    im = lambda v: amp(1 + v).imag
    i_sin_re, _ = integrate.quad(re, 0, np.inf, weight="sin", wvar=abs(w_), epsabs=1e-13, limlst=100)
    i_cos_re, _ = integrate.quad(re, 0, np.inf, weight="cos", wvar=abs(w_), epsabs=1e-13, limlst=100)
    i_sin_im, _ = integrate.quad(im, 0, np.inf, weight="sin", wvar=abs(w_), epsabs=1e-13, limlst=100)
    i_cos_im, _ = integrate.quad(im, 0, np.inf, weight="cos", wvar=abs(w_), epsabs=1e-13, limlst=100)
    # sin(|w|(1+v)) = s1 cos(|w|v) + c1 sin(|w|v); cos(|w|(1+v)) = c1 cos(|w|v) - s1 sin(|w|v)
    tail = sw * (s1 * i_cos_re + c1 * i_sin_re) + (c1 * i_cos_im - s1 * i_sin_im)
    return min(max(math.exp(-r * t) * (0.5 + (head + tail) / math.pi), 0.0), 1.0)


def qawf_vg_greeks(strike, t, sigma=0.2, **kw):
    p = qawf_vg_price(strike, t, sigma, **kw)
    up = qawf_vg_price(strike, t, sigma, s0=1.001, **kw)
    dn = qawf_vg_price(strike, t, sigma, s0=0.999, **kw)
    pv = qawf_vg_price(strike, t, 1.01 * sigma, **kw)
    return p, (up - dn) / 0.002, (pv - p) / (0.01 * sigma)


def ours(fn, strikes):
    out = [fn(k) for k in strikes]
    return [o.price for o in out], [o.delta for o in out], [o.vega for o in out]


def bench_binary():
    header("binary prices: price, delta and vega per strike (four inversions each)")
    models = [
        ("binary_price_heston", lambda k: vt.binary_price_heston(k, 1.0, vt.HestonParams()), heston_cf,
         lambda u: heston_cf(u, v0=0.04 * 1.01), 0.04),
        ("binary_price_merton", lambda k: vt.binary_price_merton(k, 1.0, 0.2, vt.MertonParams()), merton_cf,
         lambda u: merton_cf(u, vol=0.2 * 1.01), 0.2),
        ("binary_price_vg", lambda k: vt.binary_price_vg(k, 1.0, vt.VGParams()), vg_cf,
         lambda u: vg_cf(u, sigma=0.2 * 1.01), 0.2),
    ]
    for name, fn, cf, vol_cf, vol in models:
        upper = max(upper_limit(cf), upper_limit(vol_cf))
        for n in (1, 10):
            strikes = list(np.linspace(0.8, 1.25, n)) if n > 1 else [1.05]
            mine = ours(fn, strikes)
            # the smallest grid whose prices and greeks agree with ours to 1e-9
            nodes = next((g for g in GRIDS if np.allclose(mine, gl_prices(cf, vol_cf, vol, strikes, upper, g),
                                                          rtol=0, atol=1e-9)), max(GRIDS))
            agree(name, mine, gl_prices(cf, vol_cf, vol, strikes, upper, nodes), rtol=0, atol=1e-9)
            compare(f"{name} T=1", n, lambda: ours(fn, strikes),
                    lambda: gl_prices(cf, vol_cf, vol, strikes, upper, nodes), f"numpy GL-{nodes}",
                    repeat=7, number=20, unit="per strip")

    header("Variance Gamma, short expiry, far strikes")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", integrate.IntegrationWarning)
        for n in (1, 10):
            strikes = [1.5] if n == 1 else list(np.linspace(1.3, 2.2, n))
            fn = lambda k: vt.binary_price_vg(k, 0.01, vt.VGParams())
            peer = lambda: [qawf_vg_greeks(k, 0.01) for k in strikes]
            agree("binary_price_vg T=0.01", np.array(ours(fn, strikes)).T, peer(), rtol=1e-6, atol=1e-9)
            compare("binary_price_vg T=0.01 far strike", n, lambda: ours(fn, strikes), peer, "scipy QAWF",
                    repeat=3, number=1, unit="per strip")


def py_kelly_size(prob, price, bankroll, fraction, max_size):
    if price <= 0 or bankroll <= 0:
        return 0.0
    if not all(math.isfinite(x) for x in (prob, price, bankroll, fraction)):
        return 0.0
    k = (prob - price) / (1 - price) if 0 < price < 1 and 0 <= prob <= 1 and prob > price else 0.0
    f = min(max(fraction, 0.0), 1.0)
    return max(min(bankroll * (f * k) / price, max_size), 0.0)


def np_kelly_size(prob, price, bankroll, fraction, max_size):
    ok = (price > 0) & (price < 1) & (prob >= 0) & (prob <= 1) & (prob > price)
    k = np.where(ok, (prob - price) / np.where(ok, 1 - price, 1.0), 0.0)
    return np.clip(bankroll * (min(max(fraction, 0.0), 1.0) * k) / price, 0.0, max_size)


def py_kelly(prob, price):
    if not (math.isfinite(prob) and math.isfinite(price)) or not 0 < price < 1 or not 0 <= prob <= 1:
        return 0.0
    return (prob - price) / (1 - price) if prob > price else 0.0


def np_kelly(prob, price):
    ok = (price > 0) & (price < 1) & (prob >= 0) & (prob <= 1) & (prob > price)
    return np.where(ok, (prob - price) / np.where(ok, 1 - price, 1.0), 0.0)


def py_logit(p):
    c = min(max(p, 1e-15), 1 - 1e-15)
    return math.log(c / (1 - c))


def np_logit(p):
    c = np.clip(p, 1e-15, 1 - 1e-15)
    return np.log(c / (1 - c))


def bench_scalars():
    header("scalar sizing and logit: one value (plain Python), 10,000 values (numpy)")
    compare("kelly_size", 1, lambda: vt.kelly_size(0.75, 0.5, 1000.0, 0.5, 1e9),
            lambda: py_kelly_size(0.75, 0.5, 1000.0, 0.5, 1e9), "Python", repeat=7, number=100_000)
    compare("kelly", 1, lambda: vt.kelly(0.75, 0.5), lambda: py_kelly(0.75, 0.5), "Python", repeat=7, number=100_000)
    compare("logit", 1, lambda: vt.logit(0.3), lambda: py_logit(0.3), "Python", repeat=7, number=100_000)
    rng = np.random.default_rng(3)
    probs, prices = rng.uniform(0.01, 0.99, 10_000), rng.uniform(0.01, 0.99, 10_000)
    pl, ql = probs.tolist(), prices.tolist()
    agree("kelly_size", [vt.kelly_size(p, q, 1000.0, 0.5, 500.0) for p, q in zip(pl, ql)],
          np_kelly_size(probs, prices, 1000.0, 0.5, 500.0))
    compare("kelly_size (loop of calls)", 10_000, lambda: [vt.kelly_size(p, q, 1000.0, 0.5, 500.0) for p, q in zip(pl, ql)],
            lambda: np_kelly_size(probs, prices, 1000.0, 0.5, 500.0), "numpy", repeat=7, number=5, unit="per 10,000 values")
    agree("kelly", [vt.kelly(p, q) for p, q in zip(pl, ql)], np_kelly(probs, prices))
    compare("kelly (loop of calls)", 10_000, lambda: [vt.kelly(p, q) for p, q in zip(pl, ql)],
            lambda: np_kelly(probs, prices), "numpy", repeat=7, number=5, unit="per 10,000 values")
    agree("logit", [vt.logit(p) for p in pl], np_logit(probs))
    compare("logit (loop of calls)", 10_000, lambda: [vt.logit(p) for p in pl], lambda: np_logit(probs), "numpy",
            repeat=7, number=5, unit="per 10,000 values")


if __name__ == "__main__":
    bench_binary()
    bench_scalars()
