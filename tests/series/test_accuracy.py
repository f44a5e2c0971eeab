"""Every series function against mpmath over its whole domain: random
arguments over all binary exponents, and dense near the reduction boundaries,
the zeros and the poles."""

import math

import mpmath
import pytest

from series_reference import ULP_GOAL, around, f64, log_uniform, rng, worst

# The float64 nearest a multiple of pi/2 (2^-60.9 from it), the hardest
# argument of all for the reduction.
CLOSEST_TO_HALF_PI_MULTIPLE = 6381956970095103 * 2.0**797


def trig_arguments():
    r = rng(1)
    xs = log_uniform(r, 700, -30, 1024) + [r.uniform(-20, 20) for _ in range(300)]
    # Zeros and poles: the floats nearest k pi/2, and the Cody-Waite limit 2^20.
    xs += around([float(mpmath.mpf(k) * mpmath.pi / 2) for k in (1, 2, 3, 4, 5, 7, 100, 1001, 667544)], 2)
    xs += around([math.pi / 4, 3 * math.pi / 4, 2.0**20, 1e22, CLOSEST_TO_HALF_PI_MULTIPLE], 2) + [1.7976931348623157e308]
    return xs


def hyperbolic_arguments():
    r = rng(2)
    xs = log_uniform(r, 400, -40, 10) + [r.uniform(-712, 712) for _ in range(300)]
    # The switch to the reduced argument at 1, halfway points of the ln 2
    # reduction, and the overflow threshold (sinh and cosh agree there).
    xs += around([1.0, -1.0, 1.5 * math.log(2), 30.0, 50.0, 710.4758600739439], 3)
    return xs


def asin_arguments():
    r = rng(3)
    xs = log_uniform(r, 300, -60, 0) + [r.uniform(-1, 1) for _ in range(300)]
    xs += [1.0 - math.ldexp(1.0, -r.randrange(1, 53)) for _ in range(100)]  # towards the ends
    xs += around([0.5, -0.5], 3) + [1.0, -1.0, math.nextafter(1.0, 0.0), math.nextafter(-1.0, 0.0)]
    return xs


def atan_arguments():
    r = rng(4)
    xs = log_uniform(r, 600, -1000, 1024) + [r.uniform(-4, 4) for _ in range(300)]
    tan_eighth = float(mpmath.tan(mpmath.pi / 8))
    tan_three_eighths = float(mpmath.tan(3 * mpmath.pi / 8))
    xs += around([1.0, -1.0, tan_eighth, tan_three_eighths, -tan_three_eighths], 3)
    return xs


TABLE = [
    # name, mpmath reference, arguments
    ("zek_sin", mpmath.sin, trig_arguments),
    ("zek_cos", mpmath.cos, trig_arguments),
    ("zek_tan", mpmath.tan, trig_arguments),
    ("zek_sinh", mpmath.sinh, hyperbolic_arguments),
    ("zek_cosh", mpmath.cosh, hyperbolic_arguments),
    ("zek_asin", mpmath.asin, asin_arguments),
    ("zek_acos", mpmath.acos, lambda: asin_arguments() + [-x for x in asin_arguments()]),
    ("zek_atan", mpmath.atan, atan_arguments),
]


@pytest.mark.parametrize("name, reference, arguments", TABLE, ids=[t[0] for t in TABLE])
def test_within_the_ulp_goal(zr, name, reference, arguments):
    xs = arguments()
    results = getattr(zr, name)(f64(xs)).tolist()
    error, where = worst(results, [reference(mpmath.mpf(x)) for x in xs], xs)
    assert error <= ULP_GOAL, f"{name}({where!r}) is {error:.2f} ulp off"


def test_atan2_within_the_ulp_goal(zr):
    r = rng(5)
    ys = log_uniform(r, 500, -1000, 1024) + [r.uniform(-3, 3) for _ in range(500)]
    xs = log_uniform(r, 500, -1000, 1024) + [r.uniform(-3, 3) for _ in range(500)]
    # Along the diagonals and the negative axis, where pi - atan is formed.
    ys += [1.0, -1.0, 1e-300, -1e-300, 3.0, 1.0]
    xs += [1.0, -1.0, -1.0, -1.0, -3.0000000000000004, -1e300]
    results = zr.zek_atan2(f64(ys), f64(xs)).tolist()
    exacts = [mpmath.atan2(mpmath.mpf(y), mpmath.mpf(x)) for y, x in zip(ys, xs)]
    error, where = worst(results, exacts, list(zip(ys, xs)))
    assert error <= ULP_GOAL, f"zek_atan2{where!r} is {error:.2f} ulp off"


@pytest.mark.parametrize(
    "name, x, exact",
    [
        # Values the plain truncated series got plainly wrong.
        ("zek_asin", 1.0, mpmath.pi / 2),
        ("zek_acos", 1.0, mpmath.mpf(0)),
        ("zek_atan", 1.0, mpmath.pi / 4),
        ("zek_sinh", 30.0, mpmath.sinh(30)),
        ("zek_sinh", 50.0, mpmath.sinh(50)),
        ("zek_sin", -1e-20, mpmath.mpf(-1e-20)),
        ("zek_sin", math.pi, mpmath.sin(mpmath.mpf(math.pi))),
        ("zek_sin", 1e10, mpmath.sin(mpmath.mpf(1e10))),
        ("zek_sin", CLOSEST_TO_HALF_PI_MULTIPLE, mpmath.sin(mpmath.mpf(CLOSEST_TO_HALF_PI_MULTIPLE))),
    ],
)
def test_values_far_from_the_plain_series(zr, name, x, exact):
    got = getattr(zr, name)(f64([x])).item()
    error, _ = worst([got], [exact], [x])
    assert error <= 1.0


def test_reduced_series_needs_few_terms(zr):
    # After the reductions every series argument is small, so a handful of
    # terms already gives float64 accuracy: n_terms is a count at r, not at x.
    xs = [0.3, 2.0, 1e5, 1e300]
    got = zr.zek_sin(f64(xs), n_terms=12).tolist()
    error, where = worst(got, [mpmath.sin(mpmath.mpf(x)) for x in xs], xs)
    assert error <= 1.0, where
