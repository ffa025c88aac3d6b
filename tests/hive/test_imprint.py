import math

import pytest

from _vantrel import ImprintAction, ImprintSystem

NAMES = ["spawn", "kill", "pause", "resume", "scale", "approve", "reject", "evolve", "observe"]


def act(action_type="observe", **kw):
    return ImprintAction(1.7e9, action_type, **kw)


def distribution(s):
    return s.status()["action_distribution"]


# ---------------------------------------------------------------- observing


@pytest.mark.parametrize(
    "name, stored",
    [("spawn", True), ("observe", True), ("evolve", True), ("Spawn", False), (" kill", False),
     ("kill ", False), ("", False), ("OBSERVE", False), ("hold", False)],
)
def test_observe_takes_only_vocabulary_names(name, stored):
    s = ImprintSystem()
    s.observe(act(name))
    st = s.status()
    assert st["actions_observed"] == int(stored)
    assert st["action_buffer_size"] == int(stored)
    assert sum(st["action_distribution"].values()) == int(stored)
    if stored:
        assert st["action_distribution"][name] == 1


def test_new_system_status():
    st = ImprintSystem().status()
    assert st == {
        "enabled": True, "actions_observed": 0, "action_buffer_size": 0, "correction_buffer_size": 0,
        "model_trained": False, "total_trained": 0, "train_epochs": 0, "min_actions": 100,
        "action_distribution": {n: 0 for n in NAMES},
    }
    assert ImprintSystem(False, 7).status()["min_actions"] == 7
    assert ImprintSystem(enabled=False).status()["enabled"] is False


def test_action_buffer_keeps_the_newest_50000():
    s = ImprintSystem()
    s.observe(act("kill"))
    a = act("spawn")
    for _ in range(50_000):
        s.observe(a)
    st = s.status()
    assert st["actions_observed"] == 50_001
    assert st["action_buffer_size"] == 50_000
    assert st["action_distribution"]["kill"] == 0  # the first action is gone
    assert st["action_distribution"]["spawn"] == 50_000


def test_correction_buffer_keeps_the_newest_10000():
    s = ImprintSystem()
    a = act("kill")
    for _ in range(10_002):
        s.record_correction(a, "pause")
    st = s.status()
    assert st["correction_buffer_size"] == 10_000
    assert st["actions_observed"] == 0
    assert st["action_buffer_size"] == 0


def test_correction_needs_a_vocabulary_name():
    s = ImprintSystem()
    s.record_correction(act("not even a name"), "pause")  # the action's own type plays no part
    s.record_correction(act("kill"), "Pause")
    s.record_correction(act("kill"), "")
    assert s.status()["correction_buffer_size"] == 1


def test_disabled_system_records_and_predicts_nothing():
    s = ImprintSystem(enabled=False, min_actions=0)
    s.observe(act("kill"))
    s.record_correction(act("kill"), "pause")
    st = s.status()
    assert st["actions_observed"] == 0
    assert st["action_buffer_size"] == 0 and st["correction_buffer_size"] == 0
    assert s.train(force=True) == {"total_samples": 0.0, "trained": 0.0, "reason": -1.0}
    assert s.predict_action(act("kill")) == ("observe", 0.0)
    assert s.suggest(act("kill")) is None


# ---------------------------------------------------------------- training


def test_refusals_leave_the_system_unchanged():
    s = ImprintSystem()
    a = act("pause", regime="trend")
    for _ in range(99):
        s.observe(a)
    before = s.status()
    assert s.train() == {"total_samples": 99.0, "trained": 0.0, "reason": -2.0}
    assert s.status() == before
    assert s.predict_action(a) == ("observe", 0.0)
    assert s.suggest(a) is None


def test_nothing_to_train_on():
    s = ImprintSystem()
    assert s.train(True) == {"total_samples": 0.0, "trained": 0.0, "reason": -3.0}
    assert s.train(force=False) == {"total_samples": 0.0, "trained": 0.0, "reason": -2.0}
    assert ImprintSystem(min_actions=0).train() == {"total_samples": 0.0, "trained": 0.0, "reason": -3.0}
    assert s.status()["model_trained"] is False


def test_corrections_count_three_times_but_not_towards_min_actions():
    s = ImprintSystem()
    s.record_correction(act("kill"), "pause")
    s.record_correction(act("kill"), "resume")
    assert s.train()["reason"] == -2.0
    r = s.train(force=True)
    assert set(r) == {"total_samples", "trained", "epochs", "samples", "avg_loss", "final_loss",
                      "total_trained", "train_epochs"}
    assert r["trained"] == 1.0 and r["epochs"] == 10.0
    assert r["samples"] == 6.0 and r["total_samples"] == 2.0
    assert r["total_trained"] == 6.0 and r["train_epochs"] == 10.0
    assert all(type(v) is float for v in r.values())
    # cross-entropy over nine classes is positive
    assert r["avg_loss"] > 0 and r["final_loss"] > 0


def test_counters_accumulate_over_runs():
    s = ImprintSystem(min_actions=3)
    for name in ("kill", "pause", "kill"):
        s.observe(act(name))
    s.record_correction(act("kill"), "spawn")
    first = s.train()
    second = s.train()
    assert first["samples"] == second["samples"] == 6.0
    assert first["total_samples"] == 4.0
    assert second["total_trained"] == 12.0
    assert second["train_epochs"] == 20.0
    st = s.status()
    assert st["train_epochs"] == 20 and st["total_trained"] == 12 and st["model_trained"] is True
    assert st["action_distribution"] == {**{n: 0 for n in NAMES}, "kill": 2, "pause": 1}
    assert st["actions_observed"] == 3


