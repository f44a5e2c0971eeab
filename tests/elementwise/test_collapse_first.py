"""Rounding, remainder, absolute value, clamp, rsqrt and pow on collapsed values."""

import decimal
import math
from fractions import Fraction

import pytest
import torch

from elementwise_reference import same, spread


def f64(*values):
    return torch.tensor(values, dtype=torch.float64)


ROUNDING = [
    # name, inputs, results
    ("zek_round", [0.5, 1.5, 2.5, -0.5, -2.7], [0.0, 2.0, 2.0, -0.0, -3.0]),
    ("zek_floor", [-2.7, 2.7, -0.0], [-3.0, 2.0, -0.0]),
    ("zek_ceil", [-2.7, 2.7, -0.5], [-2.0, 3.0, -0.0]),
    ("zek_trunc", [-2.7, 2.7, -0.3], [-2.0, 2.0, -0.0]),
    ("zek_abs", [-2.7, -0.0, -math.inf], [2.7, 0.0, math.inf]),
]


@pytest.mark.parametrize("name, x, want", ROUNDING, ids=[r[0] for r in ROUNDING])
def test_rounding_and_abs(zr, name, x, want):
    assert same(getattr(zr, name)(f64(*x)), want)


def test_fmod_takes_the_sign_of_x(zr):
    result = zr.zek_fmod(f64(-7.0, 7.0, 5.5, 1.0), f64(3.0, -3.0, 2.0, 0.0))
    assert same(result, [-1.0, 1.0, 1.5, math.nan])
    # Broadcast shapes: the one case whose result shape is not x's.
    assert zr.zek_fmod(f64(7.0, 8.0).reshape(2, 1), f64(3.0, 5.0, 7.0)).shape == (2, 3)


def test_collapse_rounds_first(zr):
    # The exact value lies just below 1, but the collapse rounds it to 1.0.
    r = zr.ZEKResult([f64(1.0, 1.0), f64(-(2.0**-60), -(2.0**-60))])
    assert zr.zek_floor(r).tolist() == [1.0, 1.0]
    y = zr.ZEKResult([f64(3.0), f64(2.0**-60)])
    assert zr.zek_fmod(f64(7.0), y).tolist() == [1.0]


def test_clamp(zr):
    x = f64(1.0, 3.0, 6.0)
    assert same(zr.zek_clamp(x, 2, 5), [2.0, 3.0, 5.0])  # integer bounds work as floats
    assert same(zr.zek_clamp(x, 5.0, 2.0), [2.0, 2.0, 2.0])  # min above max: max wins
    assert zr.zek_clamp(torch.tensor([1, 9], dtype=torch.int64), 2, 5).dtype == torch.float64


def test_rsqrt_is_the_reciprocal_of_the_square_root(zr):
    x = torch.cat([spread(300, 51).abs(), f64(0.0, -0.0, 4.0)])
    result = zr.zek_rsqrt(x)
    # Two correctly rounded steps: sqrt, then 1.0 / s.
    want = [math.inf, -math.inf, 0.5]
    assert same(result[-3:], want)
    for v, r in zip(x[:-3].tolist(), result[:-3].tolist()):
        assert r == 1.0 / math.sqrt(v)


def test_pow_goes_through_log_and_exp(zr):
    ctx = decimal.Context(prec=60)
    x = spread(300, 53, -20, 20).abs()
    for a in (2, 0.5, -1.5, 0.0):
        result = zr.zek_pow(x, a)
        for v, r in zip(x.tolist(), result.tolist()):
            want = Fraction(ctx.power(decimal.Decimal(v), decimal.Decimal(a)))
            # exp(a * log(v)): the roundings of log(v) and of the product, about
            # |a log v| * 2**-52 in absolute terms, become relative errors of exp.
            bound = (abs(a * math.log(v)) + 2) * Fraction(2.0**-51)
            assert abs(Fraction(r) - want) <= bound * want, (v, a, r)
    # No sign handling and no integer-power path: log of a negative is NaN, log 0 is -inf.
    assert same(zr.zek_pow(f64(-2.0, 0.0), 2), [math.nan, 0.0])


@pytest.mark.parametrize(
    "name, args",
    [
        ("zek_floor", ()),
        ("zek_fmod", (f64(3.0, 3.0),)),
        ("zek_abs", ()),
        ("zek_clamp", (0.0, 1.0)),
        ("zek_rsqrt", ()),
        ("zek_pow", (2.0,)),
    ],
)
def test_return_zek_gives_one_limb_with_the_collapsed_device(zr, name, args):
    limbs = [f64(4.0, 9.0), f64(2.0**-60, 0.0), f64(0.0, 2.0**-70), f64(2.0**-120, 0.0)]
    r = zr.ZEKResult(limbs, "cuda:3")
    f = getattr(zr, name)
    one = f(r, *args, return_zek=True)
    assert isinstance(one, zr.ZEKResult) and one.n_limbs == 1 and one.device == "cpu"
    plain = f(r, *args)
    assert isinstance(plain, torch.Tensor) and plain.dtype == torch.float64 and plain.shape == (2,)
    assert same(one.limbs[0], plain.tolist())
    for flag, is_zek in (("yes", True), (0, False), (None, False)):
        assert isinstance(f(r, *args, return_zek=flag), zr.ZEKResult) is is_zek


def test_numbers_are_not_operands(zr):
    with pytest.raises(AttributeError, match="is_cuda"):
        zr.zek_floor(2.5)
    with pytest.raises(AttributeError, match="double"):
        zr.zek_abs(2.5)
    with pytest.raises(AttributeError, match="double"):
        zr.zek_fmod(f64(7.0), 3.0)
