"""The eight one-operand kernel functions: values against exact references,
non-finite inputs, the operand forms and the result forms."""

import decimal
import math
from fractions import Fraction

import numpy as np
import pytest
import torch

from elementwise_reference import bits, same, spread

CTX = decimal.Context(prec=60)  # independent of the 1000 digits the module sets on import


def d_exp(v):
    return CTX.exp(decimal.Decimal(v))


def d_tanh(v):
    e = d_exp(2 * v)
    return CTX.divide(e - 1, e + 1)


def d_sigmoid(v):
    return CTX.divide(1, 1 + d_exp(-v))


def uniform(lo, hi, n, seed):
    return torch.from_numpy(np.random.default_rng(seed).uniform(lo, hi, n))


# name, inputs, reference as a Decimal, allowed error in units of the last place
CORRECTLY_ROUNDED_UP_TO = [
    ("zek_exp", uniform(-700, 700, 400, 1), d_exp, 1),
    ("zek_log", spread(400, 2).abs(), lambda v: CTX.ln(decimal.Decimal(v)), 1),
    ("zek_tanh", torch.cat([uniform(-20, 20, 300, 3), spread(100, 4, -40, 0)]), d_tanh, 2),
    ("zek_sigmoid", uniform(-740, 740, 400, 5), d_sigmoid, 3),
]


@pytest.mark.parametrize("name, x, reference, ulps", CORRECTLY_ROUNDED_UP_TO, ids=[r[0] for r in CORRECTLY_ROUNDED_UP_TO])
def test_transcendental_against_high_precision(zr, name, x, reference, ulps):
    result = getattr(zr, name)(x)
    for v, r in zip(x.tolist(), result.tolist()):
        want = reference(v)
        assert abs(Fraction(r) - Fraction(want)) <= ulps * Fraction(math.ulp(float(want))), (v, r, want)


def test_sqrt_is_correctly_rounded(zr):
    x = torch.cat([spread(500, 6).abs(), torch.tensor([2.0, 5e-324, 1.7e308], dtype=torch.float64)])
    for v, r in zip(x.tolist(), zr.zek_sqrt(x).tolist()):
        half = Fraction(math.ulp(r)) / 2
        # r is the float nearest to sqrt(v): v lies between the squares of r's rounding neighbours.
        assert (Fraction(r) - half) ** 2 <= Fraction(v) <= (Fraction(r) + half) ** 2


def test_exact_kernels(zr):
    x = torch.cat([spread(200, 7), torch.tensor([0.0, -0.0, 5e-324, -5e-324], dtype=torch.float64)])
    assert bits(zr.zek_neg(x)) == bits(-x)
    values = x.tolist()
    assert zr.zek_relu(x).tolist() == [max(v, 0.0) for v in values]
    slope = 0.1
    assert zr.zek_leaky_relu(x, slope).tolist() == [v if v >= 0 else slope * v for v in values]


NAN, INF = math.nan, math.inf
NON_FINITE = [
    ("zek_neg", [NAN, INF, 0.0], [NAN, -INF, -0.0]),
    ("zek_relu", [NAN, INF, -INF], [NAN, INF, 0.0]),
    ("zek_leaky_relu", [NAN, INF, -INF], [NAN, INF, -INF]),
    ("zek_exp", [NAN, INF, -INF, 710.0], [NAN, INF, 0.0, INF]),
    ("zek_log", [NAN, INF, 0.0, -0.0, -1.0], [NAN, INF, -INF, -INF, NAN]),
    ("zek_sqrt", [NAN, INF, -1.0, -0.0, -INF], [NAN, INF, NAN, -0.0, NAN]),
    ("zek_sigmoid", [NAN, INF, -INF, -1000.0, 1000.0], [NAN, 1.0, 0.0, 0.0, 1.0]),
    ("zek_tanh", [NAN, INF, -INF, -1000.0], [NAN, 1.0, -1.0, -1.0]),
]


