import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from _vantrel import Incident, KillChain, Severity

SEVERE = [Severity.Sev1Critical, Severity.Sev2High]
MILD = [Severity.Sev3Medium, Severity.Sev4Low]
PHASES = ["on_contain", "on_preserve", "on_diagnose", "on_remediate", "on_learn"]


@pytest.fixture
def chain():
    return KillChain()


def recorder(chain):
    """Registers a recorder on every phase; returns the list of (phase, state, resolved_at, id)."""
    seen = []
    for phase in PHASES:
        getattr(chain, phase)(
            lambda inc, phase=phase: seen.append((phase, inc.state, inc.resolved_at, inc.incident_id)))
    return seen


@pytest.mark.parametrize("severity", SEVERE + MILD)
def test_trigger_runs_the_phases_in_order(chain, severity):
    seen = recorder(chain)
    before = time.time()
    inc = chain.trigger(severity, "drawdown breach", ["hv-1", "hv-2"], -125.5)
    after = time.time()
    expected = [("on_contain", "contained"), ("on_preserve", "preserved"), ("on_diagnose", "diagnosed")]
    if severity in SEVERE:
        expected.append(("on_remediate", "remediated"))
    expected.append(("on_learn", "resolved"))
    assert [(p, s) for p, s, _, _ in seen] == expected
    assert all(r is None for p, _, r, _ in seen if p != "on_learn")
    assert seen[-1][2] == inc.resolved_at
    assert {i for *_, i in seen} == {inc.incident_id}
    assert re.fullmatch(r"[0-9a-f]{12}", inc.incident_id)
    assert inc.state == "resolved" and inc.severity == severity and inc.root_cause is None
    assert (inc.trigger, inc.affected_agents, inc.pnl_impact) == ("drawdown breach", ["hv-1", "hv-2"], -125.5)
    assert before - 1e-3 <= inc.created_at <= inc.resolved_at <= after + 1e-3


def test_trigger_without_callbacks_resolves(chain):
    inc = chain.trigger(Severity.Sev1Critical, "", [], 0.0)
    assert inc.state == "resolved" and inc.resolved_at is not None
    assert chain.status() == {"active_count": 0, "resolved_count": 1, "blacklisted_count": 0,
                              "callbacks_registered": 0}


def test_each_callback_gets_its_own_copy(chain):
    seen = []

    def vandal(inc):
        inc.state = "tampered"
        inc.trigger = "changed"
        inc.affected_agents = []
        inc.root_cause = "me"

    chain.on_contain(vandal)
    chain.on_preserve(lambda inc: seen.append((inc.state, inc.trigger, inc.affected_agents, inc.root_cause)))
    inc = chain.trigger(Severity.Sev3Medium, "t", ["a"], 1.0)
    assert seen == [("preserved", "t", ["a"], None)]
    assert (inc.trigger, inc.affected_agents, inc.root_cause) == ("t", ["a"], None)
    inc.state = "reopened"
    assert chain.incident_history(1)[0].state == "resolved"


def test_registration_replaces_and_counts(chain):
    calls = []
    chain.on_contain(lambda inc: calls.append("first"))
    chain.on_contain(lambda inc: calls.append("second"))
    assert chain.status()["callbacks_registered"] == 1
    for phase in PHASES:
        getattr(chain, phase)(None)
        getattr(chain, phase)(0)
    assert chain.status()["callbacks_registered"] == 5
    chain.on_contain(lambda inc: calls.append("third"))
    chain.trigger(Severity.Sev4Low, "x", [], 0.0)
    assert calls == ["third"]


def test_a_failing_callback_does_not_stop_the_chain(chain):
    seen = recorder(chain)
    chain.on_preserve(lambda inc: 1 / 0)
    chain.on_diagnose(None)
    inc = chain.trigger(Severity.Sev2High, "x", [], 0.0)
    assert [p for p, *_ in seen] == ["on_contain", "on_remediate", "on_learn"]
    assert inc.state == "resolved"


def test_registrations_made_during_a_trigger_apply_from_the_next_one(chain):
    calls = []
    chain.on_contain(lambda inc: chain.on_learn(lambda i: calls.append(i.trigger)))
    chain.trigger(Severity.Sev4Low, "first", [], 0.0)
    assert calls == []
    chain.trigger(Severity.Sev4Low, "second", [], 0.0)
    assert calls == ["second"]


