import numpy as np
import pytest

import _vantrel as vt


@pytest.fixture
def lm():
    return pytest.importorskip("sklearn.linear_model")


@pytest.fixture
def data():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(60, 5))
    y = x @ np.array([1.5, 0.0, -2.0, 0.3, 0.0]) + 0.7 + rng.normal(scale=0.5, size=60)
    return x, y


def test_lasso_acceptance_case():
    x, y = [[1], [2], [3], [4]], [2, 4, 6, 8]
    r = vt.lasso_fit(x, y, 0.1)
    # hand: centred x = (-1.5, -0.5, 0.5, 1.5), z/n = 1.25, rho = 2.5 -> (2.5 - 0.1) / 1.25 = 1.92
    assert r.coefficients == pytest.approx([1.92], abs=1e-12)
    assert r.intercept == pytest.approx(0.2, abs=1e-12)


def test_lasso_matches_sklearn(lm):
    x, y = [[1], [2], [3], [4]], [2, 4, 6, 8]
    r = vt.lasso_fit(x, y, 0.1)
    sk = lm.Lasso(alpha=0.1).fit(x, y)
    assert r.coefficients == pytest.approx(sk.coef_, abs=1e-9)
    assert r.intercept == pytest.approx(sk.intercept_, abs=1e-9)


@pytest.mark.parametrize("alpha, l1", [(0.05, 0.5), (0.2, 1.0), (0.01, 0.1), (0.5, 0.7)])
def test_elastic_net_matches_sklearn(data, alpha, l1, lm):
    x, y = data
    r = vt.elastic_net_fit(x.tolist(), y.tolist(), alpha, l1, 10000, 1e-12)
    sk = lm.ElasticNet(alpha=alpha, l1_ratio=l1, tol=1e-14, max_iter=100000).fit(x, y)
    assert r.coefficients == pytest.approx(sk.coef_, abs=1e-8)
    assert r.intercept == pytest.approx(sk.intercept_, abs=1e-8)
    assert r.r_squared == pytest.approx(sk.score(x, y), abs=1e-10)
    assert r.nonzero_count == int(np.sum(np.abs(sk.coef_) > 1e-10))
    assert (r.alpha, r.l1_ratio) == (alpha, l1)


@pytest.mark.parametrize("alpha", [0.01, 0.3, 2.0])
def test_ridge_equals_sklearn_ridge_scaled(data, alpha, lm):
    x, y = data
    r = vt.ridge_fit(x.tolist(), y.tolist(), alpha)
    sk = lm.Ridge(alpha=len(y) * alpha).fit(x, y)
    assert r.coefficients == pytest.approx(sk.coef_, abs=1e-6)
    assert r.intercept == pytest.approx(sk.intercept_, abs=1e-6)
    assert r.nonzero_count == 5


def test_ols_when_alpha_zero(data, lm):
    x, y = data
    r = vt.elastic_net_fit(x.tolist(), y.tolist(), 0.0, 0.5, 10000, 1e-13)
    sk = lm.LinearRegression().fit(x, y)
    assert r.coefficients == pytest.approx(sk.coef_, abs=1e-9)


def test_special_fits():
    x = [[1.0, 5.0], [2.0, 5.0], [3.0, 5.0], [4.0, 5.0]]
    y = [1.0, 3.0, 2.0, 5.0]
    r = vt.elastic_net_fit(x, y, 0.1, 0.5, 0)
    assert (r.coefficients, r.intercept, r.nonzero_count, r.r_squared) == ([0.0, 0.0], 2.75, 0, 0.0)
    r = vt.elastic_net_fit(x, y, 0.01, 0.5)
    assert r.coefficients[1] == 0.0 and r.coefficients[0] != 0.0  # constant column keeps 0
    assert vt.elastic_net_fit(x, [2.0] * 4).r_squared == 0.0
    big = vt.lasso_fit(x, y, 100.0)
    assert big.coefficients == [0.0, 0.0] and big.nonzero_count == 0
    assert vt.elastic_net_fit(x, y, 0.1, 1.7).l1_ratio == 1.0
    assert vt.elastic_net_fit(x, y, 0.1, -0.2).l1_ratio == 0.0
    assert repr(big) == "ElasticNetResult(alpha=100.000000, l1_ratio=1.00, nonzero=0, R\u00b2=0.0000)"


