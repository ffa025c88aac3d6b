"""scripts/dev.sh and scripts/netns.sh take their Python from VANTREL_PY or from their
own checkout's .venv, and from nowhere else: a checkout without either is told so.
scripts/setup.sh installs and builds what running the module needs, and with --tests
(scripts/test.sh) what the tests need too, each once; it waits a bounded time for another
package manager's lock, and past it says why it stops. scripts/test.sh runs the tests its
arguments name (a Python file runs without the C++ tests), every test when they name none."""
import os
import pathlib
import shutil
import subprocess
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture
def bare_checkout(tmp_path):
    """A checkout holding only the scripts: no .venv, no build."""
    (tmp_path / "scripts").mkdir()
    for name in ("dev.sh", "netns.sh", "python.sh"):
        shutil.copy(ROOT / "scripts" / name, tmp_path / "scripts" / name)
    return tmp_path


def run(script, checkout, py):
    env = {k: v for k, v in os.environ.items() if k != "VANTREL_PY"}
    if py is not None:
        env["VANTREL_PY"] = py
    args = ["tests", "-q"] if script == "dev.sh" else ["true"]
    return subprocess.run(["bash", str(checkout / "scripts" / script), *args], capture_output=True, text=True,
                          env=env, timeout=60)


@pytest.mark.parametrize("script, prefix", [("dev.sh", "dev"), ("netns.sh", "netns")])
def test_without_a_venv_or_vantrel_py_the_script_says_what_is_missing(bare_checkout, script, prefix):
    r = run(script, bare_checkout, None)
    assert r.returncode == 2
    assert r.stderr.strip() == (f"{prefix}: no Python: {bare_checkout}/.venv is missing "
                                "(make it with scripts/setup.sh) and VANTREL_PY is not set")
    assert not (bare_checkout / "build").exists()


@pytest.mark.parametrize("script, prefix", [("dev.sh", "dev"), ("netns.sh", "netns")])
def test_a_vantrel_py_that_is_not_a_python_is_refused(bare_checkout, script, prefix):
    missing = str(bare_checkout / "no-such-python")
    r = run(script, bare_checkout, missing)
    assert r.returncode == 2
    assert r.stderr.strip() == f"{prefix}: VANTREL_PY={missing} is not an executable Python"


# ---------------------------------------------------------------------------
# scripts/setup.sh: the module alone, or with --tests what the tests need too

STUB_PYTHON = """#!/usr/bin/env bash
# A .venv python that runs -c snippets with the real one and records everything else.
if [ "$1" = "-c" ]; then exec {real} "$@"; fi
echo "python $*" >> {log}
"""
STUB_TOOL = """#!/usr/bin/env bash
echo "$(basename "$0") $*" >> {log}
"""
# Says every package is installed but those named in $MISSING.
STUB_DPKG_QUERY = """#!/usr/bin/env bash
for m in $MISSING; do [ "$m" = "${@: -1}" ] && exit 1; done
printf 'install ok installed'
"""


# apt-get, as another package manager's lock makes it fail while the file $APT_LOCK_HELD
# exists, or as it fails for any other reason with $APT_FAILS as its error.
STUB_APT_GET = """#!/usr/bin/env bash
if [ -n "$APT_LOCK_HELD" ] && [ -e "$APT_LOCK_HELD" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
  echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  exit 100
fi
if [ -n "$APT_FAILS" ]; then echo "$APT_FAILS" >&2; exit 100; fi
echo "$(basename "$0") $*" >> {log}
"""


def make_setup_checkout(tmp_path):
    """A checkout holding setup.sh and pyproject.toml, a .venv whose python records its pip
    calls, and stubs for apt-get, sudo and dpkg-query; returns (checkout, the environment
    that puts the stubs first on PATH, the log of the calls)."""
    checkout, stubs, log = tmp_path / "checkout", tmp_path / "stubs", tmp_path / "calls.log"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "setup.sh", checkout / "scripts" / "setup.sh")
    shutil.copy(ROOT / "pyproject.toml", checkout / "pyproject.toml")
    (checkout / ".venv" / "bin").mkdir(parents=True)
    stubs.mkdir()
    for path, text in [(checkout / ".venv" / "bin" / "python", STUB_PYTHON), (stubs / "apt-get", STUB_APT_GET),
                       (stubs / "sudo", STUB_TOOL), (stubs / "dpkg-query", STUB_DPKG_QUERY)]:
        path.write_text(text.replace("{real}", sys.executable).replace("{log}", str(log)))
        path.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("APT_", "VANTREL_APT_"))}
    env["PATH"] = f"{stubs}{os.pathsep}{os.environ['PATH']}"
    log.write_text("")
    return checkout, env, log


