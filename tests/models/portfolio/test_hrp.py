import math

import numpy as np
import pytest
from scipy.cluster import hierarchy
from scipy.spatial.distance import squareform

import _vantrel as vt


def random_cov(n, seed, t=60):
    rng = np.random.default_rng(seed)
    f = rng.normal(size=(t, 2))
    x = f @ rng.normal(size=(2, n)) + rng.normal(size=(t, n)) * rng.uniform(0.5, 2.0, n)
    return np.cov(x.T)


def corr_distance(c):
    sd = np.sqrt(np.diag(c))
    r = np.clip(c / np.outer(sd, sd), -1, 1)
    d = np.sqrt(np.clip((1 - r) / 2, 0, None))
    np.fill_diagonal(d, 0.0)
    return d


def leaves(z_rows, n, c):
    return frozenset([c]) if c < n else leaves(z_rows, n, int(z_rows[c - n][0])) | leaves(z_rows, n, int(z_rows[c - n][1]))


def ivp_cluster_var(c, idx):
    sub = c[np.ix_(idx, idx)]
    w = 1 / np.diag(sub)
    w /= w.sum()
    return w @ sub @ w


def hrp_bisection(c, order):
    w = np.ones(len(order))
    items = [list(order)]
    while items:
        items2 = []
        for it in items:
            if len(it) < 2:
                continue
            h = len(it) // 2
            left, right = it[:h], it[h:]
            vl, vr = ivp_cluster_var(c, left), ivp_cluster_var(c, right)
            a = 1 - vl / (vl + vr)
            w[left] *= a
            w[right] *= 1 - a
            items2 += [left, right]
        items = items2
    return w / w.sum()


@pytest.mark.parametrize("n, seed", [(5, 1), (8, 2), (12, 3)])
def test_single_linkage_and_weights_match_scipy(n, seed):
    c = random_cov(n, seed)
    r = vt.hrp_weights(c.tolist())
    z = hierarchy.linkage(squareform(corr_distance(c), checks=False), method="single")
    assert [row[2] for row in r.linkage] == pytest.approx(z[:, 2], abs=1e-12)
    # the same clusters are formed at each merge
    ours = [leaves(r.linkage, n, n + k) for k in range(n - 1)]
    theirs = [leaves(z, n, n + k) for k in range(n - 1)]
    assert ours == theirs
    assert sorted(r.sorted_indices) == list(range(n))
    assert r.weights == pytest.approx(hrp_bisection(c, r.sorted_indices), rel=1e-10)
    assert sum(r.weights) == pytest.approx(1.0)


@pytest.mark.parametrize(
    "cov, weights, linkage, order",
    [
        ([[4, 0, 0], [0, 1, 0], [0, 0, 1]], [1 / 9, 4 / 9, 4 / 9], [(0, 1, math.sqrt(0.5)), (3, 2, math.sqrt(0.5))], [0, 1, 2]),
        ([[1, 0], [0, 4]], [0.8, 0.2], [(0, 1, 0.7071067811865476)], [0, 1]),
        ([[1, 0.5, 0], [0.5, 1, 0], [0, 0, 1]], [1 / 3] * 3, [(0, 1, 0.5), (3, 2, math.sqrt(0.5))], [0, 1, 2]),
        (
            [[1, 0.9, 0.1, 0], [0.9, 1, 0, 0.1], [0.1, 0, 1, 0.8], [0, 0.1, 0.8, 1]],
            None,
            [(0, 1, math.sqrt(0.05)), (2, 3, math.sqrt(0.1)), (4, 5, math.sqrt(0.45))],
            [0, 1, 2, 3],
        ),
        ([[0, 0], [0, 1]], [1.0, 0.0], None, None),
        ([[0.0]], [1.0], [], [0]),
    ],
)
def test_hand_cases(cov, weights, linkage, order):
    r = vt.hrp_weights(cov)
    if weights is not None:
        assert r.weights == pytest.approx(weights, abs=1e-12)
    if linkage is not None:
        assert [(a, b) for a, b, _ in r.linkage] == [(a, b) for a, b, _ in linkage]
        assert [d for *_, d in r.linkage] == pytest.approx([d for *_, d in linkage], abs=1e-12)
    if order is not None:
        assert r.sorted_indices == order


