import math

import numpy as np
import pytest
from scipy import integrate, optimize
from scipy.stats import gamma, norm

import _vantrel as vt


# Independent Gil-Pelaez oracle: the same characteristic functions written with
# numpy's principal complex sqrt/log, integrated to infinity by scipy's quad.
def heston_cf(u, p, r, t):
    a = p["kappa"] - 1j * p["rho"] * p["sigma_v"] * u
    d = np.sqrt(a * a + p["sigma_v"] ** 2 * (u * u + 1j * u))
    g = (a - d) / (a + d)
    e = np.exp(-d * t)
    D = (a - d) / p["sigma_v"] ** 2 * (1 - e) / (1 - g * e)
    C = 1j * u * r * t + p["kappa"] * p["theta"] / p["sigma_v"] ** 2 * ((a - d) * t - 2 * np.log((1 - g * e) / (1 - g)))
    return np.exp(C + p["v0"] * D)


def merton_cf(u, vol, lam, mu, delta, r, t):
    m = r - vol**2 / 2 - lam * (math.exp(mu + delta**2 / 2) - 1)
    psi = np.exp(1j * u * mu - delta**2 * u * u / 2)
    return np.exp(1j * u * m * t - vol**2 * u * u * t / 2 + lam * t * (psi - 1))


def vg_cf(u, sigma, theta, nu, r, t):
    w = 1 - theta * nu - sigma**2 * nu / 2
    m = r + (math.log(w) / nu if w > 0 else 0.0)
    z = 1 + sigma**2 * nu * u * u / 2 - 1j * u * theta * nu
    return np.exp(1j * u * m * t) * np.exp(-(t / nu) * np.log(z))


def gil_pelaez(cf, strike, s0, r, t):
    k = math.log(strike / s0)
    f = lambda u: (np.exp(-1j * u * k) * cf(u)).imag / u
    head, _ = integrate.quad(f, 0, 50, limit=500, epsabs=1e-13, epsrel=1e-13)
    tail, _ = integrate.quad(f, 50, np.inf, limit=500, epsabs=1e-13, epsrel=1e-13)
    return math.exp(-r * t) * (0.5 + (head + tail) / math.pi)


HESTON_DEFAULT = dict(v0=0.04, kappa=2.0, theta=0.04, sigma_v=0.3, rho=-0.7)


def test_merton_without_jumps_is_black_scholes_digital():
    # lambda = 0: lognormal, price = N(d2), d2 = (ln(s0/K) + (r - sigma^2/2) T) / (sigma sqrt T) = -0.1
    res = vt.binary_price_merton(1.0, 1.0, 0.2, vt.MertonParams(0.0))
    assert res.price == pytest.approx(norm.cdf(-0.1), abs=1e-6)
    assert res.model == vt.PricingModel.MertonJump
    # analytic Black-Scholes digital delta and vega (with respect to sigma)
    d2 = -0.1
    assert res.delta == pytest.approx(norm.pdf(d2) / (0.2 * 1.0), rel=1e-3)
    bump = (norm.cdf((-(0.202**2) / 2) / 0.202) - norm.cdf(-0.1)) / 0.002
    assert res.vega == pytest.approx(bump, abs=1e-6)


@pytest.mark.parametrize(
    "strike,t,vol,r,s0",
    [(1.0, 1.0, 0.2, 0.0, 1.0), (0.9, 0.25, 0.3, 0.05, 1.0), (105.0, 2.0, 0.15, 0.01, 100.0), (1.0, 0.02, 0.05, 0.0, 1.0)],
)
def test_merton_lognormal_matches_norm_cdf(strike, t, vol, r, s0):
    d2 = (math.log(s0 / strike) + (r - vol * vol / 2) * t) / (vol * math.sqrt(t))
    res = vt.binary_price_merton(strike, t, vol, vt.MertonParams(0.0, 0.3, 0.5), r, s0)
    assert res.price == pytest.approx(math.exp(-r * t) * norm.cdf(d2), abs=1e-6)


def test_heston_atm_matches_quad():
    cf = lambda u: heston_cf(u, HESTON_DEFAULT, 0.0, 1.0)
    res = vt.binary_price_heston(1.0, 1.0, vt.HestonParams())
    assert res.price == pytest.approx(gil_pelaez(cf, 1.0, 1.0, 0.0, 1.0), abs=1e-6)
    assert res.model == vt.PricingModel.Heston


