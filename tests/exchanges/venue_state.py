"""State shared between a stateful fake venue's handlers, which run in the fakes' own
process (each route on its own copy of what it captured), and the test that scripts
the venue: one JSON file, read and rewritten under an exclusive file lock."""
import fcntl
import json


class FileState:
    def __init__(self, path, initial):
        self.path = str(path)
        with open(self.path, "w") as f:
            json.dump(initial, f)

    def change(self, fn):
        """Runs fn(state) under the lock, stores what it left, returns its result."""
        with open(self.path, "r+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            state = json.load(f)
            result = fn(state)
            f.seek(0)
            f.truncate()
            json.dump(state, f)
            return result

    def read(self):
        with open(self.path) as f:
            fcntl.flock(f, fcntl.LOCK_SH)
            return json.load(f)

    def update(self, **members):
        self.change(lambda s: s.update(members))
