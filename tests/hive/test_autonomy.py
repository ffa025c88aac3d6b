import math
import time

import pytest

from _vantrel import AutonomyController, AutonomyMode, DecisionType, HiveDecision

MODES = ["Observe", "Suggest", "Supervised", "Autonomous", "Skynet"]
TYPES = [
    "SpawnAgent", "KillAgent", "PauseAgent", "ResumeAgent", "ScaleAgent", "PromoteAgent", "MutateAgent",
    "AllocateCapital", "RegimePosture", "EvolveGeneration", "DreamCycle", "RiskOff", "RiskOn", "Graduation",
    "InternalCross",
]
ROUTINE = {"PauseAgent", "ResumeAgent", "ScaleAgent"}


def ctl(mode="Observe"):
    return AutonomyController(getattr(AutonomyMode, mode))


def decision(**fields):
    d = HiveDecision(DecisionType.KillAgent, "kill a-1", "drawdown", 0.7, AutonomyMode.Supervised)
    for k, v in fields.items():
        setattr(d, k, v)
    return d


# ---------------------------------------------------------------- permissions


def expected_permission(mode, type_name, capital_pct):
    if mode == "Observe":
        return (False, "Observe mode: all actions denied")
    if mode == "Suggest":
        return (False, "Suggest mode: suggestions only, no execution")
    if mode == "Autonomous":
        return (True, "Autonomous mode: allowed")
    if mode == "Skynet":
        return (True, "Skynet mode: full autonomy")
    if capital_pct > 0.1:
        return (False, f"Supervised mode: capital_pct {capital_pct * 100:.1f}% exceeds 10% limit")
    if not capital_pct >= 0.0:  # NaN or negative
        shown = "NaN" if math.isnan(capital_pct) else f"{capital_pct * 100:.1f}"
        return (False, f"Supervised mode: capital_pct {shown}% is invalid (must be finite and >= 0%)")
    if type_name in ROUTINE:
        return (True, "Supervised mode: routine type auto-approved")
    return (False, f"Supervised mode: {type_name} requires human approval")


@pytest.mark.parametrize("mode", MODES)
def test_permission_table(mode):
    c = ctl(mode)
    for type_name in TYPES:
        for pct in (0.0, -0.0, 0.05, 0.1, 0.25, 5.0, math.inf, math.nan, -math.nan, -0.5, -1e-9, -math.inf):
            got = c.check_permission(getattr(DecisionType, type_name), pct)
            assert got == expected_permission(mode, type_name, pct), (type_name, pct)


@pytest.mark.parametrize(
    "type_name, pct, expected",
    [
        ("PauseAgent", 0.1, (True, "Supervised mode: routine type auto-approved")),
        ("PauseAgent", 0.1001, (False, "Supervised mode: capital_pct 10.0% exceeds 10% limit")),
        ("ScaleAgent", 0.25, (False, "Supervised mode: capital_pct 25.0% exceeds 10% limit")),
        ("KillAgent", 0.05, (False, "Supervised mode: KillAgent requires human approval")),
        ("SpawnAgent", 0.0, (False, "Supervised mode: SpawnAgent requires human approval")),
        ("ScaleAgent", 0.05, (True, "Supervised mode: routine type auto-approved")),
        ("ScaleAgent", -0.0, (True, "Supervised mode: routine type auto-approved")),
        # a share that is not a finite number >= 0 is refused for every type, routine ones included
        ("ScaleAgent", math.nan, (False, "Supervised mode: capital_pct NaN% is invalid (must be finite and >= 0%)")),
        ("KillAgent", math.nan, (False, "Supervised mode: capital_pct NaN% is invalid (must be finite and >= 0%)")),
        ("ScaleAgent", -0.5, (False, "Supervised mode: capital_pct -50.0% is invalid (must be finite and >= 0%)")),
        ("PauseAgent", -math.inf, (False, "Supervised mode: capital_pct -inf% is invalid (must be finite and >= 0%)")),
        # +inf already exceeds the 10% limit
        ("ResumeAgent", math.inf, (False, "Supervised mode: capital_pct inf% exceeds 10% limit")),
        ("ScaleAgent", math.inf, (False, "Supervised mode: capital_pct inf% exceeds 10% limit")),
    ],
)
def test_supervised_edges(type_name, pct, expected):
    assert ctl("Supervised").check_permission(getattr(DecisionType, type_name), pct) == expected


