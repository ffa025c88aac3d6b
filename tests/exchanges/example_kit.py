"""Running one of the programs of examples/ as its user would: a subprocess whose
settings come from the environment (and, for some, the command line)."""
import os
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_example(name, settings, unset=(), args=()):
    """Runs examples/<name> with the command-line arguments `args` and this process's
    environment plus `settings`. Variables whose names start with one of `unset` are
    removed first, so that a setting the test leaves out cannot come from the caller's
    shell."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(tuple(unset))}
    env.update(settings)
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], env=env, capture_output=True, text=True,
                          timeout=120)
