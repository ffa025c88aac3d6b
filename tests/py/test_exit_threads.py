"""Interpreter exit and the threads inside the module's calls.

When the interpreter finalizes, and the process then tears the library's statics and the
crypto library down, no thread but the exit's may be running the library's code: a
thread still in a venue call when exit begins is waited for (up to the exit's bound, past
which the exit says so), and a call another thread begins once exit has begun raises at
once. Each case runs in a child whose atexit step, registered before the module is
imported, runs after the module's exit shutdown and prints FINALIZING."""
import subprocess
import sys
import textwrap

import pytest

from exchanges.broker_kit import log_lines

PRELUDE = """\
import atexit, threading, time

def at_exit():  # a case may define its own
    pass

def finalizing():
    at_exit()
    print("FINALIZING", flush=True)

atexit.register(finalizing)  # registered before the module is imported: runs after its exit shutdown
import _vantrel as vt
import _vantrel_testing as vth
e = vt.Engine()
"""

# The exit's wait, in all, for the threads still in the core (py/engine/engine_exit.cpp).
SETTLE_SECS = 3.0


def run_child(code, run_logged):
    r = run_logged(PRELUDE + textwrap.dedent(code), log="error", timeout=60)
    assert r.returncode == 0, r.stderr
    return r


def said(out):
    return [line for line in out.splitlines() if " _vantrel::" not in line]


@pytest.mark.parametrize("seconds", [0.5, 2.0])
def test_a_venue_call_still_working_at_exit_ends_before_the_interpreter_finalizes(run_logged, seconds):
    r = run_child(f"""
        threading.Thread(target=vth.venue_call_past_exit, args=({seconds},), daemon=True).start()
        time.sleep(0.2)
        print("EXITING", flush=True)
        """, run_logged)
    assert said(r.stdout) == ["EXITING", "venue call over", "FINALIZING"]
    assert log_lines(r.stdout, "_vantrel::engine") == []


def test_the_exit_goes_on_past_its_bound_and_says_so(run_logged):
    r = run_child(f"""
        threading.Thread(target=vth.venue_call_past_exit, args=({SETTLE_SECS + 2.0},), daemon=True).start()
        time.sleep(0.2)
        print("EXITING", flush=True)
        """, run_logged)
    assert said(r.stdout) == ["EXITING", "FINALIZING"]
    assert log_lines(r.stdout, "_vantrel::engine") == [
        f"interpreter exit goes on while threads are still inside engine calls threads=1 "
        f"waited_ms={int(SETTLE_SECS * 1000)}"]


def test_a_call_begun_once_exit_has_begun_raises_on_other_threads_only(run_logged):
    r = run_child("""
        begun = threading.Event()
        CALLS = [e.status, e.open_orders, lambda: vt.OrderRequest("m", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5)]

        def late():
            begun.wait()
            for call in CALLS:
                try:
                    call()
                    print("CALLED", flush=True)
                except RuntimeError as x:
                    print("REFUSED", x, flush=True)

        def at_exit():  # on the exit's thread, after the module's exit shutdown
            begun.set()
            time.sleep(0.5)  # the other thread runs meanwhile
            for call in CALLS:
                call()
            print("EXIT THREAD CALLED", flush=True)

        threading.Thread(target=late, daemon=True).start()
        """, run_logged)
    assert said(r.stdout) == ["REFUSED interrupted: the interpreter is exiting"] * 3 + ["EXIT THREAD CALLED",
                                                                                      "FINALIZING"]