def test_hrp_repr():
    assert repr(vt.hrp_weights([[1, 0], [0, 4]])) == "HRPResult(n_assets=2, weights=[0.8000, 0.2000])"
    assert repr(vt.hrp_weights(np.eye(4).tolist())) == "HRPResult(n_assets=4, weights=[0.2500, 0.2500, 0.2500, ...])"


MATRIX_ERRORS = [
    ([], "matrix must not be empty"),
    ([[1.0, 0.0], [0.0]], "matrix must be square: row 1 has length 1 but expected 2"),
    ([[]], "matrix must be square: row 0 has length 0 but expected 1"),
    ([[-1.0]], "diagonal element [0][0] = -1 is negative (not a valid covariance matrix)"),
    ([[1.0, 0], [0, -0.25]], "diagonal element [1][1] = -0.25 is negative (not a valid covariance matrix)"),
    ([[float("nan")]], "diagonal element [0][0] is not finite"),
]


@pytest.mark.parametrize("cov, msg", MATRIX_ERRORS)
@pytest.mark.parametrize("fn", [vt.hrp_weights, lambda c: vt.denoise_covariance(c, 0), vt.detone_covariance])
def test_matrix_validation(fn, cov, msg):
    with pytest.raises(ValueError) as e:
        fn(cov)
    assert str(e.value) == msg


def test_type_errors():
    with pytest.raises(TypeError, match="argument 'covariance'"):
        vt.hrp_weights([["x"]])
    with pytest.raises(TypeError, match="argument 'n_observations'"):
        vt.denoise_covariance([[1.0]], 2.5)
    with pytest.raises(OverflowError):
        vt.denoise_covariance([[1.0]], -1)


def test_negative_zero_diagonal_passes():
    assert vt.hrp_weights([[-0.0, 0], [0, 1]]).weights == [1.0, 0.0]


def np_sorted_eig(c):
    w, v = np.linalg.eigh(c)
    order = np.argsort(-w, kind="stable")
    return w[order], v[:, order]


@pytest.mark.parametrize("n, t", [(6, 30), (10, 200), (15, 20)])
def test_denoise_matches_numpy(n, t):
    c = random_cov(n, n + t, t)
    d = vt.denoise_covariance(c.tolist(), t)
    w, v = np_sorted_eig(c)
    assert d.eigenvalues == pytest.approx(w, rel=1e-9, abs=1e-10)
    lam_plus = (1 + math.sqrt(n / t)) ** 2 * max(w.sum() / n, 1e-15)
    noise = w <= lam_plus
    assert (d.n_signals, d.n_noise) == (int((~noise).sum()), int(noise.sum()))
    clipped = np.where(noise, w[noise].mean() if noise.any() else 1e-15, w)
    assert np.allclose(d.covariance, v @ np.diag(clipped) @ v.T, atol=1e-9)
    assert repr(d) == f"DenoisedCov(n={n}, n_signals={d.n_signals}, n_noise={d.n_noise})"


@pytest.mark.parametrize("n", [4, 9])
def test_detone_matches_numpy(n):
    c = random_cov(n, 40 + n)
    w, v = np_sorted_eig(c)
    expected = c - w[0] * np.outer(v[:, 0], v[:, 0])
    assert np.allclose(vt.detone_covariance(c.tolist()), expected, atol=1e-9)


