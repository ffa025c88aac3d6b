import math
import os

import numpy as np
import pytest

import _vantrel as vt

NAN = float("nan")
INF = float("inf")


@pytest.fixture(scope="module")
def default_solution():
    return vt.solve_hjb(vt.HJBConfig())


def numpy_hjb(Q, N, gamma, sigma, kappa, alpha, T):
    # Independent vectorised backward step of the same explicit scheme.
    q = np.arange(-Q, Q + 1, dtype=float)
    dt = T / N
    b = (1 / kappa) * np.log(1 + kappa / gamma)
    V = np.zeros((N + 1, 2 * Q + 1))
    B = np.zeros_like(V)
    A = np.zeros_like(V)
    V[N] = -alpha * q**2
    for t in range(N - 1, -1, -1):
        tau = (N - t) * dt
        s = q * gamma * sigma**2 * tau / (2 * kappa)
        bid = np.maximum(b + s, 1e-4)
        ask = np.maximum(b - s, 1e-4)
        B[t], A[t] = bid, ask
        nxt = V[t + 1]
        v = nxt.copy()
        v[:-1] += alpha * np.exp(-kappa * bid[:-1]) * dt * (bid[:-1] + nxt[1:] - nxt[:-1])
        v[1:] += alpha * np.exp(-kappa * ask[1:]) * dt * (ask[1:] + nxt[:-1] - nxt[1:])
        v -= 0.5 * gamma * sigma**2 * q**2 * dt
        V[t] = v
    return B, A, V


def test_default_solution_shape_and_values(default_solution):
    s = default_solution
    assert len(s.bid_deltas) == 101 and all(len(r) == 21 for r in s.bid_deltas)
    assert all(math.isfinite(x) for tab in (s.bid_deltas, s.ask_deltas, s.value_function) for r in tab for x in r)
    assert s.bid_deltas[100] == [0.0] * 21 and s.ask_deltas[100] == [0.0] * 21
    assert s.value_function[100][0] == -1.0 and s.value_function[100][20] == -1.0
    assert math.copysign(1, s.value_function[100][10]) == -1.0 and s.value_function[100][10] == 0.0
    b = (1 / 1.5) * math.log(1 + 1.5 / 0.1)
    assert b == pytest.approx(1.848392481493, abs=1e-12)
    assert s.bid_deltas[0][20] == pytest.approx(b + 0.03, abs=1e-12)
    assert s.ask_deltas[0][20] == pytest.approx(b - 0.03, abs=1e-12)
    assert repr(s) == "HJBSolution(time_steps=101, inventory_range=[-10, 10])"


def test_solution_matches_numpy_scheme():
    cfg = vt.HJBConfig(4, 30, 0.5, 0.8, 2.0, 0.3, 2.0)
    s = vt.solve_hjb(cfg)
    B, A, V = numpy_hjb(4, 30, 0.5, 0.8, 2.0, 0.3, 2.0)
    np.testing.assert_allclose(s.bid_deltas, B, rtol=1e-13)
    np.testing.assert_allclose(s.ask_deltas, A, rtol=1e-13)
    np.testing.assert_allclose(s.value_function, V, rtol=1e-12, atol=1e-15)
    # a long book moves the ask closer and pushes the bid away
    assert s.ask_deltas[0][8] < s.ask_deltas[0][4] < s.bid_deltas[0][8]


def test_floor_of_deltas():
    s = vt.solve_hjb(vt.HJBConfig(10, 5, 1.0, 50.0, 1.0, 0.01, 1.0))
    assert min(min(r) for r in s.ask_deltas[:5]) == 0.0001