@pytest.mark.parametrize(
    "x, y, msg",
    [
        ([], [], "x and y must not be empty"),
        ([[1.0]], [], "x and y must not be empty"),
        ([[1.0], [2.0]], [1.0], "x and y must have the same number of rows"),
        ([[], []], [1.0, 2.0], "x must have at least one feature"),
        ([[1.0, 2.0], [2.0]], [1.0, 2.0], "all rows in x must have the same length"),
    ],
)
@pytest.mark.parametrize("fn", [vt.elastic_net_fit, vt.lasso_fit, vt.ridge_fit, vt.elastic_net_cv])
def test_shape_validation(fn, x, y, msg):
    with pytest.raises(ValueError) as e:
        fn(x, y)
    assert str(e.value) == msg


@pytest.mark.parametrize(
    "convert",
    [lambda x: [tuple(r) for r in x.tolist()], lambda x: tuple(x.tolist()), lambda x: list(x),
     lambda x: [[int(v) if i == 0 else v for v in r] for i, r in enumerate(np.round(x, 0).tolist())]],
    ids=["tuple-rows", "tuple-of-lists", "numpy-rows", "ints-in-a-row"],
)
def test_any_sequence_of_rows_fits_as_lists_of_floats(data, convert):
    x, y = data
    given = convert(x)
    as_floats = [[float(v) for v in row] for row in given]
    a, b = vt.elastic_net_fit(given, y.tolist(), 0.05), vt.elastic_net_fit(as_floats, y.tolist(), 0.05)
    assert (a.coefficients, a.intercept, a.r_squared) == (b.coefficients, b.intercept, b.r_squared)


def test_bad_entry_is_reported_before_ragged_rows():
    # every entry is converted before the shapes are checked
    with pytest.raises(TypeError, match="argument 'x'"):
        vt.elastic_net_fit([[1.0, 2.0], [3.0], [1.0, "a"]], [1.0, 2.0, 3.0])


def test_alpha_and_predict_validation(data):
    x, y = data
    with pytest.raises(ValueError, match="^alpha must be non-negative$"):
        vt.elastic_net_fit(x.tolist(), y.tolist(), -0.1)
    with pytest.raises(ValueError, match="^alpha must be non-negative$"):
        vt.elastic_net_cv(x.tolist(), y.tolist(), [-1.0], [0.5])
    r = vt.elastic_net_fit(x.tolist(), y.tolist(), 0.05)
    with pytest.raises(ValueError, match="^feature dimension mismatch$"):
        vt.elastic_net_predict([[1.0] * 5, [1.0] * 4], r)
    with pytest.raises(TypeError, match="argument 'result'"):
        vt.elastic_net_predict([[1.0] * 5], "r")
    with pytest.raises(TypeError, match="argument 'n_folds'"):
        vt.elastic_net_cv(x.tolist(), y.tolist(), alphas=None, l1_ratios=[0.5], n_folds=None)
    with pytest.raises(ValueError):
        vt.elastic_net_cv(x.tolist(), y.tolist(), [], [0.5])


def test_predict(data):
    x, y = data
    r = vt.elastic_net_fit(x.tolist(), y.tolist(), 0.05)
    assert vt.elastic_net_predict(x.tolist(), r) == pytest.approx(x @ np.array(r.coefficients) + r.intercept)
    assert vt.elastic_net_predict([], r) == []


def test_predict_overflow_gives_zero():
    r = vt.elastic_net_fit([[1.0], [2.0], [3.0]], [3.0, 6.0, 9.0], 0.0)
    assert r.coefficients == pytest.approx([3.0])
    assert vt.elastic_net_predict([[1e308], [1.0]], r) == [0.0, pytest.approx(3.0)]


def sk_cv_choice(lm, x, y, alphas, l1s, k):
    n = len(y)
    fs = n // k
    best, best_score = (alphas[0], l1s[0]), -np.inf
    for a in alphas:
        for l in l1s:
            scores = []
            for f in range(k):
                lo, hi = f * fs, (n if f == k - 1 else (f + 1) * fs)
                test = np.arange(lo, hi)
                train = np.setdiff1d(np.arange(n), test)
                m = lm.ElasticNet(alpha=a, l1_ratio=l, tol=1e-12, max_iter=100000).fit(x[train], y[train])
                scores.append(m.score(x[test], y[test]))
            if np.mean(scores) > best_score:
                best, best_score = (a, l), np.mean(scores)
    return best


def test_cv_choice_matches_sklearn_folds(data, lm):
    x, y = data
    alphas, l1s = [0.001, 0.05, 0.5, 3.0], [0.2, 1.0]
    r = vt.elastic_net_cv(x.tolist(), y.tolist(), alphas, l1s, 3)
    assert (r.alpha, r.l1_ratio) == sk_cv_choice(lm, x, y, alphas, l1s, 3)
    full = vt.elastic_net_fit(x.tolist(), y.tolist(), r.alpha, r.l1_ratio)
    assert r.coefficients == full.coefficients


