"""zek_add and zek_sub on their three roads: limb lists, TwoSum, kernel."""

import math
from fractions import Fraction

import pytest
import torch

from elementwise_reference import COUNT_MISMATCHES, bits, fractions, same, spread

# Pairs whose sums and differences round, cancel, carry or underflow.
SPECIAL = [
    (1e16, 1.0),
    (0.1, 0.2),
    (1.0, -1.0 + 2.0**-53),
    (2.0**53, 1.0),
    (5e-324, 1.0),
    (-5e-324, 2.0**-1070),
    (1e300, -1e284),
    (-0.0, -0.0),
]


def operands(seed):
    x, y = spread(1000, seed), spread(1000, seed + 1)
    sx, sy = zip(*SPECIAL)
    return torch.cat([x, torch.tensor(sx, dtype=torch.float64)]), torch.cat([y, torch.tensor(sy, dtype=torch.float64)])


def exact(op, x, y):
    return [a + b if op == "add" else a - b for a, b in zip(fractions(x), fractions(y))]


@pytest.mark.parametrize("op", ["add", "sub"])
class TestKernelRoad:
    def test_value_and_error_are_the_exact_result(self, zr, trace, op):
        x, y = operands(1)
        result = getattr(zr, f"zek_{op}")(x, y)
        out, out_err = trace.outputs()
        assert trace.fetched == [f"zek_{op}_kernel"]
        want = exact(op, x, y)
        assert [a + b for a, b in zip(fractions(out), fractions(out_err))] == want
        # out + out_err is the correctly rounded result, which IEEE float64
        # addition also is, signed zeros included (-0.0 + -0.0 is -0.0).
        assert [float(w) for w in want] == result.tolist()
        assert bits(result) == bits(x + y if op == "add" else x - y)

    def test_shape_dtype_and_pairing(self, zr, op):
        x = torch.arange(6, dtype=torch.float32).reshape(2, 3)
        y = torch.arange(10, 16, dtype=torch.int64).reshape(3, 2)  # paired in row-major order
        result = getattr(zr, f"zek_{op}")(x, y)
        assert result.shape == (2, 3) and result.dtype == torch.float64
        sign = 1 if op == "add" else -1
        assert result.reshape(-1).tolist() == [i + sign * (10 + i) for i in range(6)]

    def test_expanded_y_is_made_contiguous(self, zr, op):
        x = torch.ones(2, 3, dtype=torch.float64)
        bias = torch.tensor([1.0, 2.0, 3.0], dtype=torch.float64).expand(2, 3)
        result = getattr(zr, f"zek_{op}")(x, bias)
        sign = 1 if op == "add" else -1
        assert result.tolist() == [[1 + sign * b for b in (1.0, 2.0, 3.0)]] * 2

    @pytest.mark.parametrize("x_shape, y_shape", COUNT_MISMATCHES)
    def test_count_mismatch_is_refused_before_anything_runs(self, zr, trace, op, x_shape, y_shape):
        x = torch.ones(x_shape, dtype=torch.float64)
        y = torch.ones(y_shape, dtype=torch.float64)
        with pytest.raises(ValueError) as info:
            getattr(zr, f"zek_{op}")(x, y)
        assert str(info.value) == (
            f"zek_{op}(): y has {y.numel()} elements but x has {x.numel()}; "
            "both operands must hold the same number of elements")
        assert trace.allocated == [] and trace.fetched == [] and trace.starts == []

    def test_operands_are_left_unchanged(self, zr, op):
        x, y = operands(3)
        x0, y0 = x.clone(), y.clone()
        getattr(zr, f"zek_{op}")(x, y)
        assert bits(x) == bits(x0) and bits(y) == bits(y0)


NON_FINITE = [
    # x, y, x + y, x - y: the IEEE results reach the caller (the error is 0).
    (math.inf, 1.0, math.inf, math.inf),
    (-math.inf, -math.inf, -math.inf, math.nan),
    (math.inf, -math.inf, math.nan, math.inf),
    (math.nan, 1.0, math.nan, math.nan),
    (1e308, 1e308, math.inf, 0.0),
    (-1.7e308, 1.7e308, 0.0, -math.inf),
]


