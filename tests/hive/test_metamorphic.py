"""MetamorphicExecutor: randomised slicing, decoys, venues and the entropy history.

The executor seeds its generator from the clock, so the exact-draw tests first
recover the generator state from one observed plan (the exponential delay gives
the top 53 bits of a state, and the remaining 11 bits are found by replaying the
following draws), then predict later plans with an independent Python model of
the LCG stream and the sampling recipe.
"""
import math

import pytest

from lcg import Lcg as ReferenceLcg
import _vantrel as vt



class Lcg(ReferenceLcg):
    def normal(self):
        u1 = self.uniform()
        u2 = self.uniform()
        return math.sqrt(-2.0 * math.log(max(u1, 1e-15))) * math.cos(2.0 * math.pi * u2)

    def exponential(self, rate):
        return -math.log(max(self.uniform(), 1e-15)) / rate

    def gamma(self, k):
        if k < 1e-15:
            return 0.0
        if k < 1.0:
            g = self.gamma(k + 1.0)
            u = self.uniform()
            return g * math.pow(max(u, 1e-15), 1.0 / k)
        d = k - 1.0 / 3.0
        c = 1.0 / math.sqrt(9.0 * d)
        while True:
            z = self.normal()
            v = 1.0 + c * z
            if v <= 0.0:
                continue
            u = max(self.uniform(), 1e-15)
            v = v * v * v
            if 1.0 - 0.0331 * (z * z) * (z * z) > u:
                return d * v
            if math.log(u) < 0.5 * (z * z) + d * (1.0 - v + math.log(v)):
                return d * v

    def beta(self, a, b):
        g1 = self.gamma(a)
        g2 = self.gamma(b)
        if g1 + g2 < 1e-15:
            return 0.5
        return min(max(g1 / (g1 + g2), 0.0), 1.0)


def model_plan(lcg, jitter, alpha, beta, total, urgency, n, venues, decoys):
    """(size, delay, aggression, venue, offset, is_decoy) per slice, drawn as the executor does."""
    b = total / n
    w = 0.01 if math.isnan(urgency) else max(urgency, 0.01)
    lo = 1.0 - jitter
    span = (jitter + 1.0) - lo
    raw = [(lcg.uniform() * span + lo) * b for _ in range(n)]
    s = 0.0
    for r in raw:  # plain left-to-right sum (the builtin sum compensates)
        s += r
    sizes = [r / s * total for r in raw] if s > 1e-15 else raw
    out = []
    for i in range(n):
        delay = lcg.exponential(w)
        aggr = lcg.beta(alpha, beta)
        z = lcg.normal()
        out.append((sizes[i], delay, aggr, venues[i % len(venues)], 0.001 * z, False))
    if decoys:
        k = lcg.step() % 3 + 1
        wd = max(0.5 * w, 1e-15)
        for _ in range(k):
            size = (0.01 + 0.04 * lcg.uniform()) * total
            delay = lcg.exponential(wd)
            aggr = lcg.beta(alpha, beta)
            venue = venues[lcg.step() % len(venues)]
            z = lcg.normal()
            out.append((size, delay, aggr, venue, 0.002 * z, True))
    return out


def as_tuples(plan):
    return [(s.size, s.delay_seconds, s.aggression, s.venue, s.price_offset, s.is_decoy) for s in plan.slices]


def recover_stream(ex, alpha, beta):
    """Makes one single-slice plan at urgency 1 and returns the model stream positioned after it."""
    plan = ex.create_plan("m", "buy", 100.0, n_slices=1)
    (sl,) = plan.slices
    k_est = round(math.exp(-sl.delay_seconds) * 2.0**53)
    found = []
    for k in range(k_est - 4, k_est + 5):
        for low in range(2048):
            lcg = Lcg((k << 11) | low)
            if lcg.beta(alpha, beta) != sl.aggression:
                continue
            if 0.001 * lcg.normal() == sl.price_offset:
                found.append(lcg)
    assert len(found) == 1
    return found[0]


def size_entropy(tuples):
    sizes = [t[0] for t in tuples if not t[5]]
    total = sum(sizes)
    if len(sizes) < 2 or total < 1e-15:
        return 0.0
    ps = [x / total for x in sizes]
    return -sum(p * math.log2(p) for p in ps if p > 1e-15)