def test_vg_atm_matches_quad():
    cf = lambda u: vg_cf(u, 0.2, -0.1, 0.5, 0.0, 1.0)
    res = vt.binary_price_vg(1.0, 1.0, vt.VGParams())
    assert res.price == pytest.approx(gil_pelaez(cf, 1.0, 1.0, 0.0, 1.0), abs=1e-6)
    assert res.model == vt.PricingModel.VarianceGamma


def test_merton_with_jumps_matches_quad():
    cf = lambda u: merton_cf(u, 0.2, 0.5, -0.1, 0.2, 0.03, 0.5)
    res = vt.binary_price_merton(1.1, 0.5, 0.2, vt.MertonParams(0.5, -0.1, 0.2), 0.03)
    assert res.price == pytest.approx(gil_pelaez(cf, 1.1, 1.0, 0.03, 0.5), abs=1e-6)


def vg_digital_by_gamma_mixing(strike, t, sigma=0.2, theta=-0.1, nu=0.5, s0=1.0):
    # Independent of any characteristic function: given the gamma clock G
    # (shape t/nu, scale nu), X = m t + theta G + sigma sqrt(G) Z is normal, so
    # P(X > k) = E[N((m t + theta G - k) / (sigma sqrt G))], integrated over the
    # quantiles of G.
    w = 1 - theta * nu - sigma**2 * nu / 2
    m = math.log(w) / nu
    k = math.log(strike / s0)
    clock = gamma(t / nu, scale=nu)

    def f(q):
        g = clock.ppf(q)
        if g <= 0.0:
            return 1.0 if m * t - k > 0 else 0.0
        return norm.cdf((m * t + theta * g - k) / (sigma * math.sqrt(g)))

    v, _ = integrate.quad(f, 0.0, 1.0, limit=1000, epsabs=1e-12, epsrel=1e-12)
    return v


@pytest.mark.parametrize("t,strike", [(0.05, 0.9), (0.05, 1.1), (0.01, 0.9), (0.01, 1.1)])
def test_short_dated_vg_converges(t, strike):
    # With t / nu small the characteristic function decays like a small power of
    # u, and the integrand oscillates over a very long range.
    res = vt.binary_price_vg(strike, t, vt.VGParams())
    assert res.price == pytest.approx(vg_digital_by_gamma_mixing(strike, t), abs=1e-5)
    up = vg_digital_by_gamma_mixing(strike, t, s0=1.001)
    down = vg_digital_by_gamma_mixing(strike, t, s0=0.999)
    assert res.delta == pytest.approx((up - down) / 0.002, rel=3e-2)


def vg_digital_mixing(strike, t, sigma, theta, nu, r, s0):
    # As above with a rate: the drift m = r + ln(w) / nu and the discount e^(-rT).
    w = 1 - theta * nu - sigma**2 * nu / 2
    m = r + math.log(w) / nu
    k = math.log(strike / s0)
    clock = gamma(t / nu, scale=nu)

    def f(q):
        g = clock.ppf(q)
        if g <= 0.0:
            return 1.0 if m * t - k > 0 else 0.0
        return norm.cdf((m * t + theta * g - k) / (sigma * math.sqrt(g)))

    v, _ = integrate.quad(f, 0.0, 1.0, limit=2000, epsabs=1e-14, epsrel=1e-14)
    return math.exp(-r * t) * v