@pytest.mark.parametrize("x, y, total, difference", NON_FINITE)
def test_kernel_road_non_finite(zr, trace, x, y, total, difference):
    tx, ty = torch.tensor([x], dtype=torch.float64), torch.tensor([y], dtype=torch.float64)
    for f, want in ((zr.zek_add, total), (zr.zek_sub, difference)):
        assert same(f(tx, ty), [want])
        out, out_err = trace.outputs()[-2:]
        if not math.isfinite(out.item()):
            assert out_err.item() == 0.0


def roads(zr, f, x, y):
    """The results of f(x, y) on every road, each collapsed to one tensor."""
    return {
        "kernel": f(x, y),
        "twosum": f(x, y, return_zek=True).collapse(),
        "limb, x a ZEKResult": f(zr.ZEKResult([x], "cpu"), y),
        "limb, y a ZEKResult": f(x, zr.ZEKResult([y], "cpu"), return_zek=True).collapse(),
    }


@pytest.mark.parametrize("x, y, total, difference", NON_FINITE)
def test_limb_carrying_roads_non_finite(zr, x, y, total, difference):
    # Element 0 is not finite; element 1 has an exact error of 1 to keep.
    tx, ty = torch.tensor([x, 1e16], dtype=torch.float64), torch.tensor([y, 1.0], dtype=torch.float64)
    for f, want, neighbour in ((zr.zek_add, total, 10**16 + 1), (zr.zek_sub, difference, 10**16 - 1)):
        for r in (f(tx, ty, return_zek=True), f(zr.ZEKResult([tx], "cpu"), ty, return_zek=True)):
            assert r.n_limbs == 2
            assert r.limbs[1].tolist() == [0.0, 1.0 if f is zr.zek_add else -1.0]  # no NaN from inf - inf
            assert same(r.collapse(), [want, 1e16])
            assert r.to_decimal((1,)) == neighbour
        for road, result in roads(zr, f, tx, ty).items():
            assert same(result[:1], [want]), road


def test_infinite_sum_keeps_a_zero_error(zr):
    r = zr.zek_add(torch.tensor([math.inf, 1e308]), torch.tensor([1.0, 1e308]), return_zek=True)
    assert [l.tolist() for l in r.limbs] == [[math.inf, math.inf], [0.0, 0.0]]
    assert r.collapse().tolist() == [math.inf, math.inf]
    s, e = zr._twosum_f64(torch.tensor(1e308), torch.tensor(1e308))  # the raw TwoSum keeps its NaN
    assert s.item() == math.inf and math.isnan(e.item())


@pytest.mark.parametrize(
    "x, y, total, difference",
    [
        (-0.0, -0.0, -0.0, 0.0),
        (-0.0, 0.0, 0.0, -0.0),
        (0.0, -0.0, 0.0, 0.0),
        (0.0, 0.0, 0.0, 0.0),
        (1.0, -1.0, 0.0, 2.0),
        (-5e-324, 5e-324, 0.0, -1e-323),
    ],
)
def test_zero_sign_is_the_same_on_every_road(zr, x, y, total, difference):
    tx, ty = torch.tensor(x, dtype=torch.float64), torch.tensor(y, dtype=torch.float64)
    for f, want in ((zr.zek_add, total), (zr.zek_sub, difference)):
        results = roads(zr, f, tx, ty)
        for road, result in results.items():
            assert same(result, [want]), road
        assert len({zr.zek_checksum(r) for r in results.values()}) == 1


