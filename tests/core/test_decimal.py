"""Exact Decimal conversion: ZEKResult._fp64_to_decimal and ZEKResult.to_decimal."""

import decimal
import math
import struct
import threading
from decimal import Decimal
from fractions import Fraction

import pytest
import torch
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st


def f64(v):
    return torch.tensor(v, dtype=torch.float64)


def from_bits(pattern):
    return struct.unpack("<d", struct.pack("<Q", pattern))[0]


SMALLEST_SUBNORMAL = from_bits(1)
LARGEST_SUBNORMAL = from_bits(2**52 - 1)
LONGEST = from_bits(2**53 - 1)  # (2**53 - 1) * 2**-1074: the longest decimal expansion
LARGEST = from_bits(0x7FEFFFFFFFFFFFFF)


@pytest.fixture
def prec1000():
    with decimal.localcontext() as ctx:
        ctx.prec = 1000
        yield ctx


@pytest.mark.parametrize(
    "value, exact, exponent",
    [
        (1.0, Fraction(1), -52),  # written with 52 zeros after the point
        (-2.5, Fraction(-5, 2), -51),
        (0.1, Fraction(0.1), -56),
        (SMALLEST_SUBNORMAL, Fraction(1, 2**1074), -1074),
        (LARGEST_SUBNORMAL, Fraction(2**52 - 1, 2**1074), -1074),
        (2.0**-1022, Fraction(1, 2**1022), -1074),
        (LONGEST, Fraction(2**53 - 1, 2**1074), -1074),
        (LARGEST, Fraction((2**53 - 1) * 2**971), 0),
        (1e300, Fraction(1e300), 0),
        (2.0**52, Fraction(2**52), 0),
        (2.0**51, Fraction(2**51), -1),
    ],
)
def test_fp64_to_decimal_is_exact(zr, prec1000, value, exact, exponent):
    d = zr.ZEKResult._fp64_to_decimal(value)
    assert type(d) is Decimal
    assert Fraction(d) == exact
    assert d.as_tuple().exponent == exponent


def test_fp64_to_decimal_digits(zr, prec1000):
    assert str(zr.ZEKResult._fp64_to_decimal(0.1)) == "0.1000000000000000055511151231257827021181583404541015625" + "0"
    assert str(zr.ZEKResult._fp64_to_decimal(1.0)) == "1." + "0" * 52
    assert len(zr.ZEKResult._fp64_to_decimal(SMALLEST_SUBNORMAL).as_tuple().digits) == 751
    assert len(zr.ZEKResult._fp64_to_decimal(LONGEST).as_tuple().digits) == 767
    assert str(zr.ZEKResult._fp64_to_decimal(LARGEST)) == str((2**53 - 1) * 2**971)


@settings(deadline=None, max_examples=300, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.floats(allow_nan=False, allow_infinity=False))
def test_fp64_to_decimal_property(zr, x):
    with decimal.localcontext() as ctx:
        ctx.prec = 1000
        assert Fraction(zr.ZEKResult._fp64_to_decimal(x)) == Fraction(x)


def field_formula(value):
    """sign * mantissa * 2**exp from the IEEE fields, in the current context."""
    if value == 0:
        return Decimal(0)
    bits = struct.unpack("<Q", struct.pack("<d", value))[0]
    biased, fraction = (bits >> 52) & 2047, bits & (2**52 - 1)
    mantissa, exp = (fraction | 2**52, biased - 1075) if biased else (fraction, -1074)
    return Decimal(-mantissa if bits >> 63 else mantissa) * (Decimal(2) ** exp)


# Contexts a caller may have: the importing thread's, a narrower one, a new
# thread's default, and one that traps any rounding and has a tiny exponent range.
CONTEXTS = {
    "1000 digits": dict(prec=1000),
    "766 digits": dict(prec=766),
    "default": dict(prec=28),
    "strict": dict(prec=1, rounding=decimal.ROUND_FLOOR, Emin=-5, Emax=5,
                   traps=[decimal.Inexact, decimal.Rounded, decimal.Subnormal, decimal.InvalidOperation]),
}