def test_denoise_detone_hand_cases():
    assert np.allclose(vt.detone_covariance([[2, 1], [1, 2]]), [[0.5, -0.5], [-0.5, 0.5]], atol=1e-14)
    assert vt.detone_covariance([[1, 0], [0, 1]]) == [[0.0, 0.0], [0.0, 1.0]]
    assert vt.detone_covariance([[5.0]]) == [[0.0]]
    d = vt.denoise_covariance([[3, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], 100)
    assert (d.eigenvalues, d.n_signals, d.n_noise) == ([3, 1, 1, 1], 1, 3)
    assert np.allclose(d.covariance, np.diag([3, 1, 1, 1]))
    d = vt.denoise_covariance([[2, 1], [1, 2]], 2)  # lambda_+ = 8: everything is noise
    assert (d.n_signals, d.n_noise) == (0, 2) and d.eigenvalues == pytest.approx([3, 1])
    assert np.allclose(d.covariance, [[2, 0], [0, 2]])
    d = vt.denoise_covariance([[2, 1], [1, 2]], 100)
    assert (d.n_signals, d.n_noise) == (1, 1) and np.allclose(d.covariance, [[2, 1], [1, 2]])
    d = vt.denoise_covariance([[4.0]], 10)
    assert (d.covariance, d.eigenvalues, d.n_signals, d.n_noise) == ([[4.0]], [4.0], 1, 0)
    with pytest.raises(ValueError, match="^n_observations must be at least 2$"):
        vt.denoise_covariance([[4.0]], 1)


def test_eigenvalue_equal_to_edge_is_noise():
    # diag(27, 7, 7, 7), T = 16: sigma^2 = 48 / 4 = 12, lambda_+ = (1 + 0.5)^2 * 12 = 27 exactly.
    d = vt.denoise_covariance(np.diag([27.0, 7, 7, 7]).tolist(), 16)
    assert (d.n_signals, d.n_noise) == (0, 4)
    assert np.allclose(d.covariance, np.eye(4) * 12)
    d = vt.denoise_covariance(np.diag([27.5, 7, 7, 7]).tolist(), 16)  # just above the edge
    assert (d.n_signals, d.n_noise) == (1, 3)


def test_diagonal_case_heights_equal_scipy():
    c = np.diag([4.0, 1.0, 1.0])
    r = vt.hrp_weights(c.tolist())
    assert r.weights == pytest.approx([1 / 9, 4 / 9, 4 / 9], abs=1e-15)
    z = hierarchy.linkage(squareform(corr_distance(c), checks=False), method="single")
    assert [row[2] for row in r.linkage] == pytest.approx(z[:, 2], abs=1e-15)


@pytest.mark.parametrize(
    "a, b, p",
    [(1.1046390985058054, 4.3134518162175475, 0.5275492379532281), (3.432168377252433, 4.049255080109809, -0.8122808264515302)],
)
def test_two_by_two_rotation_uses_squared_cosine_and_sine(a, b, p):
    # One Jacobi rotation diagonalises a 2 x 2 matrix exactly; its new diagonal is
    # a c^2 + 2 c s p + b s^2 and a s^2 - 2 c s p + b c^2 (squares formed first).
    theta = 0.5 * math.atan(2 * p / (a - b))
    c, s = math.cos(theta), math.sin(theta)
    app = a * (c * c) + 2 * c * s * p + b * (s * s)
    aqq = a * (s * s) - 2 * c * s * p + b * (c * c)
    d = vt.denoise_covariance([[a, p], [p, b]], 1000)
    assert d.eigenvalues == sorted([app, aqq], reverse=True)


def _jacobi_full_scan(a):
    """Classical Jacobi, rescanning the whole upper triangle for each pivot."""
    n = len(a)
    A = [row[:] for row in a]
    for _ in range(100 * n * n):
        big, p, q = 0.0, 0, 1
        for i in range(n):
            for j in range(i + 1, n):
                if abs(A[i][j]) > big:
                    big, p, q = abs(A[i][j]), i, j
        if big < 1e-12:
            break
        app, aqq, apq = A[p][p], A[q][q], A[p][q]
        theta = 0.7853981633974483 if abs(app - aqq) < 1e-30 else 0.5 * math.atan(2 * apq / (app - aqq))
        c, s = math.cos(theta), math.sin(theta)
        for k in range(n):
            if k not in (p, q):
                akp, akq = A[k][p], A[k][q]
                A[k][p] = A[p][k] = c * akp + s * akq
                A[k][q] = A[q][k] = c * akq - s * akp
        A[p][p] = app * (c * c) + 2 * c * s * apq + aqq * (s * s)
        A[q][q] = app * (s * s) - 2 * c * s * apq + aqq * (c * c)
        A[p][q] = A[q][p] = 0.0
    return sorted((A[k][k] for k in range(n)), reverse=True)


@pytest.mark.parametrize("seed", range(6))
def test_eigenvalues_equal_a_full_scan_jacobi(seed):
    rng = np.random.default_rng(seed)
    n = 3 + seed
    x = rng.normal(size=(n + 3, n))
    c = x.T @ x / (n + 3)
    if seed % 2:
        c = np.round(c, 1)  # equal off-diagonal entries: ties between pivots
    assert vt.denoise_covariance(c.tolist(), 50).eigenvalues == _jacobi_full_scan(c.tolist())


def with_spectrum(values, seed):
    q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(len(values), len(values))))
    c = q @ np.diag(values) @ q.T
    return (c + c.T) / 2


