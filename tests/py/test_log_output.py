"""Where the log's lines go and what happens when nobody takes them: a stdout pipe
nobody reads, a reader that went away, a full disk, a stdout closed at start, a fork.

Each case runs in a child process whose stdout is the case's sink. Bounds on time are
generous: the faults they catch block for good, never for a moment."""
import os
import queue
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

PRELUDE = """\
import os, sys, threading, time
import _vantrel as vt
import _vantrel_testing as vth

def engine():
    raised = dict(max_position_per_market=1e12, max_portfolio_notional=1e12,
                  rate_limit_sustained=2**32 - 1, rate_limit_burst=2**32 - 1)
    return vt.Engine(risk_config=vt.RiskConfig(**raised))

def order(i):  # one market per order: no duplicate-order refusals
    return vt.OrderRequest(f"m{i}", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5)

def trade(e, orders):  # the longest a submit_order took
    worst = 0.0
    for i in range(orders):
        t = time.perf_counter()
        e.submit_order(order(i))
        worst = max(worst, time.perf_counter() - t)
    return worst

def say(*words):
    print(*words, file=sys.stderr, flush=True)
"""

BURST = re.compile(r'^\S+Z  WARN _vantrel::probe: burst record tag="(\w+)" i=(\d+)$')
DROPPED = re.compile(r"^\S+Z  WARN _vantrel::log: log records dropped count=(\d+)$")
FAILED = "vantrel: log output failed"
AGAIN = "vantrel: log output works again"


def child_env(log):
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(VANTREL_LOG=log, NO_COLOR="1")
    return env