@pytest.mark.parametrize("name, x, want", NON_FINITE, ids=[row[0] for row in NON_FINITE])
def test_non_finite_and_domain_edges(zr, name, x, want):
    assert same(getattr(zr, name)(torch.tensor(x, dtype=torch.float64)), want)


NAMES = ["zek_relu", "zek_neg", "zek_exp", "zek_log", "zek_sqrt", "zek_sigmoid", "zek_tanh", "zek_leaky_relu"]
# The tensor library's float64 functions, close enough here: these tests are about
# conversions, shapes and result forms; the values are tested above.
REFERENCE = {
    "zek_relu": torch.relu,
    "zek_neg": torch.neg,
    "zek_exp": torch.exp,
    "zek_log": torch.log,
    "zek_sqrt": torch.sqrt,
    "zek_sigmoid": torch.sigmoid,
    "zek_tanh": torch.tanh,
    "zek_leaky_relu": lambda t: torch.nn.functional.leaky_relu(t, 0.01),
}


def assert_close(result, want):
    torch.testing.assert_close(result, want, rtol=1e-15, atol=0, equal_nan=True)


@pytest.mark.parametrize("name", NAMES)
class TestForms:
    def test_dtypes_shapes_and_layout(self, zr, name):
        f, ref = getattr(zr, name), REFERENCE[name]
        for x in (
            torch.tensor([[1, 2, 3], [4, 5, 6]], dtype=torch.int32),
            torch.tensor([True, False]),
            torch.tensor([0.5, 2.0], dtype=torch.float32),
            torch.tensor(3.0, dtype=torch.float64),  # 0-d
        ):
            result = f(x)
            assert result.dtype == torch.float64 and result.shape == x.shape
            assert_close(result, ref(x.double()))
        t = torch.tensor([[-1.0, 2.0, 3.0], [4.0, -5.0, 6.0]], dtype=torch.float64).t()  # 3 x 2, not contiguous
        result = f(t)
        assert result.shape == (3, 2) and result.is_contiguous()
        assert_close(result, ref(t))

    def test_operand_is_neither_changed_nor_shared(self, zr, name):
        x = torch.tensor([0.25, 4.0, -9.0], dtype=torch.float64)  # contiguous float64: the kernel reads x itself
        before = x.clone()
        result = getattr(zr, name)(x)
        assert bits(x) == bits(before)
        assert result.data_ptr() != x.data_ptr() and not result.requires_grad

    def test_zek_result_operand(self, zr, name):
        f, ref = getattr(zr, name), REFERENCE[name]
        limbs = [torch.tensor([1.0, -2.0], dtype=torch.float64), torch.tensor([2.0**-60, 0.5], dtype=torch.float64)]
        r = zr.ZEKResult(limbs, "cuda:7")
        plain = f(r)
        assert isinstance(plain, torch.Tensor)
        assert_close(plain, ref(r.collapse()))
        one = f(r, return_zek=True)
        # The device text is the collapsed tensor's, not the text stored in r.
        assert isinstance(one, zr.ZEKResult) and one.n_limbs == 1 and one.device == "cpu"
        assert_close(one.limbs[0], plain)

    def test_return_zek_by_position_and_truth_value(self, zr, name):
        f = getattr(zr, name)
        x = torch.tensor([1.0, 2.0], dtype=torch.float64)
        extra = {"zek_exp": (30,), "zek_log": (30,), "zek_sqrt": (5,), "zek_leaky_relu": (0.2,)}.get(name, ())
        for flag, is_zek in ((True, True), ("yes", True), (0, False), (None, False)):
            assert isinstance(f(x, *extra, flag), zr.ZEKResult) is is_zek


def test_unused_counts_change_nothing(zr):
    x = spread(100, 8).abs()
    assert bits(zr.zek_exp(x, terms=5)) == bits(zr.zek_exp(x, terms=2.9)) == bits(zr.zek_exp(x.clone()))
    assert bits(zr.zek_log(x, terms=True)) == bits(zr.zek_log(x))
    assert bits(zr.zek_sqrt(x, iterations=100)) == bits(zr.zek_sqrt(x))