def contexts():
    # two clearly separated contexts, each with its own operator answer
    trend = act("kill", regime="trend", volatility=0.2, pnl=1.0, time_of_day=36000.0, day_of_week=1)
    mr = act("spawn", regime="mean_reversion", volatility=0.2, pnl=-1.0, time_of_day=36000.0, day_of_week=4,
             feed_snapshots={"btc": 1.0})
    return trend, mr


def test_training_learns_the_operator():
    s = ImprintSystem(min_actions=10)
    trend, mr = contexts()
    for _ in range(200):
        s.observe(trend)
        s.observe(mr)
    losses = [s.train() for _ in range(4)]
    # each run continues from the weights of the last one
    assert losses[-1]["avg_loss"] < losses[0]["avg_loss"]
    assert losses[-1]["final_loss"] < losses[0]["final_loss"]
    name, p = s.predict_action(trend)
    assert name == "kill" and 0.5 < p <= 1.0
    name, p = s.predict_action(mr)
    assert name == "spawn" and 0.5 < p <= 1.0


def test_corrections_steer_the_prediction():
    s = ImprintSystem()
    trend, _ = contexts()
    for _ in range(300):
        s.record_correction(trend, "evolve")  # whatever the action says, the operator wanted evolve
    s.train(force=True)
    s.train(force=True)
    assert s.predict_action(trend)[0] == "evolve"


def test_suggestion_format():
    s = ImprintSystem(min_actions=1)
    a = act("pause", regime="some regime")
    for _ in range(1000):
        s.observe(a)
    s.train()
    s.train()
    name, p = s.predict_action(a)
    assert name == "pause" and p >= 0.7
    sug = s.suggest(a)
    assert set(sug) == {"action", "confidence", "regime", "alt_1", "alt_2", "alt_3"}
    assert sug["action"] == "pause"
    assert sug["confidence"] == f"{p:.4f}"
    assert sug["regime"] == "some regime"
    alts = [sug[k].split(":") for k in ("alt_1", "alt_2", "alt_3")]
    assert [n for n, _ in alts][0] == "pause"
    assert len({n for n, _ in alts}) == 3 and all(n in NAMES for n, _ in alts)
    probs = [float(v) for _, v in alts]
    assert all(len(v.split(".")[1]) == 4 for _, v in alts)
    assert probs == sorted(probs, reverse=True)
    assert sum(probs) <= 1.0 + 3e-4
    assert math.isclose(probs[0], p, abs_tol=5e-5)


def test_low_confidence_gives_no_suggestion():
    s = ImprintSystem(min_actions=1)
    # nine equally frequent answers in one context: no action can reach 0.7
    a = act("spawn")
    for n in NAMES:
        for _ in range(5):
            s.observe(act(n))
    s.train()
    _, p = s.predict_action(a)
    assert p < 0.7
    assert s.suggest(a) is None


# ---------------------------------------------------------------- arguments and surface


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s.observe("kill"), TypeError, "argument 'action'"),
        (lambda s: s.observe(None), TypeError, "argument 'action'"),
        (lambda s: s.predict_action({"action_type": "kill"}), TypeError, "argument 'action'"),
        (lambda s: s.suggest(1), TypeError, "argument 'action'"),
        (lambda s: s.record_correction(act("kill"), 3), TypeError, "argument 'correct_action'"),
        (lambda s: s.record_correction("kill", "kill"), TypeError, "argument 'action'"),
        (lambda s: s.train(1), TypeError, "argument 'force'"),
    ],
)
def test_bad_arguments_change_nothing(call, exc, text):
    s = ImprintSystem(min_actions=0)
    before = s.status()
    with pytest.raises(exc, match=text):
        call(s)
    assert s.status() == before


@pytest.mark.parametrize(
    "kwargs, exc",
    [({"enabled": 1}, TypeError), ({"min_actions": -1}, OverflowError), ({"min_actions": 2.0}, TypeError)],
)
def test_constructor_arguments(kwargs, exc):
    with pytest.raises(exc):
        ImprintSystem(**kwargs)


def test_numpy_bool_is_accepted():
    np = pytest.importorskip("numpy")
    s = ImprintSystem(np.bool_(False))
    assert s.status()["enabled"] is False
    assert s.train(force=np.bool_(True))["reason"] == -1.0


def test_docstrings():
    assert ImprintSystem.__text_signature__ == "(enabled=True, min_actions=100)"
    assert "min_actions, default 100" in ImprintSystem.__doc__
    assert ImprintSystem.train.__text_signature__ == "($self, force=False)"
    assert ImprintSystem.train.__doc__ == (
        "Train the MLP on recorded actions. Returns training stats.\n"
        "If force=false, requires at least min_actions observations."
    )
    assert ImprintSystem.record_correction.__text_signature__ == "($self, action, correct_action)"
    assert ImprintSystem.suggest.__doc__.endswith(
        "Suggest an action if model confidence exceeds 0.7.\n"
        "Returns None if confidence is too low or model is untrained."
    )