def np_denoised(c, t):
    n = len(c)
    w, v = np_sorted_eig(c)
    lam_plus = (1 + math.sqrt(n / t)) ** 2 * max(w.sum() / n, 1e-15)
    noise = w <= lam_plus
    clipped = np.where(noise, w[noise].mean() if noise.any() else 1e-15, w)
    return w, int((~noise).sum()), v @ np.diag(clipped) @ v.T


@pytest.mark.parametrize(
    "c, t",
    [
        (random_cov(40, 3, t=200), 200),  # few signals
        (random_cov(120, 4, t=400), 400),
        (with_spectrum(list(np.linspace(9.0, 11.0, 30)) + [0.1] * 10, 5), 10**6),  # more signals than noise
        (with_spectrum(np.linspace(1.0, 50.0, 25), 6), 25),
        (np.diag(np.arange(1.0, 31.0)), 1000),  # diagonal: nothing to rotate
    ],
)
def test_denoise_and_detone_of_larger_matrices_match_numpy(c, t):
    d = vt.denoise_covariance(c.tolist(), t)
    w, n_signals, expected = np_denoised(c, t)
    assert d.eigenvalues == pytest.approx(w, rel=1e-11, abs=1e-11)
    assert all(a >= b for a, b in zip(d.eigenvalues, d.eigenvalues[1:]))
    assert (d.n_signals, d.n_noise) == (n_signals, len(c) - n_signals)
    cov = np.array(d.covariance)
    assert np.allclose(cov, expected, rtol=0, atol=1e-11 * max(1.0, abs(w).max()))
    assert (cov == cov.T).all()
    _, v = np_sorted_eig(c)
    detoned = c - w[0] * np.outer(v[:, 0], v[:, 0])
    got = np.array(vt.detone_covariance(c.tolist()))
    assert np.allclose(got, detoned, rtol=0, atol=1e-11 * max(1.0, abs(w).max()))
    assert (got == got.T).all()