def test_a_callback_may_replace_itself_while_running(chain):
    calls = []

    def once(inc):
        # Dropping the slot's reference must not free the running callback.
        chain.on_contain(lambda i: calls.append("replacement"))
        calls.append(("once", inc.trigger))

    chain.on_contain(once)
    del once
    chain.trigger(Severity.Sev4Low, "a", [], 0.0)
    chain.trigger(Severity.Sev4Low, "b", [], 0.0)
    assert calls == [("once", "a"), "replacement"]


def test_reentrant_trigger_and_the_active_incidents(chain):
    views = []

    def contain(inc):
        views.append((inc.trigger, sorted((a.trigger, a.state) for a in chain.active_incidents()),
                      chain.status()["active_count"]))
        if inc.trigger == "outer":
            chain.trigger(Severity.Sev3Medium, "inner", [], 0.0)

    chain.on_contain(contain)
    outer = chain.trigger(Severity.Sev1Critical, "outer", [], 0.0)
    assert views == [
        ("outer", [("outer", "contained")], 1),
        ("inner", [("inner", "contained"), ("outer", "contained")], 2),
    ]
    assert [i.trigger for i in chain.incident_history(10)] == ["outer", "inner"]
    assert chain.incident_history(1)[0].incident_id == outer.incident_id
    assert chain.active_incidents() == [] and chain.status()["active_count"] == 0


def test_a_callback_that_releases_the_interpreter_lock_does_not_block_the_chain(chain):
    started, release = threading.Event(), threading.Event()

    def contain(inc):
        if inc.trigger == "slow":
            started.set()
            assert release.wait(10)

    chain.on_contain(contain)
    worker = threading.Thread(target=chain.trigger, args=(Severity.Sev2High, "slow", [], 0.0))
    worker.start()
    assert started.wait(10)
    assert [a.trigger for a in chain.active_incidents()] == ["slow"]
    chain.trigger(Severity.Sev2High, "fast", [], 0.0)
    release.set()
    worker.join(10)
    # Appended in the order the triggers finished.
    assert [i.trigger for i in chain.incident_history(5)] == ["slow", "fast"]


def test_history_is_bounded_at_500_newest_first(chain):
    incidents = [chain.trigger(Severity.Sev4Low, str(n), [], 0.0) for n in range(501)]
    assert chain.status()["resolved_count"] == 500
    hist = chain.incident_history(1000)
    assert [i.trigger for i in hist] == [str(n) for n in range(500, 0, -1)]
    assert hist[0].incident_id == incidents[-1].incident_id
    assert [i.trigger for i in chain.incident_history(3)] == ["500", "499", "498"]
    assert chain.incident_history(0) == []


def test_critical_count(chain):
    assert chain.critical_count(90) == 0
    chain.trigger(Severity.Sev2High, "a", [], 0.0)
    assert chain.critical_count(90) == 1
    chain.trigger(Severity.Sev3Medium, "b", [], 0.0)
    chain.trigger(Severity.Sev4Low, "c", [], 0.0)
    assert chain.critical_count(90) == 1
    chain.trigger(Severity.Sev1Critical, "d", [], 0.0)
    assert chain.critical_count(1) == 2 and chain.critical_count(4294967295) == 2
    assert chain.critical_count(0) == 0
    with pytest.raises(OverflowError):
        chain.critical_count(-1)
    with pytest.raises(OverflowError):
        chain.critical_count(2**32)


def test_blacklist(chain):
    chain.blacklist_genome("abc123")
    chain.blacklist_genome("abc123")
    assert chain.is_blacklisted("abc123") and not chain.is_blacklisted("ABC123")
    assert not chain.is_blacklisted("")
    assert chain.status()["blacklisted_count"] == 1


