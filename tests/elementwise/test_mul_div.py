"""zek_mul and zek_div: the value-and-error kernels and the propagation of ZEKResult."""

import math
from fractions import Fraction

import pytest
import torch

from elementwise_reference import COUNT_MISMATCHES, bits, fractions, same, spread

SPECIAL_PRODUCTS = [
    (0.1, 0.1),
    (1.0 + 2.0**-52, 1.0 - 2.0**-53),
    (3.0, 1.0 / 3.0),
    (1e300, 1e-300),
    (-0.0, 5.0),
]

SPECIAL_QUOTIENTS = [(1.0, 3.0), (2.0, 3.0), (1.0, 10.0), (-7.0, 0.1), (1.0, 1.0 + 2.0**-52), (-0.0, 5.0)]


def operands(seed, specials):
    x, y = spread(1000, seed), spread(1000, seed + 1)
    sx, sy = zip(*specials)
    return torch.cat([x, torch.tensor(sx, dtype=torch.float64)]), torch.cat([y, torch.tensor(sy, dtype=torch.float64)])


class TestMul:
    def test_product_and_error_are_exact(self, zr, trace):
        x, y = operands(31, SPECIAL_PRODUCTS)
        r = zr.zek_mul(x, y, return_zek=True)
        assert trace.fetched == ["zek_mul_kernel"]
        p, e = r.limbs
        assert p.data_ptr() == trace.outputs()[0].data_ptr()  # the limbs are the kernel's buffers
        want = [a * b for a, b in zip(fractions(x), fractions(y))]
        assert bits(p) == bits(x * y)  # the rounded product
        assert [Fraction(u) + Fraction(v) for u, v in zip(p.tolist(), e.tolist())] == want

    def test_plain_result_is_the_correctly_rounded_product(self, zr):
        x, y = operands(33, SPECIAL_PRODUCTS)
        result = zr.zek_mul(x, y)
        # value + error rounds to the product (a zero product comes back as +0.0).
        assert isinstance(result, torch.Tensor) and result.tolist() == (x * y).tolist()


class TestDiv:
    def test_quotient_and_correction(self, zr):
        x, y = operands(41, SPECIAL_QUOTIENTS)
        q, e = zr.zek_div(x, y, return_zek=True).limbs
        assert bits(q) == bits(x / y)
        for a, b, qi, ei in zip(fractions(x), fractions(y), q.tolist(), e.tolist()):
            true = a / b
            # The correction carries the remainder: the pair is good to about 2**-104.
            assert abs(true - (Fraction(qi) + Fraction(ei))) <= abs(true) * Fraction(1, 2**104)

    def test_plain_result(self, zr):
        x, y = operands(43, SPECIAL_QUOTIENTS)
        result = zr.zek_div(x, y)
        assert result.tolist() == (x / y).tolist()


NON_FINITE = [
    # x, y, x * y, x / y
    (math.inf, 2.0, math.inf, math.inf),
    (1e200, 1e200, math.inf, 1.0),
    (1e-200, 1e-200, 0.0, 1.0),
    (1.0, 0.0, 0.0, math.inf),
    (-1.0, 0.0, -0.0, -math.inf),
    (0.0, 0.0, 0.0, math.nan),
    (math.inf, math.inf, math.inf, math.nan),
    (math.nan, 1.0, math.nan, math.nan),
    (1e300, 1e-300, 1e300 * 1e-300, math.inf),
]


@pytest.mark.parametrize("x, y, product, quotient", NON_FINITE)
def test_non_finite(zr, x, y, product, quotient):
    tx, ty = torch.tensor([x], dtype=torch.float64), torch.tensor([y], dtype=torch.float64)
    for f, want in ((zr.zek_mul, product), (zr.zek_div, quotient)):
        value, error = f(tx, ty, return_zek=True).limbs
        assert same(value, [want])  # the IEEE result, signed zeros included
        if not math.isfinite(want):
            assert error.item() == 0.0  # so that inf stays inf in value + error
        plain = f(tx, ty).item()
        assert plain == want or (math.isnan(plain) and math.isnan(want))


@pytest.mark.parametrize("name", ["zek_mul", "zek_div"])
class TestForms:
    def test_zek_result_operand_propagates(self, zr, name):
        f = getattr(zr, name)
        a = torch.tensor([[3.0, 5.0]], dtype=torch.float64)
        r = zr.ZEKResult([a, torch.full((1, 2), 2.0**-60, dtype=torch.float64)], "cuda:5")
        for result in (f(r, a), f(a, r)):
            assert isinstance(result, zr.ZEKResult) and result.n_limbs == 2
            # The collapsed value entered the kernel; shape and device are those of the tensor that went in.
            assert result.device == "cpu" and result.shape == (1, 2)
            assert [l.shape for l in result.limbs] == [(1, 2), (1, 2)]
        value = f(r, a).collapse()
        assert value.tolist() == (a * a if name == "zek_mul" else a / a).tolist()

    def test_return_zek_truth_value(self, zr, name):
        f = getattr(zr, name)
        t = torch.tensor([2.0, 4.0], dtype=torch.float64)
        for flag, is_zek in ((1, True), ("yes", True), (0, False), ([], False), (None, False)):
            assert isinstance(f(t, t, return_zek=flag), zr.ZEKResult) is is_zek

    def test_shapes_dtypes_and_layout(self, zr, name):
        f = getattr(zr, name)
        x = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], dtype=torch.float32).t()  # non-contiguous, 3 x 2
        y = torch.arange(1, 7, dtype=torch.int32)  # another shape, same count: row-major pairing
        result = f(x, y)
        assert result.shape == (3, 2) and result.dtype == torch.float64
        flat_x = [1.0, 4.0, 2.0, 5.0, 3.0, 6.0]
        want = [a * b if name == "zek_mul" else a / b for a, b in zip(flat_x, range(1, 7))]
        assert result.reshape(-1).tolist() == want

    def test_zero_d(self, zr, name):
        r = getattr(zr, name)(torch.tensor(6.0), torch.tensor(2.0), return_zek=True)
        assert [l.shape for l in r.limbs] == [(), ()]

    @pytest.mark.parametrize("x_shape, y_shape", COUNT_MISMATCHES)
    def test_count_mismatch_is_refused_before_anything_runs(self, zr, trace, name, x_shape, y_shape):
        x, y = torch.ones(x_shape), torch.ones(y_shape)
        with pytest.raises(ValueError) as info:
            getattr(zr, name)(x, y)
        assert str(info.value) == (
            f"{name}(): y has {y.numel()} elements but x has {x.numel()}; "
            "both operands must hold the same number of elements")
        assert trace.allocated == [] and trace.fetched == []
        # A ZEKResult operand is collapsed first and then counted the same way.
        with pytest.raises(ValueError):
            getattr(zr, name)(zr.ZEKResult([x.double()], "cpu"), y)

    def test_number_operand_fails_before_allocating(self, zr, trace, name):
        for x, y in ((2.0, torch.ones(2)), (torch.ones(2), 2.0)):
            with pytest.raises(AttributeError):
                getattr(zr, name)(x, y)
        assert trace.allocated == [] and trace.fetched == []
