
import numpy as np
import pytest

import _vantrel as vt

NAN = float("nan")


def make_data(B, T=60, seed=1, noise=0.01):
    rng = np.random.default_rng(seed)
    V = rng.normal(size=(len(B), T))
    R = np.asarray(B) @ V + noise * rng.normal(size=(len(B), T))
    return R, V


def oracle(R, V):
    X = V.T
    G = X.T @ X + 1e-8 * np.eye(len(V))
    beta = np.linalg.solve(G, X.T @ R.T).T  # row i: market i's coefficients
    S = (beta + beta.T) / 2
    w, U = np.linalg.eigh(S)
    order = np.argsort(-np.abs(w), kind="stable")
    w, U = w[order], U[:, order]
    clipped = np.maximum(w, 0)
    return S, w, clipped, (U * clipped) @ U.T


def test_psd_case_matches_numpy():
    B = [[1.0, 0.3, 0.0], [0.3, 0.5, 0.1], [0.0, 0.1, 0.8]]
    R, V = make_data(B)
    m = vt.estimate_cross_impact(R.tolist(), V.tolist(), ["a", "b", "c"])
    S, w, clipped, P = oracle(R, V)
    assert m.eigenvalues == pytest.approx(list(clipped), rel=1e-8)
    np.testing.assert_allclose(m.matrix, P, rtol=1e-8, atol=1e-12)
    assert m.is_psd and m.market_names == ["a", "b", "c"]
    assert repr(m) == "CrossImpactMatrix(n_markets=3, eigenvalues=[{}], psd=true)".format(
        ", ".join(f"{x:.4f}" for x in m.eigenvalues))


def test_negative_eigenvalue_is_projected_out():
    B = [[0.2, 1.0], [1.0, 0.1]]  # eigenvalues about 1.15 and -0.85
    R, V = make_data(B, T=80, seed=5)
    m = vt.estimate_cross_impact(R.tolist(), V.tolist(), ["x", "y"])
    S, w, clipped, P = oracle(R, V)
    assert not m.is_psd
    assert m.eigenvalues[0] == pytest.approx(clipped[0], rel=1e-8) and m.eigenvalues[1] == 0.0
    np.testing.assert_allclose(m.matrix, P, rtol=1e-7, atol=1e-10)
    assert min(np.linalg.eigvalsh(np.array(m.matrix))) > -1e-9
    assert repr(m).endswith("psd=false)") and ", ..." not in repr(m)


def test_five_market_repr_and_zero_flow():
    R = np.ones((5, 8)) * 0.01
    m = vt.estimate_cross_impact(R.tolist(), np.zeros((5, 8)).tolist(), list("abcde"))
    assert m.eigenvalues == [0.0] * 5 and m.is_psd
    assert m.matrix == [[0.0] * 5 for _ in range(5)]
    assert repr(m) == "CrossImpactMatrix(n_markets=5, eigenvalues=[0.0000, 0.0000, 0.0000, ...], psd=true)"


@pytest.mark.parametrize(
    "args, msg",
    [
        (([[0.1] * 5], [[1.0] * 5], ["a"]), "need at least 2 markets"),
        (([[0.1] * 5] * 2, [[1.0] * 5], ["a", "b"]), "returns_matrix and volume_matrix must have same number of markets"),
        (([[0.1] * 2] * 2, [[1.0] * 2] * 2, ["a"]), "names must match number of markets"),
        (([[0.1] * 3] * 3, [[1.0] * 3] * 3, ["a", "b", "c"]), "need more observations than number of markets"),
        (([[0.1] * 4, [0.1] * 3], [[1.0] * 4] * 2, ["a", "b"]), "inconsistent length at market 1"),
        (([[0.1] * 4] * 2, [[1.0] * 4, [1.0, 1.0, NAN, 1.0]], ["a", "b"]), "non-finite value at market 1, index 2"),
    ],
)
def test_batch_validation(args, msg):
    with pytest.raises(ValueError, match=f"^{msg}$"):
        vt.estimate_cross_impact(*args)


def test_estimator_window_and_errors():
    with pytest.raises(ValueError, match="^need at least 2 markets$"):
        vt.CrossImpactEstimator(1, 50)
    with pytest.raises(ValueError, match="^need at least 2 markets$"):
        vt.CrossImpactEstimator(0, 5)
    with pytest.raises(ValueError, match="^lookback must be at least 10$"):
        vt.CrossImpactEstimator(2, 9)
    e = vt.CrossImpactEstimator(3, 10)
    rng = np.random.default_rng(2)
    rows = [(list(rng.normal(size=3)), list(rng.normal(size=3))) for _ in range(15)]
    for r, v in rows[:2]:
        e.add_observation(r, v)
    with pytest.raises(ValueError, match=r"^need at least 4 observations \(got 2\)$"):
        e.estimate()
    with pytest.raises(ValueError, match="^expected 3 returns, got 2$"):
        e.add_observation([0.1, 0.2], [1, 2, 3])
    with pytest.raises(ValueError, match="^expected 3 volumes, got 4$"):
        e.add_observation([0.1, 0.2, 0.3], [1, 2, 3, 4])
    for r, v in rows[2:]:
        e.add_observation(r, v)
    got = e.estimate()
    last = rows[-10:]
    R = np.array([r for r, _ in last]).T
    V = np.array([v for _, v in last]).T
    want = vt.estimate_cross_impact(R.tolist(), V.tolist(), ["market_0", "market_1", "market_2"])
    assert got.matrix == want.matrix and got.eigenvalues == want.eigenvalues
    assert got.market_names == ["market_0", "market_1", "market_2"]
    assert e.estimate().matrix == got.matrix  # estimating consumes nothing


def test_estimator_stores_non_finite_as_zero():
    e = vt.CrossImpactEstimator(2, 10)
    rng = np.random.default_rng(4)
    data = [(list(rng.normal(size=2)), list(rng.normal(size=2))) for _ in range(5)]
    data[2] = ([NAN, data[2][0][1]], [data[2][1][0], float("inf")])
    for r, v in data:
        e.add_observation(r, v)
    R = np.nan_to_num(np.array([r for r, _ in data]).T, nan=0.0, posinf=0.0)
    V = np.nan_to_num(np.array([v for _, v in data]).T, nan=0.0, posinf=0.0)
    assert e.estimate().matrix == vt.estimate_cross_impact(R.tolist(), V.tolist(), ["a", "b"]).matrix


def test_huge_market_count_allocates_nothing_up_front():
    e = vt.CrossImpactEstimator(2**63, 10)
    with pytest.raises(ValueError, match=r"^need at least 9223372036854775809 observations \(got 0\)$"):
        e.estimate()


def test_types():
    with pytest.raises(TypeError, match="No constructor defined for CrossImpactMatrix"):
        vt.CrossImpactMatrix()
    with pytest.raises(TypeError, match="argument 'names'"):
        vt.estimate_cross_impact([[1.0]], [[1.0]], "ab")
    assert vt.CrossImpactEstimator.__text_signature__ == "(n_markets, lookback)"


def test_registration_order():
    order = ['CrossImpactMatrix', 'CrossImpactEstimator', 'estimate_cross_impact']
    i = vt.__all__.index(order[0])
    assert vt.__all__[i : i + len(order)] == order
