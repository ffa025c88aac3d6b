import math

import numpy as np
import pytest

import _vantrel as vt

try:  # test-only oracle; the comparisons are skipped where it is not installed
    from hmmlearn import hmm
except ImportError:  # pragma: no cover
    hmm = None
needs_hmmlearn = pytest.mark.skipif(hmm is None, reason="hmmlearn not installed")

NAN = float("nan")
INF = float("inf")


def regime_series(seed, n=600, sds=(0.01, 0.05), stay=0.97):
    rng = np.random.default_rng(seed)
    states = np.empty(n, dtype=int)
    s = 0
    for t in range(n):
        if t and rng.random() > stay:
            s = 1 - s
        states[t] = s
    x = rng.standard_normal(n) * np.asarray(sds)[states]
    return x, states


def to_hmmlearn(model):
    params = model.emission_params()
    n = len(params)
    # no priors, so that its M-step is the plain maximum-likelihood one
    ref = hmm.GaussianHMM(n_components=n, covariance_type="diag", init_params="", params="", covars_prior=0.0)
    ref.startprob_ = np.asarray(model.filtered_probs())
    ref.transmat_ = np.asarray(model.transition_matrix())
    ref.means_ = np.array([[m] for m, _ in params])
    ref.covars_ = np.array([[v] for _, v in params])
    return ref


@pytest.fixture(scope="module")
def trained():
    x, states = regime_series(1)
    model = vt.MarkovRegimeModel(2)
    ll = model.fit(x.tolist(), 500, 1e-4)
    return model, x, states, ll


def test_registration_order():
    names = vt.__all__
    assert names.index("MarkovRegimeModel") + 1 == names.index("prices_to_returns")


@needs_hmmlearn
def test_fixed_parameters_match_hmmlearn(trained):
    model, x, _, ll = trained
    ref = to_hmmlearn(model)
    X = x.reshape(-1, 1)
    # stopped on the tolerance, the returned value is the likelihood of the stored parameters
    assert ll == pytest.approx(ref.score(X), rel=1e-9)
    other, _ = regime_series(2, n=300)
    Y = other.reshape(-1, 1)
    np.testing.assert_allclose(model.smooth(other.tolist()), ref.predict_proba(Y), rtol=1e-9, atol=1e-9)
    assert model.decode(other.tolist()) == ref.decode(Y, algorithm="viterbi")[1].tolist()


@needs_hmmlearn
@pytest.mark.parametrize("n_states", [3, 4])
def test_more_states_match_hmmlearn(n_states):
    rng = np.random.default_rng(n_states)
    x = np.concatenate([rng.standard_normal(150) * s for s in (0.01, 0.03, 0.08, 0.02)])
    model = vt.MarkovRegimeModel(n_states)
    model.fit(x.tolist(), 30)
    ref = to_hmmlearn(model)
    X = x.reshape(-1, 1)
    np.testing.assert_allclose(model.smooth(x.tolist()), ref.predict_proba(X), rtol=1e-9, atol=1e-9)
    assert model.decode(x.tolist()) == ref.decode(X, algorithm="viterbi")[1].tolist()


def test_fit_recovers_volatility_regimes(trained):
    model, x, states, _ = trained
    (m0, v0), (m1, v1) = model.emission_params()
    assert math.sqrt(v0) == pytest.approx(0.01, rel=0.15)
    assert math.sqrt(v1) == pytest.approx(0.05, rel=0.15)
    path = np.asarray(model.decode(x.tolist()))
    assert (path == states).mean() > 0.9
    T = np.asarray(model.transition_matrix())
    assert T[0, 0] > 0.9 and T[1, 1] > 0.9


@needs_hmmlearn
def test_em_loglikelihood_matches_hmmlearn_baum_welch():
    # One Baum-Welch step from the same start: our second iteration's likelihood is
    # that of the parameters after one EM step, as hmmlearn computes them.
    x, _ = regime_series(3, n=200)
    model = vt.MarkovRegimeModel(2)
    model.fit(x.tolist(), 0)  # chunk initialisation only
    ref = to_hmmlearn(model)
    ref.n_iter, ref.tol, ref.params = 1, 0.0, "stmc"
    ref.fit(x.reshape(-1, 1))
    fresh = vt.MarkovRegimeModel(2)
    ll2 = fresh.fit(x.tolist(), 2, -1.0)  # cap reached: likelihood before the final M-step
    assert ll2 == pytest.approx(ref.score(x.reshape(-1, 1)), rel=1e-8)


