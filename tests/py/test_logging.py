import os
import pty
import re
import subprocess
import sys
import textwrap

import pytest

# A tiny driver: importing the module installs logging; the engine's own records
# are not needed to exercise the filter, so the test emits through the test module's
# hook, whose records go through the logger that importing _vantrel set up.
EMIT = """
import _vantrel
import _vantrel_testing as vth
vth.log_probe()
"""

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN _vantrel::probe: warn record k=\"v\"$")


def run(env_extra, code=EMIT):
    env = {k.encode(): v.encode() for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update({k.encode(): v if isinstance(v, bytes) else v.encode() for k, v in env_extra.items()})
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env)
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
        # Not UTF-8: the whole value is unusable and "warn" applies.
        (b"debug\xff", {("WARN", "_vantrel::probe"), ("ERROR", "_vantrel::probe"), ("WARN", "_vantrel::other")}),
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


def run_to(where, env_extra, tmp_path):
    """The lines EMIT logs with its standard output on a pipe, a file or a terminal (the
    child end of a pseudo-terminal, read through its other end)."""
    if where == "pipe":
        return run(env_extra)
    env = {k.encode(): v.encode() for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update({k.encode(): v if isinstance(v, bytes) else v.encode() for k, v in env_extra.items()})
    argv = [sys.executable, "-c", textwrap.dedent(EMIT)]
    if where == "file":
        path = tmp_path / "log.txt"
        with open(path, "wb") as out:
            r = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE, env=env)
        assert r.returncode == 0, r.stderr
        return path.read_text().splitlines()
    main, child = pty.openpty()
    try:
        proc = subprocess.Popen(argv, stdout=child, stderr=subprocess.PIPE, env=env)
        os.close(child)
        child = -1
        data = b""
        while True:
            try:
                chunk = os.read(main, 65536)
            except OSError:  # EIO: the child's end is closed
                break
            if not chunk:
                break
            data += chunk
        assert proc.wait(60) == 0, proc.stderr.read()
    finally:
        os.close(main)
        if child >= 0:
            os.close(child)
    # The terminal writes each line break as CR LF.
    return data.decode().replace("\r\n", "\n").splitlines()


# Colour codes only where standard output is a terminal and NO_COLOR is unset or empty:
# any other value turns them off, whatever its bytes; a file or a pipe never gets them.
@pytest.mark.parametrize("where, no_color, coloured", [
    ("terminal", None, True),
    ("terminal", "", True),
    ("terminal", "1", False),
    ("terminal", "false", False),
    ("terminal", b"\xff", False),
    ("pipe", None, False),
    ("pipe", "", False),
    ("file", None, False),
    ("file", "", False),
])
def test_colour_only_on_a_terminal_without_no_color(tmp_path, where, no_color, coloured):
    lines = run_to(where, {} if no_color is None else {"NO_COLOR": no_color}, tmp_path)
    warn = [l for l in lines if "_vantrel::probe" in l and "WARN" in l]
    err = [l for l in lines if "_vantrel::probe" in l and "ERROR" in l]
    assert len(warn) == 1 and len(err) == 1, lines
    if coloured:
        assert "\x1b[33m WARN\x1b[0m" in warn[0]
        assert "\x1b[2m_vantrel::probe:\x1b[0m" in warn[0]
        assert "\x1b[3mk\x1b[0m\x1b[2m=\x1b[0m" in warn[0]
    else:
        # Plain key=value: a search for "k=" finds the field (as docs/recovery.md searches
        # a redirected log for "wait_secs=").
        assert LINE.match(warn[0]), warn
        assert "\x1b" not in "".join(lines)
    # A control character in the message is written escaped, never raw, either way.
    assert "bell\\x07" in err[0]


def test_environment_is_read_once_at_import():
    lines = run({"NO_COLOR": "1"}, """
        import os, _vantrel
        os.environ["VANTREL_LOG"] = "trace"
        os.environ.pop("NO_COLOR")
        import _vantrel_testing as vth
        vth.log_probe()
        """)
    assert set(levels(lines)) == {("WARN", "_vantrel::probe"), ("ERROR", "_vantrel::probe"),
                                  ("WARN", "_vantrel::other")}
    assert "\x1b" not in "".join(lines)
