"""Exact references for the series functions: mpmath at 50 digits, errors in
units in the last place of the correctly rounded result."""

import math
import random

import mpmath
import torch

mpmath.mp.dps = 50

# The accuracy every series function reaches at its default term count.
ULP_GOAL = 4.0


def f64(values):
    return torch.tensor(values, dtype=torch.float64)


def ulp_error(got, exact):
    """|got - exact| in ulps of the float64 nearest to exact (an mpf)."""
    nearest = float(exact)
    if math.isinf(nearest):
        return 0.0 if got == nearest else math.inf
    if math.isnan(got) or math.isinf(got):
        return math.inf
    return float(abs(mpmath.mpf(got) - exact) / math.ulp(nearest))


def worst(results, exacts, inputs):
    """(largest ulp error, the input where it occurs)."""
    errors = [(ulp_error(g, e), x) for g, e, x in zip(results, exacts, inputs)]
    return max(errors, key=lambda item: item[0])


def log_uniform(rng, count, low_exp, high_exp, signed=True):
    """Magnitudes spread evenly over the binary exponents [low_exp, high_exp)."""
    out = []
    for _ in range(count):
        v = math.ldexp(1.0 + rng.random(), rng.randrange(low_exp, high_exp))
        out.append(-v if signed and rng.random() < 0.5 else v)
    return out


def around(points, ulps=3):
    """Each point and its float64 neighbours up to `ulps` away on both sides."""
    out = []
    for p in points:
        out.append(p)
        up = down = p
        for _ in range(ulps):
            up, down = math.nextafter(up, math.inf), math.nextafter(down, -math.inf)
            out += [up, down]
    return out


def rng(seed):
    return random.Random(seed)