# (limbs, exact value): each converts to its exact value in every context.
EXACT_CASES = [
    ([SMALLEST_SUBNORMAL], Fraction(1, 2**1074)),
    ([LONGEST], Fraction(2**53 - 1, 2**1074)),  # 767 digits
    ([0.1], Fraction(0.1)),
    ([LARGEST], Fraction(LARGEST)),
    ([1.0, SMALLEST_SUBNORMAL], 1 + Fraction(1, 2**1074)),  # the sum needs 1075 digits
    ([LARGEST, LARGEST, -SMALLEST_SUBNORMAL], 2 * Fraction(LARGEST) - Fraction(1, 2**1074)),
    ([1e300, 1e-300, LONGEST], Fraction(1e300) + Fraction(1e-300) + Fraction(LONGEST)),
]


@pytest.mark.parametrize("context", CONTEXTS.values(), ids=CONTEXTS.keys())
@pytest.mark.parametrize("limbs, exact", EXACT_CASES)
def test_exact_in_every_context(zr, context, limbs, exact):
    with decimal.localcontext(decimal.Context(**context)) as ctx:
        d = zr.ZEKResult([f64(v) for v in limbs]).to_decimal()
        assert Fraction(d) == exact
        if len(limbs) == 1:
            assert Fraction(zr.ZEKResult._fp64_to_decimal(limbs[0])) == exact
        assert not ctx.flags[decimal.Inexact] and not ctx.flags[decimal.Rounded]


def test_exact_on_another_thread(zr):
    out = []

    def run():
        out.append(zr.ZEKResult._fp64_to_decimal(SMALLEST_SUBNORMAL))
        out.append(zr.ZEKResult([f64(1.0), f64(SMALLEST_SUBNORMAL)]).to_decimal())
        out.append(out[-1] + 0)  # the caller's own arithmetic rounds in its context

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert Fraction(out[0]) == Fraction(1, 2**1074) and len(out[0].as_tuple().digits) == 751
    assert Fraction(out[1]) == 1 + Fraction(1, 2**1074)
    assert len(out[2].as_tuple().digits) == decimal.DefaultContext.prec


@pytest.mark.parametrize("limbs", [[0.1], [1.0], [SMALLEST_SUBNORMAL], [LARGEST], [1.0, 2.0**-60, -(2.0**-60)],
                                   [1e16, 1.0, 2.0**-30]])
def test_results_within_1000_digits_are_unchanged(zr, limbs):
    """Digits and exponent as the field formula gives them at 1000 digits."""
    with decimal.localcontext(decimal.Context(prec=1000)):
        want = Decimal(0)
        for v in limbs:
            want = want + field_formula(v)
    with decimal.localcontext(decimal.Context(prec=28)):
        got = zr.ZEKResult([f64(v) for v in limbs]).to_decimal()
        single = zr.ZEKResult._fp64_to_decimal(limbs[0])
    assert got.as_tuple() == want.as_tuple()
    assert single.as_tuple() == field_formula_at_1000(limbs[0]).as_tuple()


def field_formula_at_1000(value):
    with decimal.localcontext(decimal.Context(prec=1000)):
        return field_formula(value)


def test_zeros_and_argument_conversion(zr, prec1000):
    for zero in (0.0, -0.0, 0):
        d = zr.ZEKResult._fp64_to_decimal(zero)
        assert d == 0 and str(d) == "0"
    assert zr.ZEKResult._fp64_to_decimal(1) == zr.ZEKResult._fp64_to_decimal(1.0)
    assert zr.ZEKResult._fp64_to_decimal(True) == 1
    assert zr.ZEKResult._fp64_to_decimal(2**53 + 1) == 2**53  # rounded to the nearest float64
    assert zr.ZEKResult._fp64_to_decimal(f64([0.75])) == Decimal("0.75")
    with pytest.raises(TypeError):
        zr.ZEKResult._fp64_to_decimal("1.0")
    with pytest.raises(OverflowError):
        zr.ZEKResult._fp64_to_decimal(10**400)
    with pytest.raises(TypeError, match=r"^_fp64_to_decimal\(\) takes exactly 1 positional argument \(2 given\)$"):
        zr.ZEKResult._fp64_to_decimal(1.0, 2.0)
    # a static method: through an instance it takes no self
    assert zr.ZEKResult([])._fp64_to_decimal(0.5) == Decimal("0.5")


