"""Ctrl-C during long model, research and hive computations.

Each case runs in a child process that gets SIGINT from outside a moment after the call
starts, as a terminal's Ctrl-C reaches it (a thread of the child could not send it: the
call holds the interpreter lock). The call, which would run for a long time, must raise
KeyboardInterrupt soon after, and an object it works on must be left as it was."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = """
import json, os, signal, subprocess, time
import _vantrel as vt

# Ctrl-C's usual handler, also where this process was started with SIGINT ignored (as
# a background job of a script is).
signal.signal(signal.SIGINT, signal.default_int_handler)

{setup}

def state():
    return {state}

before = state()

ctrl_c = subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT {{}}".format(os.getpid())])
start = time.monotonic()
try:
    {call}
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
elapsed = time.monotonic() - start
ctrl_c.wait()
after = state()
{after}
print(json.dumps({{"outcome": outcome, "elapsed": elapsed, "same": repr(before) == repr(after)}}))
"""

SERIES = "x = [float((i * 7919) % 1009) / 1009.0 for i in range(1_000_000)]"

# (id, setup, call, state of the object the call works on, a use of it afterwards)
CASES = [
    ("frac_diff_expanding", SERIES, "vt.frac_diff_expanding(x, 0.4)", "None", ""),
    ("frac_diff_ffd", SERIES, "vt.frac_diff_ffd(x + x, 0.4, 1e-12)", "None", ""),
    ("jackknife_bias", SERIES, "vt.jackknife_bias(x, 'mean')", "None", ""),
    ("bootstrap_mean", SERIES, "vt.bootstrap_mean(x[:100_000], 1_000_000, 0.95, 1)", "None", ""),
    ("triple_barrier_labels",
     "p = [100.0 + (i % 50) * 0.01 for i in range(300_000)]",
     "vt.triple_barrier_labels(p, [float(i) for i in range(len(p))], list(range(len(p))), (0.0, 0.0), 0.0, 0, 20)",
     "None", ""),
    ("cross_correlation_lags", SERIES, "vt.cross_correlation_lags(x, x[::-1], 200_000)", "None", ""),
    ("granger_causality", SERIES, "vt.granger_causality(x[:200_000], x[1:200_001], 400)", "None", ""),
    ("monte_carlo",
     "ps = [vt.SimPosition(f'm{i}', 'yes', 1.0, 0.5, 0.5) for i in range(300)]\n"
     "corr = [[1.0 if i == j else 0.0 for j in range(300)] for i in range(300)]",
     "vt.monte_carlo(ps, 1_000_000, corr, 1)", "None", ""),
    ("non_dominated_sort",
     "objs = [[float(i), float(-i)] for i in range(60_000)]",  # no point dominates another
     "vt.non_dominated_sort(objs)", "None", ""),
    ("population_diversity",
     "pop = [[float((i * k) % 101) for k in range(10)] for i in range(60_000)]",
     "vt.population_diversity(pop)", "None", ""),
    ("best_copula",
     "u = [((i * 7919) % 1009 + 0.5) / 1010.0 for i in range(1_000_000)]\nv = u[::-1]",
     "vt.best_copula(u, v)", "None", ""),
    ("BocpdDetector.run_batch",
     SERIES + "\nd = vt.BocpdDetector()\nfor v in (0.1, 0.2, 5.0, 5.1):\n    d.update(v)",
     "d.run_batch(x[:300_000])",
     "(d.n_observations(), d.run_length_distribution(), d.change_probability())",
     "d.update(0.3)"),
    ("MarkovRegimeModel.fit",
     SERIES + "\nm = vt.MarkovRegimeModel(3)\nm.fit(x[:500], 20, 1e-6)",
     "m.fit(x + x, 500, -1.0)",
     "(m.is_trained(), m.transition_matrix(), m.emission_params(), m.filtered_probs())",
     "m.filter_step(0.5)"),
    ("ImprintSystem.train",
     "s = vt.ImprintSystem(True, 1)\n"
     "acts = [vt.ImprintAction(float(i), ['spawn', 'kill', 'pause'][i % 3], {}, {'f': float(i % 13)},\n"
     "                         float(i % 5), 'r', 0.1, 0.5, i % 7) for i in range(50_000)]\n"
     "for a in acts[:300]:\n    s.observe(a)\n"
     "s.train(True)\n"  # a trained network, which the interrupted run must keep
     "for a in acts[300:]:\n    s.observe(a)\n"
     "for a in acts[:10_000]:\n    s.record_correction(a, 'evolve')",
     "s.train(True)",
     "(s.status(), s.predict_action(acts[1]))",
     "s.predict_action(acts[2])"),
    ("CriticalityMonitor.compute_report",
     "mon = vt.CriticalityMonitor()\nmon.avalanche_check(0.5)\n"
     "prices = {f'm{k}': [1.0 + ((i * (k + 3)) % 17) * 0.01 for i in range(300)] for k in range(2000)}",
     "mon.compute_report(prices, {}, {})",
     "mon.reserve_remaining()",
     "mon.compute_report({'a': [1.0, 1.1, 1.05]}, {}, {})"),
    ("CausalEngine.build_causal_graph",
     "ce = vt.CausalEngine()\n"
     "for k in range(300):\n    for i in range(500):\n"
     "        ce.update_price(f'm{k}', 1.0 + ((i * (k + 3)) % 17) * 0.01)",
     "ce.build_causal_graph()",
     "ce.status()",
     "ce.update_price('m0', 1.5)"),
]


@pytest.mark.parametrize("setup,call,state,after", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_ctrl_c_ends_a_long_call_and_leaves_its_object(setup, call, state, after):
    code = CHILD.format(setup=setup, call=call, state=state, after=after)
    env = {k: v for k, v in os.environ.items() if k != "VANTREL_LOG"}
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    res = json.loads(r.stdout.strip().splitlines()[-1])
    assert res["outcome"] == "KeyboardInterrupt"
    # Uninterrupted, each of these calls runs for many seconds (most for minutes); the
    # signal comes at 0.3 s and is seen within a slice (0.1 s).
    assert res["elapsed"] < 3.0
    assert res["same"]
