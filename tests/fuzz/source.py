"""Turns a fuzzer's bytes into choices.

The same bytes always make the same choices, with or without atheris, so a stored input replays
on any build. Past the end of the data every choice is the first one and every flag is False, which keeps short inputs
meaningful and lets the fuzzer grow them one decision at a time.
"""

import struct

# Doubles worth trying by name: signed zeros, the subnormal and normal edges, the largest
# finite value, infinities, NaNs with a sign and with a payload, and plain small values.
SPECIAL_FLOATS = (
    0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 3.0, 4.0, 5.0, 10.0, 1e-300, 5e-324, 2.2250738585072014e-308,
    1.7976931348623157e308, 1e154, 1e200, float("inf"), float("-inf"), float("nan"),
    struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000001))[0],
    struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000001))[0],
)


class Source:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        value = self.data[self.pos]
        self.pos += 1
        return value

    def below(self, n):
        """A number in range(n); one byte for n up to 256, two above."""
        if n <= 1:
            return 0
        if n <= 256:
            return self.byte() % n
        return (self.byte() | self.byte() << 8) % n

    def choice(self, options):
        return options[self.below(len(options))]

    def flag(self, one_in=2):
        """True once in `one_in` draws of a uniform byte; False past the end of the data."""
        return self.below(one_in) == one_in - 1 if one_in > 1 else True

    def float(self):
        if self.flag(4):
            raw = bytes(self.byte() for _ in range(8))
            return struct.unpack("<d", raw)[0]
        return self.choice(SPECIAL_FLOATS)

    def count(self, most):
        return self.below(most + 1)
