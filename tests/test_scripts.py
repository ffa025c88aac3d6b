"""scripts/dev.sh and scripts/netns.sh take their Python from VANTREL_PY or from their
own checkout's .venv, and from nowhere else: a checkout without either is told so."""
import os
import pathlib
import shutil
import subprocess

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