def test_permission_check_records_nothing():
    c = ctl("Supervised")
    before = c.status()
    c.check_permission(DecisionType.KillAgent, 0.05)
    after = c.status()
    assert {k: v for k, v in after.items() if k != "time_in_mode"} == {
        k: v for k, v in before.items() if k != "time_in_mode"
    }
    assert c.pending() == []


# ---------------------------------------------------------------- approval queue


def test_request_approval_keeps_a_private_copy():
    c = ctl()
    d = decision()
    assert c.request_approval(d) == d.decision_id
    d.reasoning = "changed later"
    d.outcome = "should not reach the queue"
    (stored,) = c.pending()
    assert stored.reasoning == "drawdown"
    assert stored.outcome is None
    assert stored.decision_type == DecisionType.KillAgent
    # the list holds copies: changing one leaves the queue alone
    stored.reasoning = "x"
    assert c.pending()[0].reasoning == "drawdown"


def test_same_id_replaces_the_earlier_decision():
    c = ctl()
    first = decision(decision_id="same", reasoning="first")
    second = decision(decision_id="same", reasoning="second")
    c.request_approval(first)
    c.request_approval(second)
    pending = c.pending()
    assert [p.reasoning for p in pending] == ["second"]
    assert c.status()["pending_count"] == 1


def test_approve_and_reject():
    c = ctl("Observe")  # the queue does not consult the mode
    a = decision(decision_id="a")
    r = decision(decision_id="r", outcome="earlier outcome", user_approved=True)
    c.request_approval(a)
    c.request_approval(r)

    got = c.approve("a")
    assert isinstance(got, HiveDecision)
    assert got.decision_id == "a" and got.user_approved is True and got.outcome is None
    assert c.approve("a") is None  # no longer pending
    assert c.approve("never") is None
    assert c.reject("never", "no") is None
    assert c.status()["total_approvals"] == 1

    got = c.reject("r", "too risky: size > 5%")
    assert got.outcome == "rejected: too risky: size > 5%"  # replaced, not appended
    assert got.user_approved is False
    assert c.pending() == []

    s = c.status()
    assert s["total_approvals"] == 2
    assert s["decisions_28d"] == 2
    assert s["approval_rate_28d"] == 0.5
    assert s["pending_count"] == 0


def test_pending_lists_every_decision():
    c = ctl()
    ids = set()
    for i in range(5):
        d = decision(decision_id=f"d{i}")
        ids.add(c.request_approval(d))
    assert {p.decision_id for p in c.pending()} == ids
    assert len(c.pending()) == 5  # reading does not drain the queue


def test_expire_stale_with_zero_age_takes_every_decision_made_before_the_call():
    c = ctl()
    for i in range(3):
        c.request_approval(decision(decision_id=f"d{i}"))  # stamped at construction
    time.sleep(0.002)
    assert c.expire_stale(0.0) == 3
    assert c.pending() == []


def test_expire_stale():
    c = ctl()
    now = time.time()
    c.request_approval(decision(decision_id="old", timestamp=now - 100.0))
    c.request_approval(decision(decision_id="recent", timestamp=now - 10.0))
    c.request_approval(decision(decision_id="future", timestamp=now + 3600.0))
    assert c.expire_stale(50.0) == 1
    assert {p.decision_id for p in c.pending()} == {"recent", "future"}
    assert c.expire_stale(0.0) == 1
    assert [p.decision_id for p in c.pending()] == ["future"]
    assert c.expire_stale(0.0) == 0
    # expiry is not a resolution
    assert c.status()["total_approvals"] == 0
    assert c.approve("old") is None


# ---------------------------------------------------------------- suggestions


