import math

import numpy as np
import pytest
from scipy.stats import multivariate_normal

import _vantrel as vt

NAN = float("nan")
INF = float("inf")
LN2PI = 1.8378770664093453


class NumpyKF:
    """Textbook linear Kalman filter (Joseph-form covariance update)."""

    def __init__(self, n, m):
        self.x = np.zeros(n)
        self.P = np.eye(n)
        self.F = np.eye(n)
        self.H = np.eye(m, n)
        self.Q = 0.01 * np.eye(n)
        self.R = np.eye(m)

    def predict(self):
        self.x = self.F @ self.x
        self.P = self.F @ self.P @ self.F.T + self.Q
        return self.x

    def innovation(self, z):
        S = self.H @ self.P @ self.H.T + self.R
        return np.asarray(z) - self.H @ self.x, S

    def update(self, z):
        y, S = self.innovation(z)
        K = self.P @ self.H.T @ np.linalg.inv(S)
        self.x = self.x + K @ y
        A = np.eye(len(self.x)) - K @ self.H
        self.P = A @ self.P @ A.T + K @ self.R @ K.T
        return self.x

    def loglik(self, z):
        y, S = self.innovation(z)
        return multivariate_normal(mean=np.zeros(len(y)), cov=S).logpdf(y)


def configure(f, ref, rng, n, m):
    F = np.eye(n) + 0.1 * rng.standard_normal((n, n))
    H = rng.standard_normal((m, n))
    A = rng.standard_normal((n, n))
    Q = 0.05 * (A @ A.T) + 0.01 * np.eye(n)
    B = rng.standard_normal((m, m))
    R = 0.2 * (B @ B.T) + 0.1 * np.eye(m)
    x0 = rng.standard_normal(n)
    f.set_transition(F.tolist())
    f.set_observation(H.tolist())
    f.set_process_noise(Q.tolist())
    f.set_measurement_noise(R.tolist())
    f.set_state(x0.tolist())
    ref.F, ref.H, ref.Q, ref.R, ref.x = F, H, Q, R, x0.copy()


def test_registration_order():
    names = vt.__all__
    assert names.index("KalmanFilter") + 1 == names.index("UnscentedKF")


def test_acceptance_scalar_filter():
    f = vt.KalmanFilter(1, 1)
    ll = f.log_likelihood([2.0])
    # hand computation: S = P + R = 2, y = 2 -> -0.5 (ln 2pi + ln 2 + 4 / 2)
    assert ll == -2.2655121234846454
    assert ll == pytest.approx(multivariate_normal(mean=[0.0], cov=[[2.0]]).logpdf([2.0]), rel=1e-14)
    assert f.update([2.0]) == [1.0]
    assert f.state() == [1.0]
    assert f.covariance() == [[0.5]]


def test_scalar_predict_and_update_without_predict():
    f = vt.KalmanFilter(1, 1)
    assert f.predict() == [0.0]
    assert f.covariance() == [[1.01]]
    g = vt.KalmanFilter(1, 1)
    assert g.update([3.0]) == [1.5]
    assert g.covariance() == [[0.5]]