def history_entropy(hist):
    if len(hist) < 2:
        return 0.0
    vals = [v for v in hist if not math.isnan(v)]
    lo, hi = min(vals), max(vals)
    r = hi - lo
    if r < 1e-15:
        return 0.0
    counts = [0] * 10
    for v in hist:
        x = (v - lo) / r * 9.0
        b = 0 if not x > 0 else min(int(math.floor(x + 0.5)), 9)
        counts[b] += 1
    n = len(hist)
    return -sum(c / n * math.log2(c / n) for c in counts if c)


# ---------------------------------------------------------------------------
# exact draws


@pytest.mark.parametrize(
    "jitter,alpha,beta",
    [
        (0.3, 2.0, 5.0),  # both shapes through Marsaglia-Tsang
        (0.6, 0.5, 3.0),  # a shape below one takes the boosted path
    ],
)
def test_plans_follow_the_lcg_recipe(jitter, alpha, beta):
    ex = vt.MetamorphicExecutor(size_jitter=jitter, aggression_alpha=alpha, aggression_beta=beta)
    lcg = recover_stream(ex, alpha, beta)
    cases = [
        dict(total=1000.0, urgency=2.0, n=5, venues=["x", "y"], decoys=True),
        dict(total=250.0, urgency=0.0, n=0, venues=None, decoys=False),  # urgency floored at 0.01
        dict(total=42.0, urgency=float("nan"), n=7, venues=["p", "q", "r"], decoys=True),
    ]
    for c in cases:
        plan = ex.create_plan("mkt", "sell", c["total"], c["urgency"], c["n"], c["decoys"], c["venues"])
        n = c["n"] or min(max(math.ceil(c["total"] / 100.0), 2), 20)
        expected = model_plan(lcg, jitter, alpha, beta, c["total"], c["urgency"], n, c["venues"] or ["default"], c["decoys"])
        assert as_tuples(plan) == expected
        assert plan.n_slices == n
        assert plan.market_id == "mkt" and plan.side == "sell" and plan.total_size == c["total"]
        assert plan.urgency == c["urgency"] or math.isnan(c["urgency"])


def test_zero_shapes_floor_and_aggression_bounds():
    # a NaN shape becomes 0.01; tiny shapes make the gamma draws underflow often
    ex = vt.MetamorphicExecutor(aggression_alpha=float("nan"), aggression_beta=0.0)
    st = ex.status()
    assert st["aggression_alpha"] == 0.01 and st["aggression_beta"] == 0.01
    lcg = recover_stream(ex, 0.01, 0.01)
    plan = ex.create_plan("m", "b", 500.0, n_slices=40, add_decoys=True)
    expected = model_plan(lcg, 0.15, 0.01, 0.01, 500.0, 1.0, 40, ["default"], True)
    assert as_tuples(plan) == expected
    aggr = [s.aggression for s in plan.slices]
    assert all(0.0 <= a <= 1.0 for a in aggr)


# ---------------------------------------------------------------------------
# slicing rules


@pytest.mark.parametrize(
    "total,n_slices,expected",
    [(250.0, 0, 3), (50.0, 0, 2), (5000.0, 0, 20), (-10.0, 0, 2), (float("nan"), 0, 2),
     (1e300, 0, 20), (10.0, 500, 100), (10.0, 1, 1), (10.0, 7, 7)],
)
@pytest.mark.parametrize("enabled", [True, False])
def test_slice_count(total, n_slices, expected, enabled):
    ex = vt.MetamorphicExecutor(enabled=enabled)
    plan = ex.create_plan("m", "buy", total, n_slices=n_slices)
    assert plan.n_slices == expected
    assert len(plan.slices) == expected


@pytest.mark.parametrize("jitter", [0.0, 0.15, 0.9])
def test_enabled_sizes_add_up(jitter):
    ex = vt.MetamorphicExecutor(size_jitter=jitter)
    for total in [1.0, 333.0, 12345.0]:
        plan = ex.create_plan("m", "buy", total, n_slices=9)
        sizes = [s.size for s in plan.slices]
        assert math.fsum(sizes) == pytest.approx(total, rel=1e-12)
        b = total / 9
        # normalising rescales by at most the jitter band
        lo, hi = b * (1 - jitter) / (1 + jitter), b * (1 + jitter) / (1 - jitter) if jitter < 1 else math.inf
        assert all(lo * (1 - 1e-12) <= s <= hi * (1 + 1e-12) for s in sizes)
        if jitter == 0.0:
            assert sizes == pytest.approx([b] * 9, rel=1e-12)
        assert all(0.0 <= s.aggression <= 1.0 and s.delay_seconds >= 0.0 for s in plan.slices)


