import inspect
import math

import pytest

import _vantrel as vt
from _vantrel import TriggerActionType as Act
from _vantrel import TriggerCondition as Cond

INF = math.inf
NAN = math.nan

CONDITIONS = ["Above", "Below", "CrossAbove", "CrossBelow", "PercentChange", "AbsoluteChange", "Between", "Outside"]
ACTIONS = ["Alert", "Webhook", "Order", "Hedge", "KillSwitch"]


def rule(cond, threshold=0.5, upper=0.0, hysteresis=0.0, cooldown=60.0, name="r", action=Act.Alert):
    return vt.TriggerRule(name, getattr(Cond, cond), threshold, action, upper, cooldown, hysteresis)


@pytest.mark.parametrize("cls, names", [(Cond, CONDITIONS), (Act, ACTIONS)])
def test_enums(cls, names):
    for i, n in enumerate(names):
        v = getattr(cls, n)
        assert int(v) == i
        assert v == i and v == getattr(cls, n)
        assert repr(v) == str(v) == f"{cls.__name__}.{n}"
    assert getattr(cls, names[0]) != getattr(cls, names[1])
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()


def test_class_docs_and_registration():
    assert Cond.__doc__ == "Condition type for trigger evaluation."
    assert Act.__doc__ == "Action type when trigger fires."
    assert vt.TriggerRule.__doc__ == "A trigger rule definition."
    assert vt.TriggerRule.__text_signature__ == (
        "(name, condition, threshold, action_type, threshold_upper=0.0, cooldown_secs=60.0, hysteresis=0.0)"
    )
    assert vt.TriggerResult.__doc__ == "Result of trigger evaluation."
    assert vt.TriggerResult.__text_signature__ is None
    with pytest.raises(TypeError, match="^No constructor defined for TriggerResult$"):
        vt.TriggerResult()
    assert inspect.signature(vt.create_trigger) == inspect.signature(vt.TriggerRule)
    assert vt.create_trigger.__doc__ == "Convenience: create a TriggerRule from parameters."
    assert vt.evaluate_trigger.__text_signature__ == (
        "(rule, current_value, previous_value=0.0, last_fire_time=0.0, now=0.0, armed=True)"
    )
    assert vt.evaluate_trigger.__doc__.splitlines() == [
        "Evaluate a trigger condition (pure, stateless).",
        "",
        "`current_value`: the current feed/metric value.",
        "`previous_value`: the previous value (for cross/change conditions).",
        "`last_fire_time`: Unix timestamp of last fire (for cooldown).",
        "`now`: current Unix timestamp.",
        "`armed`: whether the trigger is currently armed (for hysteresis).",
    ]
    names = ["TriggerCondition", "TriggerActionType", "TriggerRule", "TriggerResult", "evaluate_trigger",
             "create_trigger"]
    pos = [vt.__all__.index(n) for n in names]
    assert pos == list(range(pos[0], pos[0] + len(names)))
    attrs = [k for k, v in vars(vt.TriggerRule).items() if type(v).__name__ == "getset_descriptor"]
    assert attrs == ["name", "condition", "threshold", "threshold_upper", "action_type", "cooldown_secs",
                     "hysteresis"]
    attrs = [k for k, v in vars(vt.TriggerResult).items() if type(v).__name__ == "getset_descriptor"]
    assert attrs == ["rule_name", "fired", "action_type", "current_value", "threshold", "reason"]


FIELDS = ["name", "condition", "threshold", "threshold_upper", "action_type", "cooldown_secs", "hysteresis"]


