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


class StatefulVenue:
    """What a stateful fake venue offers its test, over the venue's FileState `state`:
    scripting members of the state, and reading its open orders and listed fills."""

    def update(self, **members):
        self.state.update(**members)

    @property
    def open(self):
        return self.state.read()["open"]

    @property
    def fills(self):
        return self.state.read()["fills"]
