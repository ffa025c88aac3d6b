"""State shared between a stateful fake's handlers, which run in the fakes' own process
(each route on its own copy of what it captured), and the test that scripts it: one
JSON file, read and rewritten under an exclusive file lock."""
import fcntl
import json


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