def test_larger_matrix_edge_and_tied_top_eigenvalue():
    # diag(5, 1 x 15), T = 16: sigma^2 = 20 / 16, lambda_+ = (1 + 1)^2 * 1.25 = 5 exactly: all noise.
    d = vt.denoise_covariance(np.diag([5.0] + [1.0] * 15).tolist(), 16)
    assert (d.n_signals, d.n_noise) == (0, 16)
    assert np.allclose(d.covariance, np.eye(16) * 1.25, rtol=0, atol=1e-14)
    # The identity: every eigenvalue ties, and the first coordinate axis is removed.
    assert np.allclose(vt.detone_covariance(np.eye(20).tolist()), np.diag([0.0] + [1.0] * 19), rtol=0, atol=1e-14)
    # [[2, 1], [1, 2]] beside diag(3, 1, ...): 3 twice, (e0 + e1) / sqrt 2 from the block and e2.
    # Jacobi's single rotation leaves the block's 3 at diagonal position 0, so that
    # component goes and [[0.5, -0.5], [-0.5, 0.5]] remains of the block, 3 stays at (2, 2).
    c = np.diag([2.0, 2.0, 3.0] + [1.0] * 13)
    c[0, 1] = c[1, 0] = 1.0
    expected = np.diag([0.5, 0.5, 3.0] + [1.0] * 13)
    expected[0, 1] = expected[1, 0] = -0.5
    assert np.allclose(vt.detone_covariance(c.tolist()), expected, rtol=0, atol=1e-13)
    # The same with the block placed after the single 3: e0 now comes first and goes.
    c = np.diag([3.0, 2.0, 2.0] + [1.0] * 13)
    c[1, 2] = c[2, 1] = 1.0
    expected = c.copy()
    expected[0, 0] = 0.0
    assert np.allclose(vt.detone_covariance(c.tolist()), expected, rtol=0, atol=1e-13)


@pytest.mark.parametrize("gap", [1.0, 1e-3, 1e-5, 1e-7, 1e-9, 0.0])
def test_detone_removes_the_top_eigenvalue_however_close_the_next(gap):
    # Whatever the gap to the second eigenvalue (well apart, close, tied), detoning
    # leaves the rest of the spectrum and puts 0 in place of the largest eigenvalue.
    values = [5.0 + gap, 5.0] + list(np.linspace(0.5, 2.0, 28))
    c = with_spectrum(values, 11)
    got = np.array(vt.detone_covariance(c.tolist()))
    assert (got == got.T).all()
    expected = sorted([0.0] + values[1:])
    assert np.linalg.eigvalsh(got) == pytest.approx(expected, abs=1e-11 * 6)
    if gap >= 1e-3:  # a well-conditioned top eigenvector: the matrix itself matches numpy
        w, v = np_sorted_eig(c)
        assert np.allclose(got, c - w[0] * np.outer(v[:, 0], v[:, 0]), rtol=0, atol=1e-11 * 6)


def ieee_div(a, b):
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


# hrp_weights as a direct transcription: every merge scans all active pairs (i < j, row
# after row, the first smallest distance kept), the merged row is the minimum of the two,
# and the bisection and normalisation run in the same order of floating-point operations,
# so everything must agree to the bit.
def reference_hrp(cov):
    c = np.array(cov, dtype=float)
    n = len(c)
    sd = np.maximum(np.sqrt(np.maximum(np.diag(c), 0.0)), 1e-15)
    with np.errstate(all="ignore"):
        r = c / np.outer(sd, sd)
        r = np.where(np.isnan(r), r, np.clip(r, -1.0, 1.0))
        q = (1.0 - r) * 0.5
        d = np.where(q > 0, np.sqrt(np.where(q > 0, q, 1.0)), 0.0)
    d = np.where(np.isfinite(d), d, 0.0)
    d = np.triu(d, 1)
    d = d + d.T
    active = np.ones(n, dtype=bool)
    slot = list(range(n))
    linkage = []
    for k in range(n - 1):
        pairs = np.triu(np.outer(active, active), 1)
        masked = np.where(pairs, d, np.inf)
        i, j = divmod(int(np.argmin(masked)), n)  # the first smallest in row-major order
        linkage.append((slot[i], slot[j], float(masked[i, j])))
        m = np.where(np.isnan(d[i]), d[j], np.minimum(d[i], d[j]))
        others = active.copy()
        others[[i, j]] = False
        d[i, others] = m[others]
        d[others, i] = m[others]
        active[j] = False
        slot[i] = n + k
    order, stack = [], [2 * n - 2]
    while stack:
        x = stack.pop()
        if x < n:
            order.append(x)
        else:
            stack += [linkage[x - n][1], linkage[x - n][0]]

    def cluster_var(members):
        m = len(members)
        if m == 1:
            w = [1.0]
        else:
            w = []
            total = 0.0
            for a in members:
                x = 1.0 / max(cov[a][a], 1e-15)
                x = 0.0 if x == math.inf else x
                w.append(x)
                total += x
            w = [1.0 / m] * m if total < 1e-30 else [x / total for x in w]
        v = 0.0
        for j, a in enumerate(members):
            for k2, b in enumerate(members):
                v += w[j] * w[k2] * cov[a][b]
        r2 = 1e-30 if math.isnan(v) else max(v, 1e-30)
        return 0.0 if r2 == math.inf else r2

    weights = [1.0] * n
    work = [(order, 1.0)]
    while work:
        items, f = work.pop()
        if len(items) >= 2:
            h = len(items) // 2
            vl, vr = cluster_var(items[:h]), cluster_var(items[h:])
            s = ieee_div(1.0, vl) + ieee_div(1.0, vr)
            alpha = ieee_div(ieee_div(1.0, vl), s) if math.isfinite(s) else 0.5
            if not s > 1e-30:
                alpha = 0.5
            work += [(items[:h], f * alpha), (items[h:], f * (1.0 - alpha))]
        elif len(items) == 1:
            weights[items[0]] = f
    total = 0.0
    for x in weights:
        total += x
    if total > 1e-15 and math.isfinite(total):
        weights = [x / total for x in weights]
    return weights, order, linkage


