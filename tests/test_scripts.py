"""scripts/dev.sh and scripts/netns.sh take their Python from VANTREL_PY or from their
own checkout's .venv, and from nowhere else: a checkout without either is told so.
scripts/setup.sh installs and builds what running the module needs, and with --tests
(scripts/test.sh) what the tests need too, each once."""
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


@pytest.fixture
def setup_checkout(tmp_path):
    """A checkout holding setup.sh and pyproject.toml, a .venv whose python records its pip
    calls, and stubs for apt-get, sudo and dpkg-query; returns (checkout, run, calls)."""
    checkout, stubs, log = tmp_path / "checkout", tmp_path / "stubs", tmp_path / "calls.log"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "setup.sh", checkout / "scripts" / "setup.sh")
    shutil.copy(ROOT / "pyproject.toml", checkout / "pyproject.toml")
    (checkout / ".venv" / "bin").mkdir(parents=True)
    stubs.mkdir()
    for path, text in [(checkout / ".venv" / "bin" / "python", STUB_PYTHON), (stubs / "apt-get", STUB_TOOL),
                       (stubs / "sudo", STUB_TOOL), (stubs / "dpkg-query", STUB_DPKG_QUERY)]:
        path.write_text(text.replace("{real}", sys.executable).replace("{log}", str(log)))
        path.chmod(0o755)

    def run(*args, missing=""):
        log.write_text("")
        env = dict(os.environ, PATH=f"{stubs}{os.pathsep}{os.environ['PATH']}", MISSING=missing)
        r = subprocess.run(["bash", str(checkout / "scripts" / "setup.sh"), *args], capture_output=True, text=True,
                           env=env, timeout=60)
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