def test_disabled_plan_is_plain_and_draws_nothing():
    ex = vt.MetamorphicExecutor(enabled=False)
    plan = ex.create_plan("m", "buy", 600.0, n_slices=4, add_decoys=True, venues=["a", "b", "c"])
    assert as_tuples(plan) == [
        (150.0, 0.0, 0.5, "a", 0.0, False),
        (150.0, 0.0, 0.5, "b", 0.0, False),
        (150.0, 0.0, 0.5, "c", 0.0, False),
        (150.0, 0.0, 0.5, "a", 0.0, False),
    ]
    assert ex.behavioral_entropy() == 0.0
    st = ex.status()
    assert st["enabled"] == 0.0 and st["plans_created"] == 1.0 and st["entropy_history_len"] == 1.0


def test_decoys_follow_main_slices():
    ex = vt.MetamorphicExecutor()
    seen = set()
    for _ in range(60):
        plan = ex.create_plan("m", "buy", 1000.0, n_slices=5, add_decoys=True)
        flags = [s.is_decoy for s in plan.slices]
        k = len(flags) - 5
        assert flags == [False] * 5 + [True] * k
        assert plan.n_slices == 5
        seen.add(k)
        for s in plan.slices[5:]:
            assert 10.0 <= s.size <= 50.0
    assert seen == {1, 2, 3}


def test_venues_round_robin_and_per_plan_override():
    ex = vt.MetamorphicExecutor()
    ex.set_venues(["a", "b"])
    plan = ex.create_plan("m", "buy", 100.0, n_slices=5)
    assert [s.venue for s in plan.slices] == ["a", "b", "a", "b", "a"]
    plan = ex.create_plan("m", "buy", 100.0, n_slices=3, venues=["z"])
    assert [s.venue for s in plan.slices] == ["z"] * 3
    plan = ex.create_plan("m", "buy", 100.0, n_slices=2)
    assert [s.venue for s in plan.slices] == ["a", "b"]
    ex.set_venues([])
    assert ex.status()["venues_count"] == 2.0
    assert [s.venue for s in ex.create_plan("m", "buy", 100.0, n_slices=2).slices] == ["a", "b"]


def test_empty_venue_argument_is_refused_and_changes_nothing():
    ex = vt.MetamorphicExecutor()
    with pytest.raises(ValueError, match="venues"):
        ex.create_plan("m", "buy", 100.0, venues=[])
    assert ex.status()["plans_created"] == 0.0
    # the executor is still usable
    assert ex.create_plan("m", "buy", 100.0).n_slices == 2


# ---------------------------------------------------------------------------
# jitter controls, entropy and status


@pytest.mark.parametrize(
    "start,op,factor,expected",
    [
        (0.15, "increase", 10.0, 1.0),
        (0.15, "increase", -2.0, 0.3),
        (0.15, "increase", 0.0, 0.0),
        (0.15, "decrease", 0.0, 1.0),
        (0.15, "decrease", float("nan"), 1.0),
        (0.15, "decrease", -3.0, 0.05),
        (0.0, "decrease", 0.0, 0.0),
        (2.0, "increase", 1.0, 1.0),  # construction clamps to [0, 1]
        (-1.0, "increase", 1.0, 0.0),
    ],
)
def test_jitter_controls(start, op, factor, expected):
    ex = vt.MetamorphicExecutor(size_jitter=start)
    getattr(ex, f"{op}_randomization")(factor)
    assert ex.status()["size_jitter"] == pytest.approx(expected, rel=1e-15)


def test_entropy_history_and_status():
    ex = vt.MetamorphicExecutor()
    assert ex.behavioral_entropy() == 0.0
    hist = []
    for i in range(12):
        plan = ex.create_plan("m", "buy", 100.0 * (i + 1), n_slices=2 + i % 4, add_decoys=i % 2 == 0)
        hist.append(size_entropy(as_tuples(plan)))
    assert ex.behavioral_entropy() == pytest.approx(history_entropy(hist), abs=1e-12)
    st = ex.status()
    assert set(st) == {
        "size_jitter", "aggression_alpha", "aggression_beta", "enabled",
        "venues_count", "plans_created", "entropy", "entropy_history_len",
    }
    assert st["plans_created"] == 12.0 and st["entropy_history_len"] == 12.0
    assert st["entropy"] == ex.behavioral_entropy()
    assert (st["size_jitter"], st["aggression_alpha"], st["aggression_beta"], st["enabled"]) == (0.15, 2.0, 5.0, 1.0)


