"""A plain-Python xoshiro256++ seeded through SplitMix64 (the published reference
algorithms, transcribed), used as an independent oracle for the seeded streams."""

M64 = (1 << 64) - 1


def _splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & M64
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return state, z ^ (z >> 31)


def _rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


class Xoshiro:
    def __init__(self, seed):
        sm = seed & M64
        self.s = []
        for _ in range(4):
            sm, w = _splitmix64(sm)
            self.s.append(w)

    def next_u64(self):
        s = self.s
        result = (_rotl((s[0] + s[3]) & M64, 23) + s[0]) & M64
        t = (s[1] << 17) & M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = _rotl(s[3], 45)
        return result

    def uniform(self):
        return (self.next_u64() >> 11) * 2.0**-53

    def index(self, m):
        p = self.uniform() * float(m)
        return sat_index(p) % m


def sat_index(p):
    """Truncation to an unsigned 64-bit index: negative or NaN gives 0, saturating above."""
    if not p > 0.0:
        return 0
    if p >= 2.0**64:
        return M64
    return int(p)
