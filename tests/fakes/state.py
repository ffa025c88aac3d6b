"""A stateful fake's account state, shared between its handlers and the code that scripts
it, behind one interface (change, peek, read, update):

- FileState: one JSON file, read and rewritten under an exclusive file lock, for a fake
  whose handlers run in the fakes' own process while the test scripts it from its own
  (each route on its own copy of what it captured).
- MemoryState: a dict in this process behind a lock, written to its file only by save(),
  for a fake served from the process that scripts it (serve_venue.py): a request costs the
  same however many orders the account holds."""
import fcntl
import json
import os
import threading


class FileState:
    def __init__(self, path, initial=None):
        """Writes `initial` to `path`; with None, the file's present content is kept."""
        self.path = str(path)
        if initial is not None:
            with open(self.path, "w") as f:
                json.dump(initial, f)

    def change(self, fn):
        """Runs fn(state) under the lock, stores what it left, returns its result."""
        with open(self.path, "r+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            state = json.load(f)
            result = fn(state)
            # json.dumps, not json.dump: the same text, written at once by the C encoder,
            # where json.dump encodes piece by piece in Python (four times as long at 3,000
            # orders, and a request rewrites the state once or twice).
            text = json.dumps(state)
            f.seek(0)
            f.truncate()
            f.write(text)
            return result

    def peek(self, fn):
        """fn(state) on the present state, which it must not change; returns its result."""
        return fn(self.read())

    def read(self):
        with open(self.path) as f:
            fcntl.flock(f, fcntl.LOCK_SH)
            return json.load(f)

    def update(self, **members):
        self.change(lambda s: s.update(members))


class MemoryState:
    def __init__(self, path, initial):
        """Holds `initial` (a JSON-like dict) in memory; save() writes it to `path`."""
        self.path = str(path)
        self._state = json.loads(json.dumps(initial))
        self._lock = threading.RLock()

    def change(self, fn):
        """Runs fn(state) under the lock; returns its result."""
        with self._lock:
            return fn(self._state)

    def peek(self, fn):
        """fn(state) under the lock, on the state itself (fn must not change it)."""
        with self._lock:
            return fn(self._state)

    def read(self):
        """A copy of the state whose containers later changes do not reach: its members'
        dicts and lists are new ones (the records inside them are shared, as they are
        only ever replaced or updated in place under the lock)."""
        with self._lock:
            return {k: (dict(v) if isinstance(v, dict) else list(v) if isinstance(v, list) else v)
                    for k, v in self._state.items()}

    def update(self, **members):
        self.change(lambda s: s.update(members))

    def save(self):
        """Writes the state to its file at once (a reader never sees half of it)."""
        with self._lock:
            text = json.dumps(self._state)
        tmp = f"{self.path}.tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.path)