def test_filter_step_matches_forward_recursion(trained):
    model, x, _, _ = trained
    model.reset_filter()
    T = np.asarray(model.transition_matrix())
    params = model.emission_params()
    p = np.asarray(model.filtered_probs())
    for v in x[:50]:
        dens = np.array([math.exp(-0.5 * (math.log(s) + math.log(2 * math.pi) + (v - m) ** 2 / s)) for m, s in params])
        q = (p @ T) * dens
        p = q / q.sum()
        np.testing.assert_allclose(model.predict(), (np.asarray(model.filtered_probs()) @ T), rtol=1e-12)
        np.testing.assert_allclose(model.filter_step(float(v)), p, rtol=1e-10)
    assert model.current_regime() == int(np.argmax(p))
    model.reset_filter()
    start = model.filtered_probs()
    model.filter_step(0.3)
    model.reset_filter()
    assert model.filtered_probs() == start


def test_new_model_state():
    m = vt.MarkovRegimeModel()
    assert not m.is_trained()
    assert m.n_states() == 2
    assert m.transition_matrix() == [[0.5, 0.5], [0.5, 0.5]]
    assert m.emission_params() == [(0.0, 0.001), (0.0, 0.003)]
    assert m.filtered_probs() == [0.5, 0.5]
    assert m.current_regime() == 1  # ties go to the highest index
    assert repr(m) == (
        "MarkovRegimeModel(n_states=2, trained=false, states=[s0(mu=0.0000, var=0.001000), s1(mu=0.0000, var=0.003000)])"
    )
    assert vt.MarkovRegimeModel.__text_signature__ == "(n_states=2)"
    assert vt.MarkovRegimeModel.fit.__text_signature__ == "($self, observations, max_iters=100, tol=1e-6)"


@pytest.mark.parametrize("n", [0, 1, 9, 100])
def test_n_states_range(n):
    with pytest.raises(ValueError, match=f"^n_states must be between 2 and 8, got {n}$"):
        vt.MarkovRegimeModel(n)


def test_n_states_limits_and_types():
    assert vt.MarkovRegimeModel(8).n_states() == 8
    with pytest.raises(OverflowError):
        vt.MarkovRegimeModel(-1)


@pytest.mark.parametrize(
    "method, args, msg",
    [
        ("decode", ([1.0],), "model must be trained before decoding (call fit() first)"),
        ("decode", ([],), "model must be trained before decoding (call fit() first)"),
        ("smooth", ([],), "model must be trained before smoothing (call fit() first)"),
        ("filter_step", (0.1,), "model must be trained before filtering (call fit() first)"),
        ("predict", (), "model must be trained before predicting (call fit() first)"),
    ],
)
def test_untrained_refusals(method, args, msg):
    m = vt.MarkovRegimeModel()
    with pytest.raises(RuntimeError) as e:
        getattr(m, method)(*args)
    assert str(e.value) == msg


@pytest.mark.parametrize("bad", [INF, -INF, NAN])
def test_filter_step_non_finite_checked_first(bad):
    with pytest.raises(ValueError, match="^observation must be finite$"):
        vt.MarkovRegimeModel().filter_step(bad)


@pytest.mark.parametrize(
    "obs, msg",
    [
        ([], "need at least 2 observations to train"),
        ([1.0], "need at least 2 observations to train"),
        ([1.0, NAN], "observation[1] is not finite: NaN"),
        ([1.0, 2.0, 3.0, -INF], "observation[3] is not finite: -inf"),
        ([INF, NAN], "observation[0] is not finite: inf"),
    ],
)
def test_fit_errors_leave_model(obs, msg):
    m = vt.MarkovRegimeModel()
    before = repr(m)
    with pytest.raises(ValueError) as e:
        m.fit(obs)
    assert str(e.value) == msg
    assert repr(m) == before and not m.is_trained()


