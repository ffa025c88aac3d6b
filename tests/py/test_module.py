import subprocess
import sys
import textwrap

import _vantrel


def run(code, env_extra=None):
    import os

    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env)


def test_docstring_and_namespace():
    assert _vantrel.__doc__.startswith("Vantrel \u2014 Prediction Market Trading SDK")
    assert isinstance(_vantrel.__all__, list)
    assert len(set(_vantrel.__all__)) == len(_vantrel.__all__)
    for name in _vantrel.__all__:
        obj = getattr(_vantrel, name)
        if isinstance(obj, type):
            assert obj.__module__ == "builtins"
        else:
            assert obj.__module__ == "_vantrel"
            assert obj.__self__ is _vantrel


def test_repeated_import_returns_same_module():
    r = run(
        """
        import sys, _vantrel
        first = _vantrel
        n = len(_vantrel.__all__)
        del sys.modules['_vantrel']
        import _vantrel as again
        assert again is first
        assert len(again.__all__) == n
        # State set by the user survives, and a reload registers nothing again.
        again.user_attr = 1
        import importlib
        assert importlib.reload(again) is first and first.user_attr == 1 and len(first.__all__) == n
        print('ok')
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_subinterpreter_import_fails():
    # An isolated interpreter is refused by CPython itself before the entry point
    # runs; a legacy one reaches the entry point, whose owner check refuses it.
    r = run(
        """
        import _vantrel
        import _interpreters
        for config in ("isolated", "legacy"):
            interp = _interpreters.create(config)
            try:
                res = _interpreters.run_string(interp, "import _vantrel")
                print(config, res.type.__name__, res.msg)
            finally:
                _interpreters.destroy(interp)
        """
    )
    assert r.returncode == 0, r.stderr
    lines = dict(line.split(" ", 1) for line in r.stdout.splitlines())
    assert lines["isolated"].startswith("ImportError ")
    assert lines["legacy"].startswith("ImportError ") and "sub-interpreters" in lines["legacy"]


def dunder(name):
    return name.startswith("__") and name.endswith("__")


def test_the_module_holds_its_names_and_dunders_only():
    # Test-only hooks live in _vantrel_testing, never in the shipped module: neither
    # when it is imported alone nor after the test module was loaded beside it.
    code = """
        import _vantrel as v
        print(sorted(set(dir(v)) - set(v.__all__)))
        import _vantrel_testing
        print(sorted(set(dir(v)) - set(v.__all__)))
        """
    r = run(code)
    assert r.returncode == 0, r.stderr
    alone, beside = (eval(line) for line in r.stdout.splitlines())
    assert alone == beside and "__doc__" in alone
    assert [n for n in alone if not dunder(n)] == []
    assert [n for n in set(dir(_vantrel)) - set(_vantrel.__all__) if not dunder(n)] == []


def test_the_module_installs_no_signal_handler():
    # The kernel's view of the process's caught and ignored signals, before the import and
    # after an engine has traded, logged and been released: the program's own handlers
    # (a SIGTERM handler that exits, Ctrl-C's) are the only ones.
    code = textwrap.dedent("""
        def dispositions():
            with open("/proc/self/status") as f:
                return {k: v.strip() for k, v in (line.split(":", 1) for line in f) if k in ("SigCgt", "SigIgn")}
        before = dispositions()
        import _vantrel as vt
        e = vt.Engine()
        e.submit_order(vt.OrderRequest("M", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5))
        e.tick("M", 0.4)
        del e
        print(before == dispositions(), before, dispositions())
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("True "), r.stdout