class Child:
    """A child running PRELUDE + `code`; its stderr is read as it comes (`expect`), its
    stdout is whatever the case gives it (a pipe left unread by default)."""

    def __init__(self, code, log, stdout, stdin):
        self.proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=child_env(log),
                                     stdout=stdout, stderr=subprocess.PIPE,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL)
        self.errors = []
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for line in iter(self.proc.stderr.readline, b""):
            self.errors.append(line.decode(errors="replace").rstrip("\n"))
            self._lines.put(self.errors[-1])
        self._lines.put(None)

    def expect(self, word, timeout=60):
        """The next stderr line that begins with `word`, as its words after it."""
        while True:
            try:
                line = self._lines.get(timeout=timeout)
            except queue.Empty:
                pytest.fail(f"no {word!r} from the child in {timeout} s; stderr:\n" + "\n".join(self.errors))
            if line is None:
                pytest.fail(f"the child ended without {word!r}; stderr:\n" + "\n".join(self.errors))
            if line.startswith(word):
                return line.split()[1:]

    def tell(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def wait(self, timeout=60):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the child did not end in {timeout} s; stderr:\n" + "\n".join(self.errors))
        self._reader.join(10)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def spawn():
    children = []

    def make(code, log="warn", stdout=subprocess.PIPE, stdin=False):
        children.append(Child(code, log, stdout, stdin))
        return children[-1]

    yield make
    for c in children:
        c.kill()


def drain(stream):
    """Reads `stream` to its end on a thread of its own; the result's `lines()` waits for it."""
    chunks = []
    t = threading.Thread(target=lambda: chunks.extend(iter(lambda: stream.read(1 << 16), b"")), daemon=True)
    t.start()

    class Drained:
        @staticmethod
        def lines():
            t.join(60)
            assert not t.is_alive(), "the child's stdout never ended"
            return b"".join(chunks).decode().splitlines()

    return Drained


def account(lines, sizes):
    """Walks the burst records of `lines` (tags in `sizes`, in that order, each with that
    many records): they come in order, none twice, and each "log records dropped" line
    counts exactly the records missing where it stands. Returns the counts."""
    start, total = {}, 0
    for tag, n in sizes.items():
        start[tag] = total
        total += n
    expected, unsaid, counts = 0, 0, []
    for line in lines:
        if m := DROPPED.match(line):
            counts.append(int(m.group(1)))
            unsaid += counts[-1]
            continue
        m = BURST.match(line)
        assert m, line
        at = start[m.group(1)] + int(m.group(2))
        assert at - expected == unsaid, (line, expected, unsaid)
        expected, unsaid = at + 1, 0
    assert total - expected == unsaid, (total, expected, unsaid)  # the tail's drops, reported at exit
    return counts


# ---------------------------------------------------------------------------
# A stdout pipe nobody reads


def test_a_stdout_nobody_reads_never_holds_up_trading(spawn):
    # Ten thousand "order submitted" lines: far more than the pipe and the queue hold.
    c = spawn("""
        e = engine()
        worst = trade(e, 10_000)
        say("WORST", worst, len(e.open_orders()))
    """, log="_vantrel::engine=info")
    worst, placed = c.expect("WORST")
    assert float(worst) < 2.0 and int(placed) == 10_000
    assert c.wait() == 0  # the lines still queued do not hold up the exit either
    head = c.proc.stdout.read().decode().splitlines()
    assert head and all("INFO _vantrel::engine: order submitted" in line for line in head)


def test_ctrl_c_ends_a_process_whose_stdout_nobody_reads(spawn):
    c = spawn("""
        e = engine()
        i = 0
        while True:
            e.submit_order(order(i))
            i += 1
            if i == 20_000:
                say("FULL")
    """, log="_vantrel::engine=info")
    c.expect("FULL")
    c.proc.send_signal(signal.SIGINT)
    assert c.wait(timeout=10) == -signal.SIGINT
    assert any("KeyboardInterrupt" in line for line in c.errors)


def test_other_threads_run_while_a_call_logs_with_the_interpreter_lock_held(spawn):
    # Each burst is one call that emits 300 records without letting go of the lock, as a
    # fill batch does with one warning per refused fill: 30,000 records in all.
    c = spawn("""
        ticks, stop = [], threading.Event()
        def tick():
            while not stop.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.001)
        t = threading.Thread(target=tick)
        t.start()
        time.sleep(0.05)
        begin = time.monotonic()
        for _ in range(100):
            vth.log_burst(300, "gil")
        end = time.monotonic()
        stop.set()
        t.join()
        during = [x for x in ticks if begin <= x <= end]
        gap = max(b - a for a, b in zip(ticks, ticks[1:]))
        say("TICKS", len(during), gap)
    """)
    during, gap = c.expect("TICKS")
    assert int(during) >= 1 and float(gap) < 2.0
    assert c.wait() == 0


# ---------------------------------------------------------------------------
# Drops, their count, and the exit


def test_dropped_records_are_counted_when_the_reader_comes_back(spawn):
    c = spawn("""
        vth.log_burst(20_000, "a")
        say("FULL")
        sys.stdin.readline()
        vth.log_flush()  # the reader is back: what waited goes out
        vth.log_burst(100, "b")
    """, stdin=True)
    c.expect("FULL")
    out = drain(c.proc.stdout)
    c.tell("read")
    assert c.wait() == 0
    lines = out.lines()
    counts = account(lines, {"a": 20_000, "b": 100})
    assert counts and sum(counts) > 0
    assert sum(BURST.match(l) is not None and '"b"' in l for l in lines) == 100  # none dropped once it reads
    assert not any(FAILED in line for line in c.errors)


def test_while_the_pipe_keeps_up_lines_come_in_order_with_the_programs_own_output(spawn):
    # Each record is written by the call that logs it, between the program's own writes.
    c = spawn("""
        for i in range(300):
            os.write(1, f"P {i}\\n".encode())
            vth.log_burst(1, f"t{i}")
    """)
    out = drain(c.proc.stdout)
    assert c.wait() == 0
    lines = out.lines()
    assert lines[0::2] == [f"P {i}" for i in range(300)]
    assert [BURST.match(l).group(1) for l in lines[1::2]] == [f"t{i}" for i in range(300)]


def test_records_queued_at_exit_are_written_in_order(spawn):
    c = spawn("""vth.log_burst(5_000, "x")""")
    out = drain(c.proc.stdout)
    assert c.wait() == 0
    lines = out.lines()
    assert len(lines) == 5_000 and account(lines, {"x": 5_000}) == []


def slow_reader(stream):
    """Reads `stream` a little at a time (4 KiB every 20 ms) until it ends; the result's
    `text()` waits for the end."""
    chunks = []

    def read():
        while chunk := stream.read1(4096):
            chunks.append(chunk)
            time.sleep(0.02)

    t = threading.Thread(target=read, daemon=True)
    t.start()

    class Slow:
        @staticmethod
        def text():
            t.join(60)
            assert not t.is_alive(), "the child's stdout never ended"
            return b"".join(chunks).decode()

    return Slow


@pytest.mark.parametrize("reader", ["none until the exit", "slow"])
def test_lines_still_queued_when_the_exit_gives_up_are_counted_once_on_stderr(spawn, reader):
    # 8,000 lines fit the queue (no drop while queuing); the exit's flush gives up on a
    # stdout that takes nothing (250 ms) or too little (1 s).
    c = spawn("""vth.log_burst(8_000, "s")""")
    slow = slow_reader(c.proc.stdout) if reader == "slow" else None
    assert c.wait() == 0
    text = slow.text() if slow else c.proc.stdout.read().decode()
    *lines, torn = text.split("\n")  # a line the writer was writing when the process ended may be cut
    assert [int(BURST.match(line).group(2)) for line in lines] == list(range(len(lines)))
    counts = [int(m.group(1)) for m in map(DROPPED.match, c.errors) if m]
    if reader == "none until the exit":
        assert len(counts) == 1
    assert len(counts) <= 1
    # Every line is written (whole or cut off by the end) or counted.
    assert len(lines) + (1 if torn else 0) + sum(counts) == 8_000


def test_a_reader_that_went_away_is_reported_once_and_the_count_goes_to_stderr(spawn):
    # EPIPE, not a signal: the interpreter ignores SIGPIPE.
    r, w = os.pipe()
    os.close(r)
    try:
        c = spawn("""
            vth.log_burst(1_000, "p")
            vth.log_flush()
            say("MID")
            vth.log_burst(500, "q")
        """, stdout=w)
    finally:
        os.close(w)
    c.expect("MID")
    assert c.wait() == 0
    assert sum(FAILED in line for line in c.errors) == 1
    assert f"{FAILED} (Broken pipe)" in " ".join(c.errors)
    # One count for everything, on stderr at exit, since stdout took nothing.
    assert [int(m.group(1)) for m in map(DROPPED.match, c.errors) if m] == [1_500]
    assert not any(AGAIN in line for line in c.errors)


# ---------------------------------------------------------------------------
# A full disk


def test_a_full_disk_costs_one_notice_and_one_count_not_a_line_per_record(small_disk, spawn):
    path = small_disk.dir / "out.log"
    with open(path, "wb") as out:
        small_disk.fill()
        c = spawn("""
            e = engine()
            worst = trade(e, 1_000)
            vth.log_flush()
            say("FULL", worst)
            sys.stdin.readline()
            vth.log_burst(10, "b")
            vth.log_flush()
            say("DONE")
            sys.stdin.readline()
        """, log="_vantrel::engine=info,_vantrel::probe=warn", stdout=out, stdin=True)
    (worst,) = c.expect("FULL")
    assert float(worst) < 2.0
    assert [line for line in c.errors if line.startswith("vantrel:")] == [
        f"{FAILED} (No space left on device): log lines are lost until it takes them again"]
    small_disk.free()
    c.tell("room again")
    c.expect("DONE")
    assert [line for line in c.errors if line.startswith("vantrel:")][1:] == [AGAIN]
    lines = path.read_text().splitlines()
    # The 1,000 "order submitted" lines were refused: one line counts them where they are
    # missing, then the log goes on.
    assert account(lines, {"refused": 1_000, "b": 10}) == [1_000]
    c.tell("end")
    assert c.wait() == 0


# ---------------------------------------------------------------------------
# A stdout closed at start


@pytest.mark.parametrize("opened", ["before the import", "after the import"])
def test_a_stdout_closed_at_start_gets_no_line_in_the_descriptor_that_takes_its_place(tmp_path, opened):
    path = tmp_path / "later.bin"
    take = f"""
fd = os.open({str(path)!r}, os.O_WRONLY | os.O_CREAT, 0o600)
assert fd == 1, fd  # the lowest free descriptor: the one stdout had
"""
    code = ("import os\n" + (take if opened == "before the import" else "") + PRELUDE +
            (take if opened == "after the import" else "") + """
vth.log_probe()
vth.log_burst(100, "c")
e = engine()
e.submit_order(order(0))
del e
vth.log_flush()
say("DONE")
""")
    r = subprocess.run(["/bin/sh", "-c", 'exec "$0" -c "$1" >&-', sys.executable, code], env=child_env("info"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60)
    assert r.returncode == 0 and "DONE" in r.stderr, r.stderr
    assert path.read_bytes() == b""
    assert "vantrel:" not in r.stderr


# ---------------------------------------------------------------------------
# fork


def test_a_forked_child_logs_without_deadlock_and_never_writes_its_parents_queue(spawn):
    # A thread logs all the while, so the fork often lands while the queue is busy.
    c = spawn("""
        stop = threading.Event()
        def chatter():
            n = 0
            while not stop.is_set():
                vth.log_burst(1, f"p{n}")
                n += 1
        t = threading.Thread(target=chatter)
        t.start()
        kids = []
        for k in range(20):
            pid = os.fork()
            if pid == 0:
                vth.log_burst(1, f"child{k}")
                vth.log_flush()
                os._exit(0)
            kids.append(pid)
            time.sleep(0.01)
        ended = 0
        for pid in kids:
            deadline = time.monotonic() + 20
            while not os.waitpid(pid, os.WNOHANG)[0]:
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.01)
            else:
                ended += 1
        stop.set()
        t.join()
        say("ENDED", ended)
    """)
    out = drain(c.proc.stdout)
    (ended,) = c.expect("ENDED")
    assert c.wait() == 0
    assert int(ended) == 20
    tags = [m.group(1) for m in map(BURST.match, out.lines()) if m]
    assert sorted(t for t in tags if t.startswith("child")) == sorted(f"child{k}" for k in range(20))
    parents = [t for t in tags if t.startswith("p")]
    assert len(parents) == len(set(parents)) > 0