@pytest.mark.parametrize("make", [vt.TriggerRule, vt.create_trigger])
def test_rule_construction(make):
    r = make("spike", Cond.Between, 0.2, Act.Hedge)
    assert (r.name, r.condition, r.threshold, r.threshold_upper, r.action_type, r.cooldown_secs, r.hysteresis) == (
        "spike", Cond.Between, 0.2, 0.0, Act.Hedge, 60.0, 0.0)
    assert r.condition is not Cond.Between  # a fresh instance on each read
    # Nothing is validated; ints and float-convertible objects are accepted for floats.
    r = make(name="", condition=Cond.Outside, threshold=1, action_type=Act.KillSwitch, threshold_upper=-5,
             cooldown_secs=-1.0, hysteresis=NAN)
    assert (r.name, r.threshold, r.threshold_upper, r.cooldown_secs) == ("", 1.0, -5.0, -1.0)
    assert type(r.threshold) is float and math.isnan(r.hysteresis)


def test_create_trigger_matches_constructor():
    args = ("x", Cond.PercentChange, 0.05, Act.Webhook, 0.3, 12.0, 0.01)
    a, b = vt.TriggerRule(*args), vt.create_trigger(*args)
    assert [getattr(a, f) for f in FIELDS] == [getattr(b, f) for f in FIELDS]
    assert a != b  # records compare by identity


@pytest.mark.parametrize(
    "args, kwargs, param",
    [
        (("r", 0, 0.5, Act.Alert), {}, "condition"),
        (("r", Cond.Above, 0.5, 0), {}, "action_type"),
        (("r", Act.Alert, 0.5, Cond.Above), {}, "condition"),
        ((1, 0, 0.5, 0), {}, "name"),
        (("r", Cond.Above, "0.5", Act.Alert), {}, "threshold"),
        (("r", Cond.Above, 0.5, Act.Alert), {"hysteresis": None}, "hysteresis"),
    ],
)
@pytest.mark.parametrize("make", [vt.TriggerRule, vt.create_trigger])
def test_rule_argument_errors(make, args, kwargs, param):
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        make(*args, **kwargs)


def test_rule_is_read_only_and_repr():
    r = vt.TriggerRule("it's", Cond.Above, 0.5, Act.Alert)
    assert repr(r) == str(r) == "TriggerRule(name='it's', condition=Above, threshold=0.5000)"
    assert repr(rule("CrossBelow", threshold=1e20)) == (
        "TriggerRule(name='r', condition=CrossBelow, threshold=100000000000000000000.0000)")
    with pytest.raises(AttributeError):
        r.threshold = 1.0
    with pytest.raises(AttributeError):
        r.extra = 1


def test_issue_examples():
    res = vt.evaluate_trigger(rule("PercentChange", 0.05), 106.0, 100.0)
    assert res.fired and res.reason == "6.00% change > 5.00%"
    res = vt.evaluate_trigger(rule("Above", 0.5, hysteresis=0.1, name="spike", action=Act.Order), 0.6)
    assert res.fired and res.reason == "0.6000 > 0.4000"
    assert repr(res) == str(res) == "TriggerResult(rule='spike', fired=true, reason='0.6000 > 0.4000')"
    # The result carries the stored threshold, not the one moved by hysteresis.
    assert (res.rule_name, res.action_type, res.current_value, res.threshold) == ("spike", Act.Order, 0.6, 0.5)


