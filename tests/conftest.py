"""Shared fixtures of the tests.

The tests run side by side (pytest-xdist: `scripts/test.sh` passes `-n auto`; `-n 0` runs them
one by one in one process), so a test shares nothing with the tests of other workers:
- files: under `tmp_path` (each test's own folder, under each worker's own base), never a fixed
  path, the checkout or the current folder;
- ports: 0 (any free one; `fake_http()` does so and its `.port` says which); the fixed ports and
  addresses of the namespace's default hosts (`fake_https`, `fake_http(address=..., port=443)`)
  are each worker's own (each worker has a network namespace of its own: fakes/worker.py);
- environment variables: `monkeypatch.setenv`, or the environment of a subprocess
  (`run_logged(..., env=...)`); the wait scale: `fast_waits`; the logger: `own_log`;
- a whole-run fixture (scope="session") runs once in each worker: it may hold nothing that two
  processes could not each hold at once. `worker_id` (xdist's fixture; "master" one by one)
  names the worker where a name must differ.
"""
import errno
import gc
import glob
import importlib.machinery
import importlib.util
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Independent reference models shared by the tests (tests/oracles).
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "oracles"))
# The network fakes (tests/fakes) and their fixtures.
sys.path.insert(0, os.path.dirname(__file__))
pytest_plugins = ["fakes.fixtures"]

# Side by side (pytest-xdist, scripts/test.sh's default), each worker takes a network namespace
# of its own before anything else, so the fakes' fixed ports and addresses are its own.
from fakes.worker import enter_own_namespace  # noqa: E402

enter_own_namespace()

# Keep the engines' shutdown warnings out of the test output; tests that check
# log lines run the module in a subprocess with their own environment, or read this
# process's ERROR lines (own_log): so the level is this, whatever the shell says.
os.environ["VANTREL_LOG"] = "error"


def testing_module_dir():
    """The folder of the test-only module _vantrel_testing that goes with the
    _vantrel under test, or None when it is importable already (on PYTHONPATH).

    The test build puts it in testing/ of its build folder: beside the module under
    test when that is a build (scripts/dev.sh: build/dev/testing), else in this
    checkout's build of the installed package (scripts/test.sh: build/cp313-*/testing).
    Only that folder goes on the path, so _vantrel stays the one under test."""
    if importlib.util.find_spec("_vantrel_testing"):
        return None
    import _vantrel

    tag = f"cp{sys.version_info.major}{sys.version_info.minor}-*"
    candidates = [os.path.join(os.path.dirname(_vantrel.__file__), "testing")]
    candidates += sorted(glob.glob(os.path.join(ROOT, "build", tag, "testing")))
    for folder in candidates:
        if any(os.path.exists(os.path.join(folder, "_vantrel_testing" + suffix))
               for suffix in importlib.machinery.EXTENSION_SUFFIXES):
            return folder
    raise ImportError("the test-only module _vantrel_testing was not found beside _vantrel "
                      f"({_vantrel.__file__}) nor in {os.path.join(ROOT, 'build', tag, 'testing')}: "
                      "build with VANTREL_BUILD_TESTS=ON (scripts/dev.sh or scripts/setup.sh --tests)")


_testing_dir = testing_module_dir()
if _testing_dir:
    # Tests import it as `import _vantrel_testing as vth`; subprocesses find it too.
    sys.path.append(_testing_dir)
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (os.environ.get("PYTHONPATH"), _testing_dir) if p)


def pytest_report_header(config):
    import _vantrel
    import _vantrel_testing

    return [f"_vantrel: {_vantrel.__file__}", f"_vantrel_testing: {_vantrel_testing.__file__}"]


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a slow test (retry back-off, poll intervals)")


class OwnLog:
    """The log lines of the tests' own process, read back from a file the logger is
    pointed at: it writes to the stdout the process had when it was set up, which a
    capture begun later (capfd) does not replace."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def read(self):
        """What was logged since the last read (the logger's queue written out first)."""
        import _vantrel_testing as vth

        vth.log_flush()
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        return data.decode()

    def before_release(self):
        """Reads past what is logged so far, an earlier test's engine collected first (it logs
        its own release then): what is read next is the release about to happen."""
        gc.collect()
        self.read()

    def release_errors(self):
        """The ERROR lines logged since before_release, the released engine collected."""
        gc.collect()
        return [ln for ln in self.read().splitlines() if "ERROR" in ln]


@pytest.fixture
def own_log(tmp_path):
    import _vantrel_testing as vth

    path = tmp_path / "own.log"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        vth.log_redirect(fd)
    finally:
        os.close(fd)
    yield OwnLog(path)
    vth.log_redirect(-1)


class SmallDisk:
    """An 8 MiB tmpfs at `path`; fill() leaves it no room (a ballast file), free() gives
    the room back."""

    def __init__(self, path):
        self.dir = path
        self.dir.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", str(self.dir)], check=True)

    def fill(self):
        fd = os.open(self.dir / "ballast", os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for chunk in (1 << 16, 1 << 12, 1):
                try:
                    while True:
                        os.write(fd, b"\0" * chunk)
                except OSError as x:
                    assert x.errno == errno.ENOSPC
        finally:
            os.close(fd)

    def free(self):
        os.remove(self.dir / "ballast")

    def close(self):
        subprocess.run(["umount", "-l", str(self.dir)], check=False)


@pytest.fixture
def small_disk(tmp_path, netns):
    """A disk that can be filled, mounted inside the test namespace (root, and a mount
    namespace of the test's own, so the mount stays in it); skipped outside it."""
    disk = SmallDisk(tmp_path / "disk")
    yield disk
    disk.close()