@pytest.mark.parametrize("op", ["add", "sub"])
class TestTwoSumRoad:
    def test_two_limbs_hold_the_exact_result(self, zr, trace, op):
        x, y = operands(5)
        r = getattr(zr, f"zek_{op}")(x, y, return_zek=True)
        assert trace.fetched == []
        assert isinstance(r, zr.ZEKResult) and r.n_limbs == 2 and r.device == "cpu"
        s, e = r.limbs
        assert [a + b for a, b in zip(fractions(s), fractions(e))] == exact(op, x, y)

    def test_broadcast_shapes(self, zr, op):
        x = torch.tensor([[1.0], [2.0]], dtype=torch.float32)
        y = torch.tensor([1e-30, 1.0, 3.0], dtype=torch.float64)
        s, e = getattr(zr, f"zek_{op}")(x, y, return_zek=True).limbs
        assert s.shape == e.shape == (2, 3)
        want = [[Fraction(a) + (1 if op == "add" else -1) * Fraction(b) for b in y.tolist()] for a in (1.0, 2.0)]
        assert [[Fraction(p) + Fraction(q) for p, q in zip(rs, re)] for rs, re in zip(s.tolist(), e.tolist())] == want

    def test_python_number_becomes_a_cuda_tensor(self, zr, trace, op):
        t = torch.tensor([0.5, 1e-20], dtype=torch.float64)
        r = getattr(zr, f"zek_{op}")(2.0, t, return_zek=True)
        assert trace.tensor_calls == [(2.0, {"dtype": torch.float64, "device": "cuda"})]
        # The device text is the made tensor's (here the host stand-in's).
        assert r.device == "cpu"
        sign = 1 if op == "add" else -1
        assert [Fraction(a) + Fraction(b) for a, b in zip(*(l.tolist() for l in r.limbs))] == [
            2 + sign * Fraction(v) for v in t.tolist()
        ]


def test_sub_of_itself_gives_two_zero_limbs(zr):
    a = spread(50, 9)
    s, e = zr.zek_sub(a, a, return_zek=True).limbs
    assert s.tolist() == [0.0] * 50 and e.tolist() == [0.0] * 50


@pytest.mark.parametrize("op", ["add", "sub"])
class TestLimbRoad:
    def test_chain_keeps_every_error(self, zr, trace, op):
        x, y, z = spread(300, 11), spread(300, 12), spread(300, 13)
        f = getattr(zr, f"zek_{op}")
        r = f(f(x, y, return_zek=True), z, return_zek=True)
        assert trace.fetched == []
        assert isinstance(r, zr.ZEKResult) and 1 <= r.n_limbs <= 4
        sign = 1 if op == "add" else -1
        want = [(a + sign * b) + sign * c for a, b, c in zip(fractions(x), fractions(y), fractions(z))]
        got = [sum(parts, Fraction(0)) for parts in zip(*(fractions(l) for l in r.limbs))]
        assert got == want

    def test_without_flag_collapses(self, zr, op):
        big = torch.tensor([1e16], dtype=torch.float64)
        one = torch.tensor([1.0], dtype=torch.float64)
        r = zr.ZEKResult([big, one])
        result = getattr(zr, f"zek_{op}")(r, one)
        assert isinstance(result, torch.Tensor) and result.dtype == torch.float64
        assert result.item() == (1e16 + 2.0 if op == "add" else 1e16)

    def test_device_text_comes_from_x(self, zr, op):
        t = torch.tensor([1.0], dtype=torch.float64)
        f = getattr(zr, f"zek_{op}")
        assert f(zr.ZEKResult([t]), t, return_zek=True).device == "cuda"  # the stored default, unchanged
        assert f(zr.ZEKResult([t], "cuda:3"), t, return_zek=True).device == "cuda:3"
        assert f(t, zr.ZEKResult([t], "cuda:3"), return_zek=True).device == "cpu"

    def test_number_beside_a_zek_result_fails(self, zr, op):
        r = zr.ZEKResult([torch.tensor([1.0], dtype=torch.float64)])
        with pytest.raises(AttributeError):
            getattr(zr, f"zek_{op}")(r, 2.0)


def test_number_on_kernel_road_fails_without_allocating(zr, trace):
    with pytest.raises(AttributeError):
        zr.zek_add(2.0, torch.ones(2, dtype=torch.float64))
    assert trace.allocated == [] and trace.fetched == []


def test_thread_count_does_not_change_bits(zr):
    zek_host = pytest.importorskip("zek_host")
    if not hasattr(zek_host, "set_num_threads"):
        pytest.skip("the host platform has no thread-count control")
    x, y = spread(1 << 20, 21), spread(1 << 20, 22)
    before = zek_host.get_num_threads()
    try:
        default = zr.zek_add(x, y)
        zek_host.set_num_threads(1)
        single = zr.zek_add(x, y)
    finally:
        zek_host.set_num_threads(before)
    assert torch.equal(default.view(torch.int64), single.view(torch.int64))
    assert torch.equal(default, x + y)  # IEEE addition rounds the exact sum as TwoSum's value does