@pytest.mark.parametrize(
    "cond, threshold, upper, hyst, current, previous, fired, reason",
    [
        ("Above", 0.5, 0, 0, 0.5, 0, False, "0.5000 > 0.5000"),
        ("Above", 0.5, 0, 0, 0.50001, 0, True, "0.5000 > 0.5000"),
        ("Above", 0.5, 0, 0.1, 0.45, 0, False, "0.4500 > 0.5000"),
        ("Above", 0.5, 0, -0.1, 0.6, 0, True, "0.6000 > 0.5000"),
        ("Below", 0.5, 0, 0.1, 0.4, 0, True, "0.4000 < 0.6000"),
        ("Below", 0.5, 0, 0.1, 0.55, 0, False, "0.5500 < 0.5000"),
        ("Below", 0.5, 0, 0, 0.5, 0, False, "0.5000 < 0.5000"),
        ("CrossAbove", 0.5, 0, 0, 0.6, 0.5, True, "0.6000 crossed above 0.5000"),
        ("CrossAbove", 0.5, 0, 0, 0.6, 0.55, False, "0.6000 crossed above 0.5000"),
        ("CrossAbove", 0.5, 0, 0, 0.5, 0.4, False, "0.5000 crossed above 0.5000"),
        ("CrossBelow", 0.5, 0, 0, 0.4, 0.5, True, "0.4000 crossed below 0.5000"),
        ("CrossBelow", 0.5, 0, 0, 0.4, 0.45, False, "0.4000 crossed below 0.5000"),
        ("PercentChange", 0.05, 0, 0, 94.0, 100.0, True, "6.00% change > 5.00%"),
        ("PercentChange", 0.05, 0, 0, 105.0, 100.0, False, "5.00% change > 5.00%"),
        ("PercentChange", 0.05, 0, 0, 106.0, 0.0, False, "0.00% change > 5.00%"),
        ("PercentChange", 0.05, 0, 0, 106.0, 1e-10, False, "0.00% change > 5.00%"),
        ("PercentChange", 0.05, 0, 0, 106.0, -1e-10, False, "0.00% change > 5.00%"),
        ("PercentChange", 0.05, 0, 0, 106.0, NAN, False, "0.00% change > 5.00%"),
        ("PercentChange", -0.01, 0, 0, 106.0, 0.0, True, "0.00% change > -1.00%"),
        ("PercentChange", 0.5, 0, 0, 1.0, -2.0, True, "150.00% change > 50.00%"),
        ("AbsoluteChange", 0.1, 0, 0, 1.25, 1.0, True, "0.2500 abs change > 0.1000"),
        ("AbsoluteChange", 0.25, 0, 0, 0.75, 1.0, False, "0.2500 abs change > 0.2500"),
        ("Between", 0.2, 0.8, 0, 0.2, 0, True, "0.2000 in [0.2000, 0.8000]"),
        ("Between", 0.2, 0.8, 0, 0.8, 0, True, "0.8000 in [0.2000, 0.8000]"),
        ("Between", 0.2, 0.8, 0, 0.81, 0, False, "0.8100 in [0.2000, 0.8000]"),
        ("Between", -1.0, 0.0, 0, -0.5, 0, True, "-0.5000 in [-1.0000, 0.0000]"),
        ("Between", 0.8, 0.2, 0, 0.5, 0, False, "0.5000 in [0.8000, 0.2000]"),
        ("Outside", 0.2, 0.8, 0, 0.2, 0, False, "0.2000 outside [0.2000, 0.8000]"),
        ("Outside", 0.2, 0.8, 0, 0.8, 0, False, "0.8000 outside [0.2000, 0.8000]"),
        ("Outside", 0.2, 0.8, 0, 0.1, 0, True, "0.1000 outside [0.2000, 0.8000]"),
        ("Outside", 0.2, 0.8, 0, 0.9, 0, True, "0.9000 outside [0.2000, 0.8000]"),
        ("Outside", 0.8, 0.2, 0, 0.5, 0, True, "0.5000 outside [0.8000, 0.2000]"),
        ("Above", 0.0, 0, 0, -0.0, 0, False, "-0.0000 > 0.0000"),
        ("Above", 0.5, 0, 0, 0.12345, 0, False, "0.1235 > 0.5000"),
        ("Above", 0.5, 0, 0, 0.00005, 0, False, "0.0001 > 0.5000"),  # 5e-05 lies just above the tie
        ("Above", 0.5, 0, 0, 0.03125, 0, False, "0.0312 > 0.5000"),  # an exact tie goes to even
    ],
)
def test_conditions(cond, threshold, upper, hyst, current, previous, fired, reason):
    res = vt.evaluate_trigger(rule(cond, threshold, upper, hyst), current, previous)
    assert (res.fired, res.reason) == (fired, reason)
    assert res.current_value == current or math.isnan(current)
    assert res.threshold == threshold