def test_disabled_entropy_is_log2_n_and_uniform_history_has_none():
    ex = vt.MetamorphicExecutor(enabled=False)
    for n in [2, 4, 8]:
        ex.create_plan("m", "buy", 64.0, n_slices=n)
    # equal slices: log2 of 2, 4 and 8 are 1, 2 and 3 -> bins 0, 5 (4.5 rounds away from zero), 9
    assert ex.behavioral_entropy() == pytest.approx(math.log2(3), abs=1e-12)
    same = vt.MetamorphicExecutor(enabled=False)
    for _ in range(5):
        same.create_plan("m", "buy", 64.0, n_slices=4)
    assert same.behavioral_entropy() == 0.0


def test_history_keeps_latest_thousand():
    ex = vt.MetamorphicExecutor(enabled=False)
    ex.create_plan("m", "buy", 64.0, n_slices=8)  # the only value of 3.0, to be dropped
    for _ in range(1000):
        ex.create_plan("m", "buy", 64.0, n_slices=2)
    st = ex.status()
    assert st["entropy_history_len"] == 1000.0 and st["plans_created"] == 1001.0
    # with the odd first value gone, every value is 1.0
    assert st["entropy"] == 0.0


# ---------------------------------------------------------------------------
# Python face


def test_signatures_and_docs():
    M = vt.MetamorphicExecutor
    assert M.__text_signature__ == "(size_jitter=0.15, aggression_alpha=2.0, aggression_beta=5.0, enabled=True)"
    assert M.__doc__.startswith("Anti-fingerprint execution engine with 6 randomization layers.\n\nGenerates")
    assert M.create_plan.__text_signature__ == (
        "($self, market_id, side, total_size, urgency=1.0, n_slices=0, add_decoys=False, venues=None)"
    )
    assert M.set_venues.__text_signature__ == "($self, venues)"
    assert "H = -sum(p * log2(p))" in M.behavioral_entropy.__doc__


def test_argument_errors():
    ex = vt.MetamorphicExecutor()
    with pytest.raises(TypeError, match="argument 'venues'"):
        ex.set_venues("ab")
    with pytest.raises(TypeError, match="argument 'add_decoys'"):
        ex.create_plan("m", "buy", 10.0, add_decoys=1)
    with pytest.raises(TypeError, match="argument 'total_size'"):
        ex.create_plan("m", "buy", "10")
    with pytest.raises(OverflowError):
        ex.create_plan("m", "buy", 10.0, n_slices=-1)
    with pytest.raises(TypeError, match="argument 'enabled'"):
        vt.MetamorphicExecutor(enabled=1)
    assert ex.status()["plans_created"] == 0.0


def test_ids_have_their_prefixes():
    plan = vt.MetamorphicExecutor().create_plan("m", "buy", 100.0, add_decoys=True)
    assert plan.plan_id.startswith("ep-") and len(plan.plan_id) == 11
    for s in plan.slices:
        assert s.slice_id.startswith("sl-") and len(s.slice_id) == 11
        int(s.slice_id[3:], 16)


def test_none_only_where_the_parameter_allows_it():
    # `venues` may be None; parameters with a number or bool default are converted
    # like any other value, so None is refused with the parameter named.
    with pytest.raises(TypeError, match="^argument 'size_jitter': "):
        vt.MetamorphicExecutor(None)
    ex = vt.MetamorphicExecutor()
    plan = ex.create_plan("m", "buy", 250.0, venues=None)
    assert [s.venue for s in plan.slices] == ["default"] * len(plan.slices)
    with pytest.raises(TypeError, match="^argument 'urgency': "):
        ex.create_plan("m", "buy", 250.0, None)


def test_nan_jitter_means_no_jitter():
    # The jitter is kept in [0, 1]; a NaN setting would otherwise turn every size into NaN.
    ex = vt.MetamorphicExecutor(size_jitter=float("nan"))
    assert ex.status()["size_jitter"] == 0.0
    assert [s.size for s in ex.create_plan("m", "buy", 90.0, n_slices=3).slices] == pytest.approx([30.0] * 3, rel=1e-15)
    ex = vt.MetamorphicExecutor(size_jitter=0.5)
    ex.increase_randomization(float("nan"))
    assert ex.status()["size_jitter"] == 0.0
