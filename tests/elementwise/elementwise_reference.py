"""Exact references for the elementwise tests."""

import math
from fractions import Fraction

import numpy as np
import torch


def spread(n, seed, lo=-60, hi=60):
    """n float64 values of random sign, mantissa and binary exponent in
    [lo, hi): sums and products of such values round in every way."""
    rng = np.random.default_rng(seed)
    mantissa = rng.uniform(1.0, 2.0, n) * rng.choice([-1.0, 1.0], n)
    return torch.from_numpy(np.ldexp(mantissa, rng.integers(lo, hi, n)))


def fractions(t):
    """The exact rational value of every element, in row-major order."""
    return [Fraction(v) for v in t.reshape(-1).tolist()]


def bits(t):
    """The float64 elements as their bit patterns, so that -0.0 and 0.0 differ."""
    return t.double().contiguous().reshape(-1).view(torch.int64).tolist()


def same(t, values):
    """Whether t's elements are `values` bit for bit (signed zeros told
    apart), any NaN matching any NaN."""
    got = t.double().reshape(-1).tolist()
    return len(got) == len(values) and all(_same(a, b) for a, b in zip(got, values))


def _same(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


# (x shape, y shape) pairs whose element counts differ: the two-operand
# kernels pair elements one to one, so each of these must be refused.
COUNT_MISMATCHES = [
    ((5,), (2, 2)),  # a shorter y would be read past its end
    ((3,), (4,)),  # a longer y would be silently cut to x's size
    ((), (2,)),  # a 0-d x would take y's first element only
    ((2, 3), (7,)),
    ((0,), (1,)),
]