@pytest.mark.parametrize("cond", CONDITIONS)
def test_nan_current_never_fires(cond):
    upper = 0.0 if cond != "Outside" else 1.0
    res = vt.evaluate_trigger(rule(cond, 0.5, upper), NAN, 1.0)
    assert not res.fired
    assert "NaN" in res.reason


FIRES_ON_INF = {"Above", "Outside", "AbsoluteChange", "PercentChange"}
FIRES_ON_NEG_INF = {"Below", "Outside", "AbsoluteChange", "PercentChange"}


@pytest.mark.parametrize("cond", CONDITIONS)
def test_infinite_current(cond):
    r = rule(cond, 0.5, 0.8)
    # The previous value sits already on the far side, so no crossing fires.
    assert vt.evaluate_trigger(r, INF, 2.0).fired == (cond in FIRES_ON_INF)
    assert vt.evaluate_trigger(r, -INF, -2.0).fired == (cond in FIRES_ON_NEG_INF)
    assert vt.evaluate_trigger(rule("CrossAbove", 0.5), INF, 0.0).fired
    assert vt.evaluate_trigger(rule("CrossBelow", 0.5), -INF, 2.0).fired


@pytest.mark.parametrize("value", [INF, -INF])
def test_same_infinity_is_no_change(value):
    res = vt.evaluate_trigger(rule("AbsoluteChange", 0.1), value, value)
    assert (res.fired, res.reason) == (False, "NaN abs change > 0.1000")
    res = vt.evaluate_trigger(rule("PercentChange", 0.05), value, value)
    assert (res.fired, res.reason) == (False, "NaN% change > 5.00%")


@pytest.mark.parametrize(
    "last_fire, now, cooldown, armed, reason",
    [
        (100.0, 159.9, 60.0, True, "cooldown active"),
        (100.0, 160.0, 60.0, True, "0.6000 > 0.5000"),  # elapsed equals the cooldown: over
        (100.0, 159.9, 60.0, False, "cooldown active"),  # cooldown is reported before the armed flag
        (100.0, 160.0, 60.0, False, "not armed"),
        (0.0, 120.0, 60.0, True, "0.6000 > 0.5000"),  # no firing yet
        (100.0, 0.0, 60.0, True, "0.6000 > 0.5000"),  # no clock given
        (-5.0, 10.0, 60.0, True, "0.6000 > 0.5000"),
        (100.0, 50.0, 0.0, True, "cooldown active"),  # clock behind the last firing
        (100.0, 50.0, -49.0, True, "cooldown active"),
        (100.0, 50.0, -50.0, True, "0.6000 > 0.5000"),
        (100.0, 200.0, NAN, True, "0.6000 > 0.5000"),
    ],
)
def test_cooldown_and_armed(last_fire, now, cooldown, armed, reason):
    r = rule("Above", 0.5, cooldown=cooldown, action=Act.KillSwitch)
    res = vt.evaluate_trigger(r, 0.6, last_fire_time=last_fire, now=now, armed=armed)
    assert res.reason == reason
    assert res.fired == (reason == "0.6000 > 0.5000")
    assert (res.rule_name, res.action_type, res.current_value, res.threshold) == ("r", Act.KillSwitch, 0.6, 0.5)


def test_defaults_never_in_cooldown():
    # With last_fire_time and now left at 0.0 and armed True, the condition is always tested.
    assert vt.evaluate_trigger(rule("Above", 0.5, cooldown=1e9), 0.6).fired


@pytest.mark.parametrize(
    "args, kwargs, param",
    [
        (("not a rule", 0.5), {}, "rule"),
        ((None, "x"), {}, "current_value"),
        ((None, 0.5), {"armed": 1}, "armed"),
        ((None, 0.5), {"now": "later"}, "now"),
    ],
)
def test_evaluate_argument_errors(args, kwargs, param):
    if args[0] is None:
        args = (rule("Above"),) + args[1:]
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        vt.evaluate_trigger(*args, **kwargs)