@pytest.fixture
def setup_checkout(tmp_path):
    """make_setup_checkout's checkout, and run(*args, missing=""): setup.sh with those
    arguments, dpkg-query saying the packages of `missing` are not installed; returns the
    calls it made."""
    checkout, env, log = make_setup_checkout(tmp_path)

    def run(*args, missing=""):
        log.write_text("")
        r = subprocess.run(["bash", str(checkout / "scripts" / "setup.sh"), *args], capture_output=True, text=True,
                           env=dict(env, MISSING=missing), timeout=60)
        assert r.returncode == 0, r.stderr
        return log.read_text().splitlines()

    return checkout, run


def pip_installs(calls):
    return [c.split(" install ", 1)[1] for c in calls if c.startswith("python -m pip install")]


def test_setup_builds_the_module_alone_and_with_tests_adds_what_the_tests_need(setup_checkout):
    checkout, run = setup_checkout
    test_extra = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]["test"]

    first = pip_installs(run())
    assert first == ["-q --upgrade pip", '-q scikit-build-core>=0.10 ninja cmake',
                     "-q --no-build-isolation --no-deps -C cmake.define.VANTREL_BUILD_TESTS=OFF "
                     "-C build.verbose=false ."]
    # Again: only the (incremental) build; the build dependencies are there.
    assert pip_installs(run()) == first[-1:]

    with_tests = pip_installs(run("--tests"))
    assert with_tests == ["-q " + " ".join(test_extra),
                          "-q --no-build-isolation --no-deps -C cmake.define.VANTREL_BUILD_TESTS=ON "
                          "-C build.verbose=false ."]
    assert pip_installs(run("--tests")) == with_tests[-1:]

    # A build that has the tests keeps them when set up without --tests (scripts/demo.sh).
    cache = checkout / "build" / "cp313-cp313-linux_x86_64" / "CMakeCache.txt"
    cache.parent.mkdir(parents=True)
    cache.write_text("VANTREL_BUILD_TESTS:BOOL=ON\n")
    assert pip_installs(run()) == with_tests[-1:]


def test_setup_installs_the_test_packages_only_for_the_tests(setup_checkout):
    _, run = setup_checkout
    missing = "libgtest-dev iproute2 libfmt-dev"
    apt = [c for c in run(missing=missing) if "apt-get install" in c]
    assert apt and all(c.endswith(" libfmt-dev") for c in apt)
    apt = [c for c in run("--tests", missing=missing) if "apt-get install" in c]
    assert apt and all(c.endswith(" libfmt-dev libgtest-dev iproute2") for c in apt)