def reference_passes(x, means, var, trans, init):
    """Densities, scaled forward and backward passes and posteriors as the model defines
    them, in plain floats: (log-likelihood, D, alpha, beta, gamma)."""
    T, n = len(x), len(means)

    def dens(v, j):
        vv = max(var[j], 1e-12)
        d = v - means[j]
        return math.exp(-0.5 * (math.log(vv) + 1.8378770664093453 + d * d / vv))

    D = [[dens(v, j) for j in range(n)] for v in x]
    alpha, c = [], []
    ll = 0.0
    for t in range(T):
        if t == 0:
            a = [init[i] * D[0][i] for i in range(n)]
        else:
            a = []
            for j in range(n):
                acc = 0.0
                for i in range(n):
                    acc += alpha[t - 1][i] * trans[i][j]
                a.append(acc * D[t][j])
        tot = 0.0
        for v in a:
            tot += v
        ct = 1.0 / tot if tot > 0 else 1.0
        alpha.append([v * ct for v in a])
        c.append(ct)
        ll -= math.log(ct)
    beta = [None] * T
    beta[T - 1] = [c[T - 1]] * n
    for t in range(T - 2, -1, -1):
        row = []
        for i in range(n):
            acc = 0.0
            for j in range(n):
                acc += trans[i][j] * D[t + 1][j] * beta[t + 1][j]
            row.append(c[t] * acc)
        beta[t] = row
    gamma = []
    for t in range(T):
        g = [alpha[t][i] * beta[t][i] for i in range(n)]
        tot = 0.0
        for v in g:
            tot += v
        gamma.append([v / tot for v in g] if tot > 0 else g)
    return ll, D, alpha, beta, gamma