def test_suggestion_resolution_hits_the_newest_entry_only():
    c = ctl()
    c.record_suggestion("s1")
    c.record_suggestion("s1")
    c.record_suggestion_accepted("s1")
    s = c.status()
    assert s["total_suggestions"] == 2
    assert s["resolved_14d"] == 1
    assert s["acceptance_rate_14d"] == 1.0
    # a later verdict overwrites the same (newest) entry
    c.record_suggestion_rejected("s1")
    s = c.status()
    assert s["resolved_14d"] == 1
    assert s["acceptance_rate_14d"] == 0.0


def test_unknown_suggestion_ids_are_ignored():
    c = ctl()
    c.record_suggestion("abc")
    c.record_suggestion_accepted("ABC")
    c.record_suggestion_rejected("zzz")
    s = c.status()
    assert s["total_suggestions"] == 1
    assert s["resolved_14d"] == 0


def test_empty_status():
    c = ctl("Autonomous")
    s = c.status()
    assert set(s) == {
        "mode", "time_in_mode", "pending_count", "total_suggestions", "total_approvals",
        "acceptance_rate_14d", "resolved_14d", "approval_rate_28d", "decisions_28d",
    }
    assert s["mode"] == "autonomous"
    assert s["acceptance_rate_14d"] == 0.0 and s["approval_rate_28d"] == 0.0
    assert s["resolved_14d"] == 0 and s["decisions_28d"] == 0
    assert type(s["resolved_14d"]) is int and type(s["acceptance_rate_14d"]) is float
    assert 0.0 <= s["time_in_mode"] < 5.0


# ---------------------------------------------------------------- graduation


def grad(c, imprint=0, hive=0.0, user=0.0, critical=0, months=0):
    return c.evaluate_graduation(imprint, hive, user, critical, months)


def resolved_suggestions(c, accepted, rejected):
    for i in range(accepted + rejected):
        c.record_suggestion(f"s{i}")
        if i < accepted:
            c.record_suggestion_accepted(f"s{i}")
        else:
            c.record_suggestion_rejected(f"s{i}")


def resolved_decisions(c, approved, rejected):
    for i in range(approved + rejected):
        c.request_approval(decision(decision_id=f"d{i}"))
        if i < approved:
            c.approve(f"d{i}")
        else:
            c.reject(f"d{i}", "no")


@pytest.mark.parametrize("imprint, expected", [(99, None), (100, AutonomyMode.Suggest), (10**6, AutonomyMode.Suggest)])
def test_graduation_from_observe(imprint, expected):
    c = ctl("Observe")
    assert grad(c, imprint=imprint) == expected
    assert c.status()["mode"] == "observe"  # only a proposal


@pytest.mark.parametrize(
    "accepted, rejected, unresolved, expected",
    [
        (8, 2, 0, AutonomyMode.Supervised),  # 10 resolved, rate 0.8
        (9, 0, 5, None),  # 9 resolved: too few, unresolved ones do not count
        (7, 3, 0, None),  # rate 0.7
        (16, 4, 0, AutonomyMode.Supervised),
    ],
)
def test_graduation_from_suggest(accepted, rejected, unresolved, expected):
    c = ctl("Suggest")
    resolved_suggestions(c, accepted, rejected)
    for i in range(unresolved):
        c.record_suggestion(f"u{i}")
    assert grad(c, imprint=10**6) == expected


@pytest.mark.parametrize(
    "approved, rejected, hive_sharpe, expected",
    [
        (20, 1, 0.5, AutonomyMode.Autonomous),  # rate 20/21 = 0.952...
        (20, 1, 0.0, None),  # sharpe must be strictly positive
        (20, 1, math.nan, None),
        (18, 1, 0.5, None),  # 18/19 = 0.947... < 0.95
        (9, 0, 0.5, None),  # 9 decisions: too few
        (10, 0, 0.5, AutonomyMode.Autonomous),
    ],
)
def test_graduation_from_supervised(approved, rejected, hive_sharpe, expected):
    c = ctl("Supervised")
    resolved_decisions(c, approved, rejected)
    assert grad(c, hive=hive_sharpe) == expected


