import os
import re
import subprocess
import sys
import textwrap

import pytest

# A tiny driver: importing the module installs logging; the engine's own records
# are not needed to exercise the filter, so the test emits through a private hook.
EMIT = """
import _vantrel
_vantrel._log_probe()
"""

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN _vantrel::probe: warn record k=\"v\"$")


def run(env_extra):
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(env_extra)
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(EMIT)], capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def levels(lines):
    out = []
    for line in lines:
        m = re.search(r"(TRACE|DEBUG|INFO|WARN|ERROR) (\S+): ", line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, {("WARN", "_vantrel::probe"), ("ERROR", "_vantrel::probe"), ("WARN", "_vantrel::other")}),
        ("", set()),
        ("debug , info", {("INFO", "_vantrel::probe"), ("WARN", "_vantrel::probe"), ("ERROR", "_vantrel::probe"),
                          ("INFO", "_vantrel::other"), ("WARN", "_vantrel::other")}),
        ("WARN", {("WARN", "_vantrel::probe"), ("ERROR", "_vantrel::probe"), ("WARN", "_vantrel::other")}),
        ("2", {("WARN", "_vantrel::probe"), ("ERROR", "_vantrel::probe"), ("WARN", "_vantrel::other")}),
        ("dbug", set()),
        ("_vantrel::probe=debug", {("DEBUG", "_vantrel::probe"), ("INFO", "_vantrel::probe"),
                                   ("WARN", "_vantrel::probe"), ("ERROR", "_vantrel::probe")}),
        ("_vantrel::probe=verbose,debug", {("WARN", "_vantrel::probe"), ("ERROR", "_vantrel::probe"),
                                           ("WARN", "_vantrel::other")}),
        ("_vantrel::pro=off,_vantrel=info", {("INFO", "_vantrel::other"), ("WARN", "_vantrel::other")}),
        ("warn,_vantrel::probe=error", {("ERROR", "_vantrel::probe"), ("WARN", "_vantrel::other")}),
    ],
)
def test_filter_directives(value, expected):
    env = {"NO_COLOR": "1"}
    if value is not None:
        env["VANTREL_LOG"] = value
    assert set(levels(run(env))) == expected


def test_line_format_without_colour():
    lines = run({"NO_COLOR": "1"})
    warn = [l for l in lines if "_vantrel::probe" in l and "WARN" in l]
    assert len(warn) == 1 and LINE.match(warn[0]), warn
    assert "\x1b" not in "".join(lines)


def test_colour_codes_and_escaping():
    lines = run({"NO_COLOR": ""})
    warn = [l for l in lines if "_vantrel::probe" in l and "WARN" in l][0]
    assert "\x1b[33m WARN\x1b[0m" in warn
    assert "\x1b[2m_vantrel::probe:\x1b[0m" in warn
    assert "\x1b[3mk\x1b[0m\x1b[2m=\x1b[0m" in warn
    err = [l for l in lines if "ERROR" in l and "_vantrel::probe" in l][0]
    # A control character in the message is written escaped, never raw.
    assert "bell\\x07" in err