def quantised_cov(n, levels, seed):
    """Correlations on a coarse grid (many exactly tied distances), unequal variances."""
    rng = np.random.default_rng(seed)
    r = rng.integers(-levels, levels + 1, size=(n, n)) / (2 * levels)
    r = np.triu(r, 1)
    r = r + r.T + np.eye(n)
    sd = rng.choice([0.5, 1.0, 2.0], n)
    return (r * np.outer(sd, sd)).tolist()


def blocks_cov(sizes, within, between):
    n = sum(sizes)
    c = np.full((n, n), between)
    at = 0
    for s in sizes:
        c[at : at + s, at : at + s] = within
        at += s
    np.fill_diagonal(c, 1.0)
    return c.tolist()


def with_bad_entries(n, seed):
    c = random_cov(n, seed)
    c[1, 3] = np.nan  # upper triangle: a distance of 0
    c[4, 2] = np.inf  # lower triangle: unused by the distances, used by the variances
    c[0, 5] = np.inf
    c[2, 7] = -np.inf
    np.fill_diagonal(c[8:11, 8:11], 0.0)
    return c.tolist()


@pytest.mark.parametrize(
    "cov",
    [
        pytest.param(random_cov(2, 1).tolist(), id="2 assets"),
        pytest.param(random_cov(3, 2).tolist(), id="3 assets"),
        pytest.param(random_cov(40, 3).tolist(), id="40 assets"),
        pytest.param(random_cov(150, 4, t=400).tolist(), id="150 assets"),
        pytest.param(np.eye(30).tolist(), id="every distance tied"),
        pytest.param(np.ones((12, 12)).tolist(), id="every distance zero"),
        pytest.param(quantised_cov(60, 2, 5), id="five correlation levels"),
        pytest.param(quantised_cov(90, 1, 6), id="three correlation levels"),
        pytest.param(blocks_cov([5, 1, 7, 3, 9], 0.6, 0.1), id="equicorrelated blocks"),
        pytest.param(with_bad_entries(25, 7), id="NaN and infinite entries, zero variances"),
    ],
)
def test_clustering_and_weights_are_the_full_scan_to_the_bit(cov):
    weights, order, linkage = reference_hrp(cov)
    r = vt.hrp_weights(cov)
    assert r.linkage == linkage
    assert r.sorted_indices == order
    assert r.weights == weights