@pytest.mark.filterwarnings("ignore::scipy.integrate.IntegrationWarning")
@pytest.mark.parametrize(
    "strike,t,sigma,theta,nu,r,s0",
    [
        (1.5, 0.01, 0.2, -0.1, 0.5, 0.0, 1.0),  # far strikes, very short expiry
        (2.0, 0.01, 0.2, -0.1, 0.5, 0.0, 1.0),
        (3.0, 0.01, 0.2, -0.1, 0.5, 0.0, 1.0),
        (0.5, 0.01, 0.2, -0.1, 0.5, 0.0, 1.0),
        (1.0, 0.01, 0.2, -0.1, 0.5, 0.0, 1.0),
        (130.0, 0.02, 0.3, 0.15, 0.8, 0.03, 100.0),  # positive skew, a rate, s0 != 1
        (1.2, 1.0, 0.2, -0.1, 0.5, 0.0, 1.0),
        (4.0, 2.0, 0.25, 0.05, 0.2, 0.01, 1.0),
    ],
)
def test_vg_far_strikes_match_gamma_mixing_tightly(strike, t, sigma, theta, nu, r, s0):
    # The gamma-mixing oracle does not use the characteristic function at all.
    res = vt.binary_price_vg(strike, t, vt.VGParams(sigma, theta, nu), r, s0)
    assert res.price == pytest.approx(vg_digital_mixing(strike, t, sigma, theta, nu, r, s0), abs=1e-11)
    up = vg_digital_mixing(strike, t, sigma, theta, nu, r, 1.001 * s0)
    down = vg_digital_mixing(strike, t, sigma, theta, nu, r, 0.999 * s0)
    assert res.delta == pytest.approx((up - down) / (0.002 * s0), rel=1e-6, abs=1e-8)
    bumped = vg_digital_mixing(strike, t, 1.01 * sigma, theta, nu, r, s0)
    assert res.vega == pytest.approx((bumped - res.price) / (0.01 * sigma), rel=1e-6, abs=1e-8)


def test_greeks_are_bump_and_reprice():
    p = vt.HestonParams()
    res = vt.binary_price_heston(1.05, 0.5, p, 0.01, 1.0)
    up = vt.binary_price_heston(1.05, 0.5, p, 0.01, 1.001).price
    down = vt.binary_price_heston(1.05, 0.5, p, 0.01, 0.999).price
    assert res.delta == pytest.approx((up - down) / 0.002, rel=1e-9)
    bumped = vt.HestonParams(v0=0.04 * 1.01)
    pv = vt.binary_price_heston(1.05, 0.5, bumped, 0.01, 1.0).price
    assert res.vega == pytest.approx((pv - res.price) / (0.04 * 0.01), rel=1e-6)
    vg = vt.binary_price_vg(1.0, 1.0, vt.VGParams())
    pv = vt.binary_price_vg(1.0, 1.0, vt.VGParams(sigma=0.202)).price
    assert vg.vega == pytest.approx((pv - vg.price) / 0.002, rel=1e-6)


def test_moneyness_and_clamping():
    deep = vt.binary_price_heston(0.5, 1.0, vt.HestonParams())
    assert deep.price > 0.5 and deep.delta > 0
    assert vt.binary_price_vg(3.0, 1.0, vt.VGParams()).price < 1e-3
    # a negative rate pushes e^(-rT) above 1 and the price is clamped at 1
    assert vt.binary_price_merton(0.01, 1.0, 0.2, vt.MertonParams(0.0), -1.0).price == 1.0


def test_jumps_drop_out_without_intensity():
    a = vt.binary_price_merton(1.1, 1.0, 0.25, vt.MertonParams(0.0, -0.1, 0.2))
    b = vt.binary_price_merton(1.1, 1.0, 0.25, vt.MertonParams(0.0, 0.3, 0.5))
    assert (a.price, a.delta, a.vega) == (b.price, b.delta, b.vega)


def test_nan_input_gives_zeros():
    res = vt.binary_price_heston(1.0, 1.0, vt.HestonParams(), float("nan"))
    assert (res.price, res.delta, res.vega) == (0.0, 0.0, 0.0)
    res = vt.binary_price_merton(1.0, 1.0, 0.2, vt.MertonParams(float("nan")))
    assert (res.price, res.delta, res.vega) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "make,msg",
    [
        (lambda: vt.HestonParams(rho=1.5), "rho must be in [-1, 1]"),
        (lambda: vt.HestonParams(kappa=0.0, rho=2.0), "v0, kappa, theta, sigma_v must be positive"),
        (lambda: vt.HestonParams(v0=-1.0), "v0, kappa, theta, sigma_v must be positive"),
        (lambda: vt.MertonParams(jump_vol=-0.1), "jump_intensity and jump_vol must be non-negative"),
        (lambda: vt.MertonParams(-1.0), "jump_intensity and jump_vol must be non-negative"),
        (lambda: vt.VGParams(nu=0.0), "sigma and nu must be positive"),
        (lambda: vt.binary_price_merton(1.0, 1.0, 0.0, vt.MertonParams()), "strike, time_to_expiry, s0, and vol must be positive"),
        (lambda: vt.binary_price_heston(0.0, 1.0, vt.HestonParams()), "strike, time_to_expiry, and s0 must be positive"),
        (lambda: vt.binary_price_vg(1.0, 1.0, vt.VGParams(), 0.0, -1.0), "strike, time_to_expiry, and s0 must be positive"),
    ],
)
def test_validation_messages(make, msg):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value) == msg