@pytest.mark.parametrize("n, m", [(1, 1), (2, 1), (3, 2), (4, 4), (2, 3)])
def test_matches_numpy_reference(n, m):
    rng = np.random.default_rng(n * 10 + m)
    f = vt.KalmanFilter(n, m)
    ref = NumpyKF(n, m)
    configure(f, ref, rng, n, m)
    x = rng.standard_normal(n)
    for _ in range(40):
        x = ref.F @ x + rng.standard_normal(n) * 0.1
        z = ref.H @ x + rng.standard_normal(m) * 0.3
        np.testing.assert_allclose(f.predict(), ref.predict(), rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(f.covariance(), ref.P, rtol=1e-10, atol=1e-12)
        assert f.log_likelihood(z.tolist()) == pytest.approx(ref.loglik(z), rel=1e-10)
        np.testing.assert_allclose(f.update(z.tolist()), ref.update(z), rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(f.covariance(), ref.P, rtol=1e-9, atol=1e-12)


class ExactKF:
    """The filter's formulas in plain Python floats, each product rounded before it is
    added and every sum taken from 0.0 in index order: what the filter must give to the bit."""

    def __init__(self, n, m):
        self.x = [0.0] * n
        self.P = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
        self.F = [row[:] for row in self.P]
        self.H = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(m)]
        self.Q = [[0.01 if i == j else 0.0 for j in range(n)] for i in range(n)]
        self.R = [[1.0 if i == j else 0.0 for j in range(m)] for i in range(m)]

    @staticmethod
    def mul(a, b):
        out = []
        for row in a:
            out_row = []
            for c in range(len(b[0])):
                s = 0.0
                for k in range(len(row)):
                    s = s + row[k] * b[k][c]
                out_row.append(s)
            out.append(out_row)
        return out

    @staticmethod
    def mat_vec(a, v):
        out = []
        for row in a:
            s = 0.0
            for j in range(len(row)):
                s = s + row[j] * v[j]
            out.append(s)
        return out

    @staticmethod
    def t(a):
        return [list(col) for col in zip(*a)]

    @staticmethod
    def add(a, b):
        return [[x + y for x, y in zip(ra, rb)] for ra, rb in zip(a, b)]

    @staticmethod
    def inverse(a):
        # Gauss-Jordan on [A | I], partial pivoting (a later row wins only when strictly larger)
        k = len(a)
        g = [row[:] + [1.0 if i == j else 0.0 for j in range(k)] for i, row in enumerate(a)]
        for c in range(k):
            best, mag = c, abs(g[c][c])
            for r in range(c + 1, k):
                if abs(g[r][c]) > mag:
                    best, mag = r, abs(g[r][c])
            if mag < 1e-15:
                return None
            g[c], g[best] = g[best], g[c]
            pivot = g[c][c]
            g[c] = [v / pivot for v in g[c]]
            for r in range(k):
                if r != c:
                    f = g[r][c]
                    g[r] = [v - f * w for v, w in zip(g[r], g[c])]
        return [row[k:] for row in g]

    def predict(self):
        self.x = self.mat_vec(self.F, self.x)
        self.P = self.add(self.mul(self.mul(self.F, self.P), self.t(self.F)), self.Q)
        return self.x

    def update(self, z):
        n, m = len(self.x), len(z)
        hx = self.mat_vec(self.H, self.x)
        y = [zi - v for zi, v in zip(z, hx)]
        s = self.add(self.mul(self.mul(self.H, self.P), self.t(self.H)), self.R)
        sinv = self.inverse(s) or [[(1.0 if i == j else 0.0) * 1e-6 for j in range(m)] for i in range(m)]
        k = self.mul(self.mul(self.P, self.t(self.H)), sinv)
        ky = self.mat_vec(k, y)
        kh = self.mul(k, self.H)
        ikh = [[(1.0 if i == j else 0.0) - kh[i][j] for j in range(n)] for i in range(n)]
        self.P = self.add(self.mul(self.mul(ikh, self.P), self.t(ikh)), self.mul(self.mul(k, self.R), self.t(k)))
        self.x = [a + b for a, b in zip(self.x, ky)]
        return self.x


# Sizes around the vector widths (two and four lanes, blocks of two packs, leftovers).
@pytest.mark.parametrize("n, m", [(1, 1), (2, 1), (5, 3), (8, 4), (13, 6)])
def test_steps_give_the_formulas_to_the_bit(n, m):
    rng = np.random.default_rng(100 + n)
    f = vt.KalmanFilter(n, m)
    ref = ExactKF(n, m)
    ref.F = (np.eye(n) + 0.1 * rng.standard_normal((n, n))).tolist()
    ref.H = rng.standard_normal((m, n)).tolist()
    a = rng.standard_normal((n, n))
    ref.Q = (0.05 * (a @ a.T) + 0.01 * np.eye(n)).tolist()
    b = rng.standard_normal((m, m))
    ref.R = (0.2 * (b @ b.T) + 0.1 * np.eye(m)).tolist()
    f.set_transition(ref.F)
    f.set_observation(ref.H)
    f.set_process_noise(ref.Q)
    f.set_measurement_noise(ref.R)
    for step in range(12):
        assert f.predict() == ref.predict()
        assert f.covariance() == ref.P
        z = rng.standard_normal(m).tolist()
        assert f.update(z) == ref.update(z)
        assert f.covariance() == ref.P
    # a later transition and observation are the ones the steps use
    ref.F = (np.eye(n) - 0.05 * rng.standard_normal((n, n))).tolist()
    ref.H = rng.standard_normal((m, n)).tolist()
    f.set_transition(ref.F)
    f.set_observation(ref.H)
    assert f.predict() == ref.predict()
    z = rng.standard_normal(m).tolist()
    assert f.update(z) == ref.update(z)
    assert f.covariance() == ref.P


def test_default_matrices():
    f = vt.KalmanFilter(3, 2)
    assert f.state() == [0.0, 0.0, 0.0]
    assert f.covariance() == np.eye(3).tolist()
    # H rows [1,0,0], [0,1,0]: with P = I, R = I the gain is 0.5 on the first two states.
    assert f.update([2.0, 4.0]) == [1.0, 2.0, 0.0]
    g = vt.KalmanFilter(1, 2)  # H rows [1] and [0]
    assert g.update([2.0, 100.0]) == [1.0]


@pytest.mark.parametrize(
    "n, m, msg",
    [
        (0, 3, "state_dim and obs_dim must be >= 1"),
        (3, 0, "state_dim and obs_dim must be >= 1"),
        (65, 1, "state_dim and obs_dim must be <= 64"),
        (1, 65, "state_dim and obs_dim must be <= 64"),
        (0, 65, "state_dim and obs_dim must be >= 1"),
    ],
)
@pytest.mark.parametrize("cls", [vt.KalmanFilter, vt.UnscentedKF])
def test_dimension_errors(cls, n, m, msg):
    with pytest.raises(ValueError, match=f"^{msg}$"):
        cls(n, m)


@pytest.mark.parametrize("cls", [vt.KalmanFilter, vt.UnscentedKF])
def test_dimension_limits_and_types(cls):
    cls(64, 64)
    with pytest.raises(OverflowError):
        cls(-1, 1)
    with pytest.raises(TypeError, match="^argument 'obs_dim': "):
        cls(1, 1.5)


SETTER_CASES = [
    # (method, n, m, argument, message)
    ("set_transition", 2, 1, [[1.0, 0.0]], "F must have 2 rows, got 1"),
    ("set_transition", 2, 1, [[1.0, 0.0], [1.0]], "F row 1 must have 2 cols, got 1"),
    ("set_observation", 3, 2, [[1, 0, 0], [0, 1, 0], [0, 0, 1]], "H must have 2 rows, got 3"),
    ("set_observation", 3, 2, [[1, 0, 0], [0, 1]], "H row 1 must have 3 cols, got 2"),
    ("set_process_noise", 2, 1, [[1.0]], "Q must have 2 rows, got 1"),
    ("set_process_noise", 2, 1, [[1.0, 0.0], [0.0, 1.0, 2.0]], "Q row 1 must have 2 cols, got 3"),
    ("set_process_noise", 2, 1, [[1.0, INF], [0.0, 1.0]], "Q contains non-finite values"),
    ("set_measurement_noise", 1, 2, [[1.0, 0.0]], "R must have 2 rows, got 1"),
    ("set_measurement_noise", 1, 2, [[1.0, 0.0], [0.0]], "R row 1 must have 2 cols, got 1"),
    ("set_measurement_noise", 1, 2, [[1.0, 0.0], [0.0, NAN]], "R contains non-finite values"),
    ("set_state", 2, 1, [1.0], "state must have 2 elements, got 1"),
    ("set_state", 2, 1, [1.0, NAN], "state contains non-finite values"),
    ("set_covariance", 2, 1, [[1.0, 0.0]], "covariance must have 2 rows, got 1"),
    ("set_covariance", 2, 1, [[1.0, 0.0], [0.0]], "covariance row 1 must have 2 cols, got 1"),
]


@pytest.mark.parametrize("cls", [vt.KalmanFilter, vt.UnscentedKF])
@pytest.mark.parametrize("method, n, m, value, msg", SETTER_CASES)
def test_setter_errors_leave_state(cls, method, n, m, value, msg):
    f = cls(n, m)
    before = (f.state(), f.covariance())
    with pytest.raises(ValueError, match="^" + msg.replace("[", r"\[") + "$"):
        getattr(f, method)(value)
    assert (f.state(), f.covariance()) == before


def test_linear_filter_refuses_non_finite_model_matrices():
    f = vt.KalmanFilter(2, 1)
    # row 0 is tested whole before row 1's length
    with pytest.raises(ValueError, match="^F contains non-finite values$"):
        f.set_transition([[NAN, 0.0], [1.0]])
    with pytest.raises(ValueError, match="^H contains non-finite values$"):
        f.set_observation([[INF, 0.0]])


@pytest.mark.parametrize("cls", [vt.KalmanFilter, vt.UnscentedKF])
def test_covariance_accepts_nan(cls):
    f = cls(2, 1)
    f.set_covariance([[NAN, 0.0], [0.0, 1.0]])
    assert math.isnan(f.covariance()[0][0])


@pytest.mark.parametrize("cls", [vt.KalmanFilter, vt.UnscentedKF])
def test_measurement_errors(cls):
    f = cls(1, 1)
    with pytest.raises(ValueError, match="^measurement must have 1 elements, got 2$"):
        f.update([1.0, 2.0])
    with pytest.raises(ValueError, match="^measurement contains non-finite values$"):
        f.update([NAN])
    with pytest.raises(ValueError, match="^measurement must have 1 elements, got 0$"):
        f.log_likelihood([])
    assert f.state() == [0.0] and f.covariance() == [[1.0]]
    # the log-likelihood does not refuse NaN, and changes nothing
    assert math.isnan(f.log_likelihood([NAN]))
    f.log_likelihood([5.0])
    assert f.state() == [0.0] and f.covariance() == [[1.0]]


def test_singular_innovation_uses_small_identity():
    f = vt.KalmanFilter(2, 1)
    f.set_state([1.0, 2.0])
    f.set_covariance([[0.0, 0.0], [0.0, 0.0]])
    f.set_measurement_noise([[0.0]])
    assert f.update([10.0]) == [1.0, 2.0]
    # S = [[0]] factors as L = [[0]], whose log is floored at ln(1e-300); the inverse is 1e-6
    ll = f.log_likelihood([11.0])
    assert ll == pytest.approx(-0.5 * (LN2PI + 2 * math.log(1e-300) + 100.0 * 1e-6), rel=1e-12)


def test_repr_and_signatures():
    assert repr(vt.KalmanFilter(2, 1)) == "KalmanFilter(state_dim=2, obs_dim=1)"
    assert vt.KalmanFilter.__text_signature__ == "(state_dim, obs_dim)"
    assert repr(vt.UnscentedKF(2, 1)) == "UnscentedKF(state_dim=2, obs_dim=1, alpha=0.0010, beta=2.0, kappa=0.0)"
    assert vt.UnscentedKF.__text_signature__ == "(state_dim, obs_dim, alpha=0.001, beta=2.0, kappa=0.0)"
    assert vt.KalmanFilter.update.__text_signature__ == "($self, measurement)"


# ---------------------------------------------------------------------------
# Unscented filter


def test_ukf_scalar_matches_linear():
    u = vt.UnscentedKF(1, 1, 1.0, 0.0, 0.0)
    assert u.predict() == [0.0]
    assert u.covariance() == [[1.01]]
    v = vt.UnscentedKF(1, 1, 1.0, 0.0, 0.0)
    assert v.update([3.0]) == [1.5]
    assert v.covariance() == [[0.5]]


@pytest.mark.parametrize("n, m", [(1, 1), (2, 1), (3, 2)])
def test_ukf_reproduces_linear_filter_on_linear_model(n, m):
    rng = np.random.default_rng(7 + n)
    u = vt.UnscentedKF(n, m, 1.0, 0.0, 0.0)
    k = vt.KalmanFilter(n, m)
    ref = NumpyKF(n, m)
    configure(u, ref, rng, n, m)
    configure(k, NumpyKF(n, m), np.random.default_rng(7 + n), n, m)
    x = rng.standard_normal(n)
    for _ in range(25):
        x = ref.F @ x + rng.standard_normal(n) * 0.1
        z = (ref.H @ x + rng.standard_normal(m) * 0.3).tolist()
        np.testing.assert_allclose(u.predict(), k.predict(), rtol=1e-9, atol=1e-11)
        np.testing.assert_allclose(u.covariance(), k.covariance(), rtol=1e-9, atol=1e-11)
        assert u.log_likelihood(z) == pytest.approx(k.log_likelihood(z), rel=1e-9)
        np.testing.assert_allclose(u.update(z), k.update(z), rtol=1e-8, atol=1e-10)
        np.testing.assert_allclose(u.covariance(), k.covariance(), rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("alpha", [0.0, -0.5, NAN, INF, -INF])
def test_ukf_alpha_validation(alpha):
    with pytest.raises(ValueError, match="^alpha must be > 0 and finite$"):
        vt.UnscentedKF(2, 1, alpha)
    with pytest.raises(ValueError, match="^state_dim and obs_dim must be >= 1$"):
        vt.UnscentedKF(0, 1, alpha)
    with pytest.raises(ValueError, match="^state_dim and obs_dim must be <= 64$"):
        vt.UnscentedKF(65, 1, alpha)


def test_ukf_accepts_nan_beta_kappa_and_non_finite_model():
    vt.UnscentedKF(2, 1, 1.0, NAN, NAN)
    u = vt.UnscentedKF(2, 1, 1.0, 0.0, 0.0)
    u.set_transition([[NAN, 0.0], [0.0, 1.0]])
    assert math.isnan(u.predict()[0])
    u.set_observation([[INF, 0.0]])


def test_ukf_degenerate_scale_gives_nan_without_raising():
    u = vt.UnscentedKF(2, 1, 1.0, 0.0, -2.0)  # n + lambda = 0
    assert all(math.isnan(v) for v in u.predict())


def test_ukf_log_likelihood_leaves_state():
    u = vt.UnscentedKF(2, 1)
    u.set_state([0.5, -0.5])
    before = (u.state(), u.covariance())
    assert math.isfinite(u.log_likelihood([1.0]))
    assert (u.state(), u.covariance()) == before


@pytest.mark.parametrize("cls", [vt.KalmanFilter, vt.UnscentedKF])
def test_huge_dimensions_refused_before_allocating(cls):
    with pytest.raises(ValueError, match="^state_dim and obs_dim must be <= 64$"):
        cls(2**64 - 1, 2**63)