def test_setup_refuses_an_unknown_argument(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "setup.sh", tmp_path / "scripts" / "setup.sh")
    r = subprocess.run(["bash", str(tmp_path / "scripts" / "setup.sh"), "--test"], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 2
    assert r.stderr.strip() == "setup: unknown argument: --test (the only one is --tests)"


# ---------------------------------------------------------------------------
# scripts/setup.sh and another package manager's lock

WAITING = "setup: waiting for the package manager's lock (held by process 4242 (unattended-upgr)), up to 120 s"


@pytest.mark.parametrize("wait", ["abc", "2m", "1.5", "-5", " ", "120 ", "9" * 30])
def test_setup_refuses_a_lock_wait_that_is_not_whole_seconds_before_anything_else(tmp_path, wait):
    """A lock wait it cannot count with would wait for ever: it is refused at once, naming the
    variable, before any package is installed or anything built."""
    checkout, env, log = make_setup_checkout(tmp_path)
    env.update(MISSING="libfmt-dev", VANTREL_APT_LOCK_WAIT=wait)
    r = subprocess.run(["bash", str(checkout / "scripts" / "setup.sh")], capture_output=True, text=True, env=env,
                       timeout=60)
    assert r.returncode == 2
    assert r.stderr.strip() == (f"setup: VANTREL_APT_LOCK_WAIT must be a whole number of seconds (such as 120), "
                                f"not '{wait}'")
    assert r.stdout == "" and log.read_text() == ""


def test_setup_waits_for_the_package_managers_lock_and_goes_on_once_it_is_free(tmp_path):
    checkout, env, log = make_setup_checkout(tmp_path)
    held = tmp_path / "lock-held"
    held.write_text("")
    proc = subprocess.Popen(["bash", str(checkout / "scripts" / "setup.sh")], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(env, MISSING="libfmt-dev", APT_LOCK_HELD=str(held)))
    try:
        first = proc.stdout.readline()
        assert first == "setup: installing libfmt-dev\n"
        said = proc.stdout.readline()
        assert said == WAITING + "\n", said + proc.stderr.read()
        held.unlink()  # the other installation ends
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert WAITING not in out  # said once
    calls = log.read_text().splitlines()
    assert calls[:2] == ["apt-get update -qq", "apt-get install -y -qq libfmt-dev"]
    assert pip_installs(calls)  # the set-up went on to the build


@pytest.mark.parametrize("lock, wait, said", [
    # Still held when the wait is over: the cause and what to do.
    (True, "0", ["setup: the package manager is still busy after 0 s: its lock is held by process 4242 "
                 "(unattended-upgr).",
                 "setup: another installation or an automatic upgrade is running; let it finish (or end it), then "
                 "run scripts/setup.sh again (VANTREL_APT_LOCK_WAIT=SECS waits longer)."]),
    # Any other failure is not waited on: apt-get's own error, at once.
    (False, "120", ["E: Unable to locate package libfmt-dev", "setup: apt-get update -qq failed"]),
])
def test_setup_ends_with_the_cause_when_the_package_manager_fails(tmp_path, lock, wait, said):
    checkout, env, log = make_setup_checkout(tmp_path)
    held = tmp_path / "lock-held"
    held.write_text("")
    env.update(MISSING="libfmt-dev", VANTREL_APT_LOCK_WAIT=wait)
    if lock:
        env["APT_LOCK_HELD"] = str(held)
    else:
        env["APT_FAILS"] = "E: Unable to locate package libfmt-dev"
    r = subprocess.run(["bash", str(checkout / "scripts" / "setup.sh")], capture_output=True, text=True, env=env,
                       timeout=60)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-2:] == said
    assert "waiting" not in r.stdout
    assert log.read_text() == ""  # nothing installed, nothing built


# ---------------------------------------------------------------------------
# scripts/test.sh: what the arguments name runs, and only that

# Records its call, and the settings of the shell the tests must not see.
STUB_CALL = """#!/usr/bin/env bash
echo "{name} $* | PYTHONPATH=${{PYTHONPATH-}} VANTREL_LOG=${{VANTREL_LOG-}} NO_COLOR=${{NO_COLOR-}}" >> {log}
"""
CPP_FILE = """#include <gtest/gtest.h>
TEST(Timeline, ListsOnce) {}
  TEST_F(TimelineFixture, Cuts) {}
TEST_P(Tiers, Cross) {}
INSTANTIATE_TEST_SUITE_P(Some, Tiers, ::testing::Values(1));
"""