@pytest.mark.parametrize(
    "critical, months, hive, user, expected",
    [
        (0, 6, 1.3, 1.2, AutonomyMode.Skynet),
        (0, 6, 1.2, 1.2, None),  # strict comparison
        (1, 12, 2.0, 1.0, None),
        (0, 5, 2.0, 1.0, None),
        (0, 6, math.nan, 1.0, None),
    ],
)
def test_graduation_from_autonomous(critical, months, hive, user, expected):
    c = ctl("Autonomous")
    assert grad(c, hive=hive, user=user, critical=critical, months=months) == expected


def test_skynet_is_the_top():
    assert grad(ctl("Skynet"), imprint=10**6, hive=9.0, user=-9.0, months=100) is None


def test_set_mode_jumps_and_resets_the_clock():
    c = ctl("Observe")
    time.sleep(0.05)
    assert c.status()["time_in_mode"] >= 0.04
    c.set_mode(AutonomyMode.Skynet)
    s = c.status()
    assert s["mode"] == "skynet" and s["time_in_mode"] < 0.04
    c.set_mode(AutonomyMode.Suggest)  # steps down are allowed
    assert c.status()["mode"] == "suggest"
    assert c.check_permission(DecisionType.RiskOff, 0.0) == (False, "Suggest mode: suggestions only, no execution")


# ---------------------------------------------------------------- arguments and surface


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda c: c.check_permission(2, 0.1), TypeError, "argument 'decision_type'"),
        (lambda c: c.check_permission(AutonomyMode.Observe, 0.1), TypeError, "argument 'decision_type'"),
        (lambda c: c.check_permission(DecisionType.PauseAgent, "0.1"), TypeError, "argument 'capital_pct'"),
        (lambda c: c.request_approval("d"), TypeError, "argument 'decision'"),
        (lambda c: c.approve(1), TypeError, "argument 'decision_id'"),
        (lambda c: c.set_mode(1), TypeError, "argument 'mode'"),
        (lambda c: c.evaluate_graduation(-1, 0.0, 0.0, 0, 0), OverflowError, None),
        (lambda c: c.evaluate_graduation(1.5, 0.0, 0.0, 0, 0), TypeError, "argument 'imprint_actions'"),
        (lambda c: c.record_suggestion(None), TypeError, "argument 'suggestion_id'"),
        (lambda c: c.check_permission(DecisionType.PauseAgent), TypeError, None),
    ],
)
def test_bad_arguments_change_nothing(call, exc, text):
    c = ctl("Supervised")
    with pytest.raises(exc, match=text):
        call(c)
    assert c.status()["mode"] == "supervised"
    assert c.status()["pending_count"] == 0


def test_constructor_and_keywords():
    with pytest.raises(TypeError, match="argument 'initial_mode'"):
        AutonomyController(0)
    with pytest.raises(TypeError):
        AutonomyController()
    c = AutonomyController(initial_mode=AutonomyMode.Supervised)
    assert c.check_permission(decision_type=DecisionType.ScaleAgent, capital_pct=0.01)[0] is True
    assert c.evaluate_graduation(
        imprint_actions=0, hive_sharpe=1.0, user_sharpe=0.0, critical_count_90d=0, months_profitable=0
    ) is None
    with pytest.raises(AttributeError):
        c.mode = AutonomyMode.Skynet


def test_docstrings():
    assert AutonomyController.__text_signature__ == "(initial_mode)"
    assert AutonomyController.__doc__ == (
        "Five-mode progressive autonomy state machine.\n\n"
        "Observe -> Suggest -> Supervised -> Autonomous -> Skynet.\n"
        "Each transition is earned by meeting objective graduation criteria\n"
        "(acceptance rate, Sharpe ratio, profitable months, etc.)."
    )
    assert AutonomyController.check_permission.__text_signature__ == "($self, decision_type, capital_pct)"
    assert AutonomyController.check_permission.__doc__ == (
        "Check whether the current mode allows a decision of the given type\n"
        "that may affect `capital_pct` of total capital.\n\n"
        "Returns `(allowed, reason)`."
    )
    assert AutonomyController.evaluate_graduation.__text_signature__ == (
        "($self, imprint_actions, hive_sharpe, user_sharpe, critical_count_90d, months_profitable)"
    )
    assert AutonomyController.status.__doc__ == "Status snapshot."