def test_non_finite_values(zr, prec1000):
    conv = zr.ZEKResult._fp64_to_decimal
    assert conv(math.inf) == Decimal("Infinity")
    assert conv(-math.inf) == Decimal("-Infinity")
    assert conv(math.nan).is_nan() and conv(-math.nan).is_nan()
    assert conv(from_bits(0x7FF0000000000001)).is_nan()  # a NaN with a payload
    assert zr.ZEKResult([f64(math.inf), f64(1.0)]).to_decimal() == Decimal("Infinity")


# ---------------------------------------------------------------------------
# to_decimal


def test_to_decimal_keeps_what_no_float64_holds(zr, prec1000):
    tiny = 2.0**-60
    d = zr.ZEKResult([f64(1.0), f64(tiny)]).to_decimal()
    assert Fraction(d) == 1 + Fraction(1, 2**60)
    assert d != Decimal(1.0 + tiny)
    cancelled = zr.ZEKResult([f64(1.0), f64(tiny), f64(-tiny)]).to_decimal()
    assert cancelled == 1 and cancelled.as_tuple().exponent == -112
    assert str(cancelled) == "1." + "0" * 112


def test_to_decimal_element_selection(zr, prec1000):
    r = zr.ZEKResult([f64([1.0, 2.0, 3.0]), f64([0.5, 0.25, 0.125])])
    assert r.to_decimal(index=(1,)) == Decimal("2.25")
    assert r.to_decimal() == Decimal("1.5")
    grid = zr.ZEKResult([f64([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), f64([[0.5] * 3] * 2)])
    assert grid.to_decimal() == Decimal("1.5")
    assert grid.to_decimal((1, 2)) == Decimal("6.5")
    with pytest.raises(RuntimeError):
        grid.to_decimal(index=(0,))  # selects three elements
    with pytest.raises(IndexError):
        r.to_decimal((5,))
    # each limb is read its own way: a one-element limb beside a 3-element one
    assert zr.ZEKResult([f64([1.0, 2.0, 3.0]), f64([0.5])]).to_decimal() == Decimal("1.5")


def test_to_decimal_empty_and_grown_lists(zr, prec1000):
    assert zr.ZEKResult([]).to_decimal() == 0
    assert zr.ZEKResult([]).to_decimal((3, 4)) == 0
    limbs = [f64(1.0)]
    r = zr.ZEKResult(limbs)
    limbs.append(f64(0.5))
    assert r.to_decimal() == Decimal("1.5")
    assert r.collapse().item() == 1.0


@pytest.mark.parametrize("index, got", [(1, "int"), ([1], "list"), (torch.Size([1]), "torch.Size")])
def test_to_decimal_index_type(zr, index, got):
    with pytest.raises(TypeError) as info:
        zr.ZEKResult([f64([1.0, 2.0])]).to_decimal(index)
    assert str(info.value) == f"Argument 'index' has incorrect type (expected tuple, got {got})"


def test_to_decimal_goes_through_the_instance(zr, prec1000):
    r = zr.ZEKResult([f64(1.0), f64(2.0)])
    seen = []
    r._fp64_to_decimal = lambda v: seen.append(v) or Decimal(1)
    assert r.to_decimal() == 2 and seen == [1.0, 2.0]


def test_to_decimal_of_a_complex_limb_fails(zr):
    with pytest.raises(TypeError):
        zr.ZEKResult([torch.tensor(1 + 2j)]).to_decimal()