def test_cv_degenerate_folds():
    x = [[1.0], [2.0]]
    r = vt.elastic_net_cv(x, [1.0, 2.0])
    assert (r.alpha, r.l1_ratio) == (0.001, 0.1)
    x = [[float(i)] for i in range(6)]
    y = [0.0, 1.1, 1.9, 3.2, 3.9, 5.1]
    # single-row test folds score 0 for every pair -> the first pair wins
    r = vt.elastic_net_cv(x, y, [5.0, 0.001], [1.0], 6)
    assert r.alpha == 5.0
    r = vt.elastic_net_cv(x, y, [5.0, 0.001], [1.0], 2)
    assert r.alpha == 0.001


def _mean(v):
    s = 0.0
    for a in v:
        s += a
    return s / len(v)


def _intercept(x, y, b):
    """The mean of y less the whole sum of b_j m_j, each mean summed left to right."""
    bm = 0.0
    for j in range(len(b)):
        bm += b[j] * _mean([row[j] for row in x])
    return _mean(y) - bm


def _reference_coefficients(x, y, alpha, l1, max_iter, tol):
    """Coordinate descent on centred data written out in plain floats, summing left to right."""
    n, p = len(x), len(x[0])
    mean = _mean
    y_mean = mean(y)
    cols = []
    for j in range(p):
        m = mean([row[j] for row in x])
        cols.append([row[j] - m for row in x])
    z = []
    for c in cols:
        s = 0.0
        for a in c:
            s += a * a
        z.append(s)
    b = [0.0] * p
    r = [v - y_mean for v in y]
    t = alpha * l1
    for _ in range(max_iter):
        max_change = 0.0
        for j, c in enumerate(cols):
            if z[j] < 1e-15:
                continue
            s = 0.0
            for i in range(n):
                s += c[i] * (r[i] + b[j] * c[i])
            rho = (1 / n) * s  # the mean as (1/n) times the sum
            st = rho - t if rho > t else (rho + t if rho < -t else 0.0)
            new = st / (z[j] / n + (1 - l1) * alpha)
            d = new - b[j]
            if abs(d) > 1e-15:
                for i in range(n):
                    r[i] -= c[i] * d
                max_change = max(max_change, abs(d))
            b[j] = new
        if max_change < tol:
            break
    return b


def _plain_dot(a, b):
    s = 0.0
    for u, v in zip(a, b):
        s += u * v
    return s


@pytest.mark.parametrize(
    "n, p, alpha, l1",
    [(3, 3, 0.1, 0.5), (7, 3, 0.05, 1.0), (11, 3, 0.3, 0.2), (9, 3, 0.01, 0.8), (13, 3, 0.02, 0.0),
     (70, 11, 0.05, 0.5), (97, 17, 0.01, 0.9)],
)  # fmt: skip
def test_coordinate_updates_follow_each_step(n, p, alpha, l1):
    # the larger cases have full blocks of rows and of columns beside partial ones
    rng = np.random.default_rng(n)
    x = rng.normal(size=(n, p)).tolist()
    y = rng.normal(size=n).tolist()
    r = vt.elastic_net_fit(x, y, alpha, l1, 50, 1e-12)
    # each rho is a long sum whose rounding depends on the order it is added in: the
    # coefficients agree with the left-to-right reference to rounding
    ref = _reference_coefficients(x, y, alpha, l1, 50, 1e-12)
    assert r.coefficients == pytest.approx(ref, rel=1e-12, abs=1e-15)
    assert r.intercept == pytest.approx(_intercept(x, y, ref), rel=1e-12, abs=1e-15)
    # from the fitted coefficients on, every sum is fixed: the intercept, the predictions
    # and the in-sample R^2 (which add the whole sum b . x to the intercept)
    b = r.coefficients
    intercept = _intercept(x, y, b)
    assert r.intercept == intercept
    pred = [intercept + _plain_dot(b, row) for row in x]
    assert vt.elastic_net_predict(x, r) == [intercept + _plain_dot(row, b) for row in x]
    y_mean = _plain_dot([1.0] * n, y) / n
    ss_res = ss_tot = 0.0
    for yi, pi in zip(y, pred):
        ss_res += (yi - pi) * (yi - pi)
        ss_tot += (yi - y_mean) * (yi - y_mean)
    assert r.r_squared == 1 - ss_res / ss_tot


def test_fit_signature_shows_tolerance_as_written():
    assert vt.elastic_net_fit.__text_signature__ == "(x, y, alpha=1.0, l1_ratio=0.5, max_iter=1000, tol=1e-6)"