def test_params_accept_bounds_and_nan():
    assert vt.HestonParams(rho=1.0).rho == 1.0
    assert vt.HestonParams(rho=-1.0).rho == -1.0
    assert math.isnan(vt.VGParams(sigma=float("nan")).sigma)
    assert vt.MertonParams(0.0, 5.0, 0.0).jump_mean == 5.0


def test_params_type_is_checked():
    with pytest.raises(TypeError, match="argument 'params'"):
        vt.binary_price_heston(1.0, 1.0, vt.VGParams())
    with pytest.raises(TypeError, match="argument 'strike'"):
        vt.binary_price_vg("1", 1.0, vt.VGParams())


def test_records_and_enum():
    assert repr(vt.HestonParams()) == "HestonParams(v0=0.0400, kappa=2.00, theta=0.0400, sigma_v=0.30, rho=-0.70)"
    assert repr(vt.MertonParams()) == "MertonParams(lambda=0.10, mean=-0.10, vol=0.20)"
    assert repr(vt.VGParams()) == "VGParams(sigma=0.20, theta=-0.10, nu=0.50)"
    r = vt.binary_price_merton(1.0, 1.0, 0.2, vt.MertonParams(0.0))
    assert repr(r).startswith("BinaryPrice(price=0.460172, delta=") and repr(r).endswith(", model=MertonJump)")
    assert repr(vt.PricingModel.MertonJump) == "PricingModel.MertonJump"
    assert int(vt.PricingModel.VarianceGamma) == 2
    assert vt.PricingModel.Heston == 0 and vt.PricingModel.Heston != vt.PricingModel.MertonJump
    with pytest.raises(TypeError):
        vt.PricingModel()
    with pytest.raises(TypeError):
        vt.BinaryPrice()
    with pytest.raises(AttributeError):
        vt.VGParams().sigma = 1.0
    assert vt.HestonParams.__text_signature__ == "(v0=0.04, kappa=2.0, theta=0.04, sigma_v=0.3, rho=...)"
    assert vt.MertonParams.__text_signature__ == "(jump_intensity=0.1, jump_mean=..., jump_vol=0.2)"
    assert vt.VGParams.__text_signature__ == "(sigma=0.2, theta=..., nu=0.5)"


def test_registration_order():
    names = ["PricingModel", "HestonParams", "MertonParams", "VGParams", "BinaryPrice", "binary_price_heston",
             "binary_price_merton", "binary_price_vg", "implied_vol_from_binary"]
    i = vt.__all__.index("PricingModel")
    assert vt.__all__[i : i + len(names)] == names


# ---- implied volatility from a binary price


def bs_binary(sigma, strike, t, r=0.0, s0=1.0):
    d2 = (math.log(s0 / strike) + (r - sigma * sigma / 2) * t) / (sigma * math.sqrt(t))
    return math.exp(-r * t) * norm.cdf(d2)


@pytest.mark.parametrize(
    "sigma,strike,t,r,s0",
    [
        (0.3, 1.25, 1.0, 0.0, 1.0),  # out of the money, lower branch
        (0.1, 0.8, 1.0, 0.0, 1.0),
        (0.6, 0.8, 1.0, 0.0, 1.0),  # in the money, price below 0.5
        (0.25, 1.1, 0.5, 0.02, 1.0),
        (1.5, 0.9, 2.0, 0.0, 1.0),
    ],
)
def test_implied_vol_reprices(sigma, strike, t, r, s0):
    price = bs_binary(sigma, strike, t, r, s0)
    got = vt.implied_vol_from_binary(price, strike, t, r, s0)
    # the function's own normal CDF is the 7.1.26 approximation (error < 1.5e-7)
    assert got == pytest.approx(sigma, rel=2e-4)
    assert bs_binary(got, strike, t, r, s0) == pytest.approx(price, abs=3e-7)