def reference_fit(x, n, iters):
    """Baum-Welch as the model defines it, step by step in plain floats: chunk
    initialisation, stable variance sort, scaled passes and the M-step, `iters` times."""
    T = len(x)
    trans = [[1.0 / n] * n for _ in range(n)]
    init = [1.0 / n] * n
    means = [0.0] * n
    var = [(2 * i + 1) * 0.001 for i in range(n)]
    s = sorted(x)
    chunk = -(-T // n)
    for j in range(n):
        lo = j * chunk
        if lo >= T:
            break
        part = s[lo:min(T, lo + chunk)]
        mu = 0.0
        for v in part:  # not sum(): it compensates its rounding
            mu += v
        mu /= len(part)
        ss = 0.0
        for v in part:
            ss += (v - mu) * (v - mu)
        means[j], var[j] = mu, max(ss / len(part), 1e-12)
    order = sorted(range(n), key=lambda i: var[i])
    means, var = [means[i] for i in order], [var[i] for i in order]

    ll = -INF
    for _ in range(iters):
        ll, D, alpha, beta, gamma = reference_passes(x, means, var, trans, init)
        xi = [[0.0] * n for _ in range(n)]
        for t in range(T - 1):
            v = [[alpha[t][i] * trans[i][j] * D[t + 1][j] * beta[t + 1][j] for j in range(n)] for i in range(n)]
            S = 0.0
            for i in range(n):
                for j in range(n):
                    S += v[i][j]
            if S > 0:
                for i in range(n):
                    for j in range(n):
                        xi[i][j] += v[i][j] / S
        init = [max(gamma[0][i], 1e-300) for i in range(n)]
        tot = 0.0
        for v in init:
            tot += v
        init = [v / tot for v in init]
        for i in range(n):
            d = 0.0
            for t in range(T - 1):
                d += gamma[t][i]
            if d > 0:
                trans[i] = [max(xi[i][j] / d, 1e-300) for j in range(n)]
            rs = 0.0
            for v in trans[i]:
                rs += v
            if rs > 0:
                trans[i] = [v / rs for v in trans[i]]
        for j in range(n):
            w = wx = 0.0
            for t in range(T):
                w += gamma[t][j]
                wx += gamma[t][j] * x[t]
            if w > 0:
                mu = wx / w
                ss = 0.0
                for t in range(T):
                    d = x[t] - mu
                    ss += gamma[t][j] * (d * d)
                means[j], var[j] = mu, max(ss / w, 1e-12)
    return ll, means, var, trans, init


@pytest.mark.parametrize("seed,n_states", [(5, 2), (6, 3)])
def test_fit_follows_the_em_steps_to_the_bit(seed, n_states):
    # tol < 0 never converges, so exactly three M-steps run and the returned
    # likelihood is that of the parameters before the last one.
    x = regime_series(seed, n=80)[0].tolist()
    m = vt.MarkovRegimeModel(n_states)
    ll = m.fit(x, 3, -1.0)
    r_ll, r_means, r_var, r_trans, r_init = reference_fit(x, n_states, 3)
    assert ll == r_ll
    assert m.emission_params() == list(zip(r_means, r_var))
    assert m.transition_matrix() == r_trans
    assert m.filtered_probs() == r_init


@pytest.mark.parametrize("n_states", [2, 3, 5, 8])
def test_smooth_follows_the_passes_to_the_bit(n_states):
    x = regime_series(7, n=150)[0].tolist()
    m = vt.MarkovRegimeModel(n_states)
    m.fit(x, 5)
    means, var = (list(v) for v in zip(*m.emission_params()))
    y = regime_series(8, n=120)[0].tolist() + [0.3]  # ends on a far outlier
    gamma = reference_passes(y, means, var, m.transition_matrix(), m.filtered_probs())[4]
    assert m.smooth(y) == gamma


def test_fit_with_zero_iterations_uses_chunk_initialisation():
    m = vt.MarkovRegimeModel(2)
    x = [0.5, -1.0, 2.0, 0.0, 1.0, -2.0]
    assert m.fit(x, 0) == -INF
    assert m.is_trained()
    s = sorted(x)
    lo, hi = np.array(s[:3]), np.array(s[3:])
    expected = sorted([(lo.mean(), lo.var()), (hi.mean(), hi.var())], key=lambda p: p[1])
    np.testing.assert_allclose(m.emission_params(), expected, rtol=1e-15)
    assert m.filtered_probs() == [0.5, 0.5]


def test_fit_constant_series_floors_variance():
    m = vt.MarkovRegimeModel(3)
    m.fit([0.25] * 9, 0)
    assert m.emission_params() == [(0.25, 1e-12)] * 3


def test_two_observations_on_eight_states():
    m = vt.MarkovRegimeModel(8)
    m.fit([1.0, 2.0], 0)
    params = m.emission_params()
    assert params[:2] == [(1.0, 1e-12), (2.0, 1e-12)]
    assert params[2:] == [(0.0, (2 * i + 1) * 0.001) for i in range(2, 8)]


def test_iteration_cap_is_500():
    x, _ = regime_series(4, n=60)
    a, b = vt.MarkovRegimeModel(), vt.MarkovRegimeModel()
    la = a.fit(x.tolist(), 1000, -1.0)  # tol < 0 never converges
    lb = b.fit(x.tolist(), 500, -1.0)
    assert la == lb
    assert a.emission_params() == b.emission_params()


def test_decode_smooth_empty_on_trained(trained):
    model = trained[0]
    assert model.decode([]) == []
    assert model.smooth([]) == []


def test_filter_step_underflow_gives_uniform(trained):
    model = trained[0]
    assert model.filter_step(1e6) == [0.5, 0.5]
    model.reset_filter()


@pytest.mark.parametrize(
    "prices, expected",
    [
        ([100.0, 110.0, 99.0], [math.log(1.1), math.log(99.0 / 110.0)]),
        ([0.0, 5.0], [0.0]),
        ([-1.0, 5.0], [0.0]),
        ([2.0, 0.0], [-INF]),
    ],
)
def test_prices_to_returns(prices, expected):
    assert vt.prices_to_returns(prices) == expected


def test_prices_to_returns_nan_and_errors():
    r = vt.prices_to_returns([2.0, -1.0, NAN, 1.0])
    assert math.isnan(r[0]) and math.isnan(r[2])
    with pytest.raises(ValueError, match="^need at least 2 prices$"):
        vt.prices_to_returns([1.0])


def test_huge_counts_are_refused_or_capped():
    with pytest.raises(ValueError, match="^n_states must be between 2 and 8, got 18446744073709551615$"):
        vt.MarkovRegimeModel(2**64 - 1)
    m = vt.MarkovRegimeModel()
    m.fit([0.1, -0.2, 0.3, 0.0], 2**64 - 1)  # capped at 500 iterations
    assert m.is_trained()