def test_config_repr_attrs_and_validation():
    c = vt.HJBConfig()
    assert repr(c) == "HJBConfig(max_inv=10, steps=100, gamma=0.10, sigma=0.30)"
    assert (c.max_inventory, c.n_time_steps, c.gamma, c.sigma, c.kappa, c.alpha, c.terminal_time) == (
        10, 100, 0.1, 0.3, 1.5, 0.01, 1.0)
    with pytest.raises(AttributeError):
        c.gamma = 0.2
    assert vt.HJBConfig.__text_signature__ == (
        "(max_inventory=10, n_time_steps=100, gamma=0.1, sigma=0.3, kappa=1.5, alpha=0.01, terminal_time=1.0)"
    )
    assert "max_inventory" in vt.HJBConfig.__doc__ and "[time_step][inventory + max_inventory]" in vt.HJBSolution.__doc__
    for kwargs, msg in [
        (dict(max_inventory=0, n_time_steps=0), "max_inventory must be positive"),
        (dict(n_time_steps=0), "n_time_steps must be positive"),
        (dict(kappa=0.0), "gamma, sigma, kappa, alpha, terminal_time must be positive"),
        (dict(terminal_time=-1.0), "gamma, sigma, kappa, alpha, terminal_time must be positive"),
    ]:
        with pytest.raises(ValueError, match=f"^{msg}$"):
            vt.HJBConfig(**kwargs)
    vt.HJBConfig(gamma=NAN)  # the plain <= 0 test lets NaN pass
    with pytest.raises(OverflowError):
        vt.HJBConfig(max_inventory=2**31)
    with pytest.raises(TypeError, match="No constructor defined for HJBQuote"):
        vt.HJBQuote()


def test_nan_config_solves_to_finite_tables():
    s = vt.solve_hjb(vt.HJBConfig(2, 3, gamma=NAN))
    assert all(math.isfinite(x) for tab in (s.bid_deltas, s.value_function) for r in tab for x in r)


@pytest.mark.parametrize(
    "tf, row", [(0.0, 0), (0.5, 50), (0.999, 99), (1.0, 99), (5.0, 99), (-3.0, 0), (NAN, 0)]
)
def test_quote_rows(default_solution, tf, row):
    s = default_solution
    q = vt.hjb_quote(s, 3, tf)
    assert q.bid_delta == s.bid_deltas[row][13] and q.ask_delta == s.ask_deltas[row][13]
    assert q.value == s.value_function[row][13]
    assert q.spread == q.bid_delta + q.ask_delta


def test_quote_inventory_edges(default_solution):
    s = default_solution
    assert vt.hjb_quote(s, 1000, 0.0).bid_delta == s.bid_deltas[0][20]
    assert vt.hjb_quote(s, -1000, 0.0).bid_delta == s.bid_deltas[0][0]
    q0 = vt.hjb_quote(s, 0, 0.3)
    assert q0.bid_delta == q0.ask_delta
    assert repr(q0).startswith("HJBQuote(bid_delta=1.84")
    with pytest.raises(TypeError, match="argument 'solution'"):
        vt.hjb_quote(vt.HJBConfig(), 0, 0.0)
    with pytest.raises(TypeError, match="argument 'config'"):
        vt.solve_hjb(s)


@pytest.mark.parametrize(
    "args, want",
    [((0.5, 1.5, 0.01), 0.004723665527410147), ((0.5, 0.0, 0.01), 0.0), ((0.5, 1.5, 0.0), 0.0),
     ((-1000, 1.5, 0.01), 0.0), ((NAN, 1.5, 0.01), 0.0), ((-1.0, 1.0, 1.0), math.e)],
)
def test_arrival_rate(args, want):
    assert vt.hjb_arrival_rate(*args) == want


def test_impossible_grids_are_refused():
    with pytest.raises(ValueError, match="HJB grid too large"):
        vt.solve_hjb(vt.HJBConfig(n_time_steps=2**64 - 1))
    with pytest.raises(ValueError, match="HJB grid too large"):
        vt.solve_hjb(vt.HJBConfig(max_inventory=2**31 - 1, n_time_steps=2**40))
    with pytest.raises(MemoryError):
        vt.solve_hjb(vt.HJBConfig(max_inventory=2**31 - 1, n_time_steps=1000))
    with pytest.raises(MemoryError):
        vt.solve_hjb(vt.HJBConfig(max_inventory=10, n_time_steps=2**40))


@pytest.mark.skipif(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") > 60 << 30, reason="needs < 60 GiB RAM")
def test_grid_beyond_memory_is_refused_before_allocating():
    # 2^26 x 21 x 3 doubles (about 34 GB) is addressable but beyond this machine's memory
    with pytest.raises(MemoryError, match="cannot allocate HJB grid"):
        vt.solve_hjb(vt.HJBConfig(max_inventory=10, n_time_steps=2**26))


def test_registration_order():
    order = ['HJBConfig', 'HJBSolution', 'HJBQuote', 'solve_hjb', 'hjb_quote', 'hjb_arrival_rate']
    i = vt.__all__.index(order[0])
    assert vt.__all__[i : i + len(order)] == order
