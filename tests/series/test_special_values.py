"""Signed zeros, infinities, NaN, domain edges, overflow, and the odd/even
symmetry of every series function, bit for bit."""

import math
import struct

import pytest
import torch

from series_reference import f64, log_uniform, rng

NAN, INF = math.nan, math.inf
HALF_PI = 1.5707963267948966
QUARTER_PI = 0.7853981633974483
PI = 3.141592653589793


def bits(values):
    """The float64 bit patterns, so that -0.0 differs from 0.0 and NaN equals NaN."""
    return [struct.pack("<d", v) if not math.isnan(v) else b"nan" for v in values]


SPECIAL = [
    # name, inputs, results (bit for bit)
    ("zek_sin", [0.0, -0.0, INF, -INF, NAN, 5e-324, -5e-324], [0.0, -0.0, NAN, NAN, NAN, 5e-324, -5e-324]),
    ("zek_cos", [0.0, -0.0, INF, -INF, NAN], [1.0, 1.0, NAN, NAN, NAN]),
    ("zek_tan", [0.0, -0.0, INF, NAN, -5e-324], [0.0, -0.0, NAN, NAN, -5e-324]),
    ("zek_sinh", [0.0, -0.0, INF, -INF, NAN, 711.0, -711.0, 1e300], [0.0, -0.0, INF, -INF, NAN, INF, -INF, INF]),
    ("zek_cosh", [0.0, -0.0, INF, -INF, NAN, 711.0, -711.0], [1.0, 1.0, INF, INF, NAN, INF, INF]),
    ("zek_asin", [0.0, -0.0, 1.0, -1.0, 2.0, -1.0000000000000002, INF, NAN], [0.0, -0.0, HALF_PI, -HALF_PI] + [NAN] * 4),
    ("zek_acos", [1.0, -1.0, 0.0, -0.0, 1.0000000000000002, -2.0, -INF, NAN], [0.0, PI, HALF_PI, HALF_PI] + [NAN] * 4),
    ("zek_atan", [0.0, -0.0, INF, -INF, NAN, 1.0, -1.0, 1e308], [0.0, -0.0, HALF_PI, -HALF_PI, NAN, QUARTER_PI,
                                                               -QUARTER_PI, HALF_PI]),
]


@pytest.mark.parametrize("name, x, want", SPECIAL, ids=[s[0] for s in SPECIAL])
def test_special_values(zr, name, x, want):
    assert bits(getattr(zr, name)(f64(x)).tolist()) == bits(want)


def test_hyperbolic_overflow_threshold(zr):
    # sinh and cosh of 710.4758600739439 are just below the largest float64;
    # the next float64 up overflows.
    below, above = 710.4758600739439, 710.475860073944
    for fn in (zr.zek_sinh, zr.zek_cosh):
        low, high = fn(f64([below, above])).tolist()
        assert math.isfinite(low) and low > 1.79e308
        assert high == INF


def test_atan2_follows_the_ieee_rules(zr):
    # math.atan2 is the C library's, which follows the IEEE rules for signed
    # zeros, infinities and NaN: the results must match it bit for bit.
    values = [0.0, -0.0, 1.0, -1.0, 5e-324, INF, -INF, NAN]
    ys = [y for y in values for _ in values]
    xs = [x for _ in values for x in values]
    got = zr.zek_atan2(f64(ys), f64(xs)).tolist()
    assert bits(got) == bits([math.atan2(y, x) for y, x in zip(ys, xs)])


ODD = ["zek_sin", "zek_tan", "zek_sinh", "zek_asin", "zek_atan"]
EVEN = ["zek_cos", "zek_cosh"]


@pytest.mark.parametrize("name", ODD + EVEN)
def test_symmetry_bit_for_bit(zr, name):
    r = rng(6)
    top = {"zek_asin": 0, "zek_sinh": 10}.get(name, 1024)
    xs = log_uniform(r, 400, -1074 if top > 0 else -60, top, signed=False)
    xs = [x for x in xs if name != "zek_asin" or x <= 1.0] + [0.0, 1.0]
    plus = getattr(zr, name)(f64(xs)).tolist()
    minus = getattr(zr, name)(f64([-x for x in xs])).tolist()
    expected = [-v for v in plus] if name in ODD else plus
    assert bits(minus) == bits(expected)


def test_atan2_is_odd_in_y(zr):
    r = rng(7)
    ys = log_uniform(r, 200, -100, 100, signed=False)
    xs = log_uniform(r, 200, -100, 100)
    plus = zr.zek_atan2(f64(ys), f64(xs)).tolist()
    minus = zr.zek_atan2(f64([-y for y in ys]), f64(xs)).tolist()
    assert bits(minus) == bits([-v for v in plus])