@pytest.mark.parametrize(
    "args, message",
    [
        ((3, "t", [], 0.0), "argument 'severity': 'int' object cannot be converted to 'Severity'"),
        ((None, "t", [], 0.0), "argument 'severity': 'NoneType' object cannot be converted to 'Severity'"),
        ((Severity.Sev1Critical, 1, [], 0.0), "argument 'trigger': 'int' object cannot be converted to 'PyString'"),
        ((Severity.Sev1Critical, "t", "hv-1", 0.0), "argument 'affected_agents': a str cannot be taken as a list"),
        ((Severity.Sev1Critical, "t", ["a", 2], 0.0),
         "argument 'affected_agents': 'int' object cannot be converted to 'PyString'"),
        ((Severity.Sev1Critical, "t", [], "0"), "argument 'pnl_impact': must be real number, not str"),
    ],
)
def test_bad_trigger_arguments_record_nothing(chain, args, message):
    calls = recorder(chain)
    with pytest.raises(TypeError) as err:
        chain.trigger(*args)
    assert str(err.value) == message
    assert calls == [] and chain.incident_history(10) == []


def test_negative_history_limit_and_missing_arguments(chain):
    with pytest.raises(OverflowError):
        chain.incident_history(-1)
    with pytest.raises(TypeError):
        chain.trigger(Severity.Sev1Critical, "t", [])


def test_class_surface():
    assert KillChain.__text_signature__ == "()"
    assert KillChain.trigger.__text_signature__ == "($self, severity, trigger, affected_agents, pnl_impact)"
    assert KillChain.on_remediate.__text_signature__ == "($self, callback)"
    assert KillChain.incident_history.__doc__ == (
        "Recent incident history (most recent first), limited to `limit` entries.")
    assert KillChain.__doc__.startswith("Six-phase automated incident response pipeline.\n\n"
                                        "Detect -> Contain -> Preserve -> Diagnose -> Remediate -> Learn.\n")
    assert isinstance(KillChain().trigger(Severity.Sev4Low, "", [], 0.0), Incident)


# --- warnings, checked in a child process (the test session filters warnings out)

SCRIPT_HEAD = """
from _vantrel import KillChain, Severity
k = KillChain()
"""


def warnings_of(body):
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update({"NO_COLOR": "1", "VANTREL_LOG": "warn"})
    code = textwrap.dedent(SCRIPT_HEAD) + textwrap.dedent(body)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    out = []
    for line in r.stdout.splitlines():
        m = re.fullmatch(r"\S+Z  WARN _vantrel::hive::kill_chain: (.*)", line)
        assert m, line
        out.append(m.group(1))
    return out


def test_callback_failures_are_logged_as_warnings():
    lines = warnings_of("""
        class Outer:
            class Boom(Exception):
                pass

        class BadStr(Exception):
            def __str__(self):
                raise RuntimeError("nope")

        def outer(inc):
            raise Outer.Boom("deep")

        def bad(inc):
            raise BadStr()

        def contain(inc):
            raise ValueError("bad state " + inc.state)

        k.on_contain(contain)
        k.on_preserve(None)
        k.on_diagnose(outer)
        k.on_remediate(bad)
        k.on_learn(lambda inc: None)
        k.trigger(Severity.Sev1Critical, "x", [], 0.0)
        k.on_remediate(5)
        k.trigger(Severity.Sev4Low, "y", [], 0.0)
        k.trigger(Severity.Sev2High, "z", [], 0.0)
        """)
    assert lines == [
        "KillChain callback error: ValueError: bad state contained",
        "KillChain callback error: TypeError: 'NoneType' object is not callable",
        "KillChain callback error: Outer.Boom: deep",
        "KillChain callback error: BadStr: <exception str() failed>",
        # Sev4Low: no remediate phase, so no warning for the int.
        "KillChain callback error: ValueError: bad state contained",
        "KillChain callback error: TypeError: 'NoneType' object is not callable",
        "KillChain callback error: Outer.Boom: deep",
        "KillChain callback error: ValueError: bad state contained",
        "KillChain callback error: TypeError: 'NoneType' object is not callable",
        "KillChain callback error: Outer.Boom: deep",
        "KillChain callback error: TypeError: 'int' object is not callable",
    ]


def test_nothing_is_logged_without_failures():
    assert warnings_of("""
        k.trigger(Severity.Sev1Critical, "x", [], 0.0)
        k.on_contain(lambda inc: 42)
        k.trigger(Severity.Sev1Critical, "x", [], 0.0)
        """) == []