def plain_bisection(price, strike, t, r=0.0, s0=1.0):
    """Bisection over the whole bracket [0.001, 5], the price taken to rise with sigma
    below 0.5 and to fall from 0.5 on, with the 7.1.26 normal CDF (hand transcription)."""
    def cdf(d):
        y = abs(d) / 1.4142135623730951
        k = 1 / (1 + 0.3275911 * y)
        poly = ((((1.061405429 * k - 1.453152027) * k + 1.421413741) * k - 0.284496736) * k + 0.254829592) * k
        e = 1 - poly * math.exp(-y * y)
        return ((-e if d < 0 else e) + 1) * 0.5
    disc, x, sqt = math.exp(-r * t), math.log(s0 / strike), math.sqrt(t)
    lo, hi = 0.001, 5.0
    for _ in range(100):
        sigma = (lo + hi) * 0.5
        model = cdf(((r - sigma * 0.5 * sigma) * t + x) / (sqt * sigma)) * disc
        if abs(model - price) < 1e-10:
            return sigma
        if (model > price) == (price < 0.5):
            hi = sigma
        else:
            lo = sigma
    mid = (lo + hi) * 0.5
    return mid if math.isfinite(mid) else 0.0


def test_implied_vol_out_of_the_money_prefers_lower_root():
    assert vt.implied_vol_from_binary(0.185711, 1.25, 1.0) == pytest.approx(0.3, abs=1e-5)
    # the other root lies beyond the peak at sigma* = sqrt(2 ln 1.25)
    peak = math.sqrt(2 * math.log(1.25))
    upper = optimize.brentq(lambda s: bs_binary(s, 1.25, 1.0) - 0.185711, peak, 5.0)
    assert upper > 0.5


@pytest.mark.parametrize(
    "price, strike, r, end",
    [
        (0.5, 1.0, 0.0, 0.001),  # at the money every sigma prices below 0.5
        (0.9, 1.0, 0.0, 0.001),
        (float("nan"), 1.0, 0.0, 0.001),  # NaN passes the checks and reprices nothing
        (0.2622, 1.25, 0.0, 5.0),  # above the peak of an out-of-the-money strike (about 0.2521)
        (0.95, 0.5, 0.1, 0.001),  # deep in the money, but above the discount factor e^-0.1 (about 0.905)
    ],
)
def test_implied_vol_unreachable_price_ends_at_the_bracket(price, strike, r, end):
    got = vt.implied_vol_from_binary(price, strike, 1.0, r)
    assert got == pytest.approx(end, abs=1e-9)
    assert got == plain_bisection(price, strike, 1.0, r)


def test_implied_vol_random_inputs_reprice_or_end_at_the_bracket():
    """Nothing but the argument checks raises: a price some sigma of the bracket reaches is
    repriced, and any other gives what the plain bisection gives (an end of the bracket)."""
    rng = np.random.default_rng(7)
    for _ in range(300):
        price, strike, t = rng.uniform(0.001, 0.999), rng.uniform(0.2, 3.0), rng.uniform(0.01, 3.0)
        r, s0 = rng.uniform(-0.05, 0.1), rng.uniform(0.5, 2.0)
        got = vt.implied_vol_from_binary(price, strike, t, r, s0)
        assert 0.001 <= got <= 5.0
        grid = np.linspace(0.001, 5.0, 20001)
        curve = math.exp(-r * t) * norm.cdf((math.log(s0 / strike) + (r - grid * grid / 2) * t) / (grid * math.sqrt(t)))
        if np.any(np.diff(np.sign(curve - price)) != 0):
            assert bs_binary(got, strike, t, r, s0) == pytest.approx(price, abs=1e-6)
        else:
            assert got == plain_bisection(price, strike, t, r, s0)
            assert min(abs(got - 0.001), abs(got - 5.0)) < 1e-9


def test_implied_vol_spec_figures():
    assert vt.implied_vol_from_binary(0.7, 0.8, 1.0) == pytest.approx(0.324883, abs=1e-6)
    assert vt.implied_vol_from_binary(0.985424, 0.8, 1.0) == pytest.approx(0.100001, abs=1e-6)


@pytest.mark.parametrize(
    "args", [(0.0, 1.0, 1.0), (1.0, 1.0, 1.0), (0.5, 0.0, 1.0), (0.5, 1.0, 0.0), (0.5, 1.0, 1.0, 0.0, -1.0)]
)
def test_implied_vol_validation(args):
    with pytest.raises(ValueError) as e:
        vt.implied_vol_from_binary(*args)
    assert str(e.value) == "price must be in (0,1), strike/time/s0 must be positive"
