"""Running one of the programs of examples/ as its user would: a subprocess whose
settings come from the environment (and, for some, the command line)."""
import os
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def example_env(settings, unset=()):
    """This process's environment plus `settings`. Variables whose names start with one
    of `unset` are removed first, so that a setting the test leaves out cannot come from
    the caller's shell."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(tuple(unset))}
    env.update(settings)
    return env


def run_example(name, settings, unset=(), args=()):
    """Runs examples/<name> with the command-line arguments `args` and the environment of
    example_env(settings, unset)."""
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], env=example_env(settings, unset),
                          capture_output=True, text=True, timeout=120)


def start_example(name, settings, unset=(), args=()):
    """Starts examples/<name> as run_example does, without waiting: the process, its
    output pipes text."""
    return subprocess.Popen([sys.executable, str(EXAMPLES / name), *args], env=example_env(settings, unset),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
