"""What `pip install .` puts in site-packages: at the top only the extension module
`_vantrel`, the package folder `vantrel/` and its dist-info; the core library
libvantrel.so sits inside `vantrel/`, where the installed `_vantrel` finds it."""
import importlib.metadata
import os
import subprocess
import sys

import pytest


@pytest.fixture(scope="module")
def dist():
    try:
        return importlib.metadata.distribution("vantrel")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("vantrel is not installed in this interpreter")


def test_only_the_module_and_the_package_are_at_the_top(dist):
    files = [str(f) for f in dist.files]
    top = {f.split("/")[0] for f in files}
    modules = [t for t in top if t.startswith("_vantrel.") and t.endswith(".so")]
    assert len(modules) == 1, top
    assert top == {modules[0], "vantrel", f"vantrel-{dist.version}.dist-info"}
    assert "vantrel/libvantrel.so" in files


def test_the_installed_module_loads_the_library_in_its_package(dist):
    # A process that sees only the installed package (no build folder on its path).
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["VANTREL_LOG"] = ""  # no log lines among the printed ones
    code = ("import vantrel, _vantrel\n"
            "print(_vantrel.__file__)\n"
            "print(*{l.split()[-1] for l in open('/proc/self/maps') if l.rstrip().endswith('/libvantrel.so')})\n"
            "print(vantrel.Engine().exchange_name())")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60,
                       cwd="/")
    assert r.returncode == 0, r.stderr
    module, library, name = r.stdout.split()
    assert module == str(dist.locate_file(os.path.basename(module)))
    assert library == str(dist.locate_file("vantrel/libvantrel.so"))
    assert name == "paper"