@pytest.fixture
def test_checkout(tmp_path):
    """A checkout holding test.sh, with stubs for what it runs (the set-up, the network namespace,
    the .venv's python, the C++ test binary, ctest) that record their calls; returns run(*args),
    which gives test.sh's result and the calls it made, as (program, arguments, the shell's
    PYTHONPATH, VANTREL_LOG and NO_COLOR as the program saw them)."""
    checkout, stubs, log = tmp_path / "checkout", tmp_path / "stubs", tmp_path / "calls.log"
    build = checkout / "build" / "cp313-cp313-linux_x86_64"
    for folder in (checkout / "scripts", checkout / ".venv" / "bin", build, stubs, checkout / "tests" / "cpp" / "a"):
        folder.mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "test.sh", checkout / "scripts" / "test.sh")
    (build / "CTestTestfile.cmake").write_text("")
    (checkout / "tests" / "cpp" / "a" / "test_timeline.cpp").write_text(CPP_FILE)
    (checkout / "tests" / "cpp" / "a" / "helpers.cpp").write_text("int helper() { return 1; }\n")
    for path, name in [(checkout / "scripts" / "setup.sh", "setup"), (checkout / "scripts" / "netns.sh", "netns"),
                       (checkout / ".venv" / "bin" / "python", "python"), (build / "vantrel_cpp_tests", "cpp_tests"),
                       (stubs / "ctest", "ctest")]:
        path.write_text(STUB_CALL.format(name=name, log=log))
        path.chmod(0o755)
    env = dict(os.environ, PATH=f"{stubs}{os.pathsep}{os.environ['PATH']}", PYTHONPATH="/elsewhere",
               VANTREL_LOG="off", NO_COLOR="1")

    def run(*args):
        log.write_text("")
        r = subprocess.run(["bash", str(checkout / "scripts" / "test.sh"), *args], capture_output=True, text=True,
                           env=env, cwd=checkout, timeout=60)
        calls = []
        for line in log.read_text().splitlines():
            call, shell = line.split(" | ")
            name, _, rest = call.partition(" ")
            calls.append((name, rest, shell))
        return r, calls

    return run


def pytest_args(calls):
    """The arguments pytest was given after test.sh's own, or None when it did not run."""
    runs = [rest for name, rest, _ in calls if "-m pytest" in rest]
    assert len(runs) <= 1, calls
    return runs[0].split("--dist worksteal", 1)[1].strip() if runs else None


# the arguments, whether ctest runs every C++ test, the filter the C++ binary runs, pytest's arguments
# (None: pytest does not run)
RUNS = [
    ([], True, None, ""),
    (["-n", "0"], True, None, "-n 0"),
    (["--basetemp", "/tmp/x", "-x"], True, None, "--basetemp /tmp/x -x"),  # an option's value names no test
    (["tests/net/test_http_client.py"], False, None, "tests/net/test_http_client.py"),
    (["-n", "0", "tests/net/test_http_client.py::test_redirect_policy"], False, None,
     "-n 0 tests/net/test_http_client.py::test_redirect_policy"),
    (["-k", "kalshi", "-x"], False, None, "-k kalshi -x"),
    (["--cpp"], True, None, None),
    (["--cpp", "tests/net/test_http_client.py"], True, None, "tests/net/test_http_client.py"),
    (["tests/cpp/a/test_timeline.cpp"], False, "Timeline.ListsOnce:TimelineFixture.Cuts:*/Tiers.Cross/*", None),
    (["--gtest_filter=FillPoll.*", "tests/fakes"], False, "FillPoll.*", "tests/fakes"),
]


@pytest.mark.parametrize("args, every_cpp, cpp_filter, pytest_given", RUNS)
def test_the_test_script_runs_what_its_arguments_name(test_checkout, args, every_cpp, cpp_filter, pytest_given):
    r, calls = test_checkout(*args)
    assert r.returncode == 0, r.stderr
    assert calls[0][:2] == ("setup", "--tests")
    assert any(name == "ctest" for name, _, _ in calls) == every_cpp
    binary = [rest for name, rest, _ in calls if name == "cpp_tests"]
    assert binary == ([f"--gtest_filter={cpp_filter}"] if cpp_filter else [])
    assert pytest_args(calls) == pytest_given
    # What the shell holds of these reaches neither the set-up nor the tests.
    assert {shell for _, _, shell in calls} == {"PYTHONPATH= VANTREL_LOG= NO_COLOR="}


@pytest.mark.parametrize("args, said", [
    (["tests/cpp/a/test_missing.cpp"], "test: no C++ test file tests/cpp/a/test_missing.cpp"),
    (["tests/cpp/a/helpers.cpp"], "test: tests/cpp/a/helpers.cpp holds no test (TEST, TEST_F or TEST_P)"),
])
def test_the_test_script_refuses_a_cpp_file_it_cannot_run_before_the_set_up(test_checkout, args, said):
    r, calls = test_checkout(*args)
    assert r.returncode == 2 and r.stderr.startswith(said), r.stderr
    assert calls == []
