"""A plain-Python model of the 64-bit linear congruential generator
(s = s * 6364136223846793005 + 1442695040888963407 mod 2^64, u = (s >> 11) * 2^-53),
used as an independent oracle for the seeded streams."""

MASK = (1 << 64) - 1
MUL = 6364136223846793005
INC = 1442695040888963407


class Lcg:
    def __init__(self, state):
        self.s = state & MASK

    def step(self):
        self.s = (self.s * MUL + INC) & MASK
        return self.s

    def uniform(self):
        return (self.step() >> 11) * 2.0**-53
