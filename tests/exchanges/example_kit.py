"""Running one of the programs of examples/ as its user would: a subprocess whose
settings come from the environment (and, for some, the command line)."""
import contextlib
import os
import pathlib
import signal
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


class Running:
    """An example started by start_example, read line by line as it goes on; its lines so
    far in `out`."""

    def __init__(self, proc):
        self.proc = proc
        self.out = []

    def read_until(self, done):
        """Reads the example's output lines until done(its lines so far) holds (or the
        output ends)."""
        for line in self.proc.stdout:
            self.out.append(line)
            if done(self.out):
                return

    def sigterm(self):
        """Sends SIGTERM and waits for the example's end: its whole output and its error
        output."""
        self.proc.send_signal(signal.SIGTERM)
        rest, err = self.proc.communicate(timeout=60)
        return "".join(self.out) + rest, err


@contextlib.contextmanager
def running_example(name, settings, unset=()):
    """examples/<name> started as start_example starts it (Running), killed when the block
    leaves it running."""
    running = Running(start_example(name, settings, unset))
    try:
        yield running
    finally:
        if running.proc.poll() is None:
            running.proc.kill()
            running.proc.communicate()
