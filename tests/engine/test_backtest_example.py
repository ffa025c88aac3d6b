"""examples/backtest.py: a market maker on the order-book simulator under the risk settings
the README gives for simulations, and what the live-trading defaults refuse of the same loop."""
import re

from exchanges.example_kit import run_example


def test_the_backtest_runs_unrefused_and_the_defaults_refuse_the_same_loop():
    r = run_example("backtest.py", {"VANTREL_LOG": "error"}, args=("400",))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    fills, refused = map(int, re.fullmatch(r"400 steps on book_sim: (\d+) fills, (\d+) orders refused", lines[0]).groups())
    assert fills > 0 and refused == 0
    assert re.fullmatch(r"realized -?\d+\.\d\d, unrealized -?\d+\.\d\d", lines[-3])
    dup = re.fullmatch(r"under the default RiskConfig: (\d+) orders refused "
                       r"\(duplicate order detected within dedup window from step (\d+)\)", lines[-2])
    assert dup and int(dup[1]) > 0
    # Two orders a step at most: the burst of 300 lasts at least 150 steps, whatever the clock.
    rate = re.fullmatch(r"under the defaults with dedup_window_ms=0: (\d+) orders refused "
                        r"\(rate limit exceeded from step (\d+)\)", lines[-1])
    assert rate and int(rate[1]) > 0 and int(rate[2]) >= 150
