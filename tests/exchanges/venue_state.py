"""What the small stateful venues of the connector tests share: the scripting members
their test classes offer over the venue's state file (tests/fakes/state.py)."""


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
