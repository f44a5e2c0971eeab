"""The dot and matrix-product kernels: every output is the exact sum of its
products rounded greedily into limbs, checked bit for bit against
fractions.Fraction, at any thread count."""

import math
import random
from fractions import Fraction

import pytest
import torch

import zek_host

def f64(values):
    return torch.tensor(values, dtype=torch.float64)


def exact_dot(x, y):
    return sum((Fraction(a) * Fraction(b) for a, b in zip(x.tolist(), y.tolist())), Fraction(0))


def greedy_limbs(s, count):
    """[RN(s), RN(s - limb 0), ...] with 0 after a zero limb, as the kernels promise."""
    limbs = []
    for _ in range(count):
        try:
            limb = float(s)  # Fraction -> float rounds correctly (ties to even)
        except OverflowError:
            limb = math.inf if s > 0 else -math.inf
        limbs.append(limb)
        if limb == 0 or math.isinf(limb):
            break
        s -= Fraction(limb)
    return limbs + [0.0] * (count - len(limbs))


@pytest.fixture
def dot_seq(loader, cupy):
    def run(x, y, n=None, out=None):
        out = torch.zeros(4, dtype=torch.float64) if out is None else out
        n = x.numel() if n is None else n
        args = (cupy.from_dlpack(x), cupy.from_dlpack(y), cupy.from_dlpack(out), n)
        loader.get_kernel("zek_dot_seq_kernel").function((1, 1, 1), (1, 1, 1), args)
        return out.tolist()

    return run


@pytest.fixture
def dot_par(loader, cupy):
    def run(x, y, outs=None):
        outs = [torch.zeros(1, dtype=torch.float64) for _ in range(3)] if outs is None else outs
        n = x.numel()
        views = [cupy.from_dlpack(t) for t in (x, y, *outs)]
        loader.get_kernel("zek_dot_kernel").launch(*views, n, grid=((n + 255) // 256, 1, 1))
        return [o.item() for o in outs]

    return run


@pytest.fixture
def matmul(loader, cupy):
    def run(a, b, planes=None, grid=None, block=(16, 16, 1)):
        (m, k), (_, n) = a.shape, b.shape
        planes = [torch.zeros(m, n, dtype=torch.float64) for _ in range(3)] if planes is None else planes
        grid = ((n + 15) // 16, (m + 15) // 16, 1) if grid is None else grid
        args = tuple(cupy.from_dlpack(t) for t in (a, b, *planes)) + (m, n, k)
        loader.get_kernel("zek_matmul_kernel").function(grid, block, args)
        return planes

    return run


def gen_dot(n, condition, rng):
    """Ogita, Rump and Oishi's GenDot: vectors whose dot product has roughly
    the given condition number (sum |x y| / |x . y|)."""
    b = math.log2(condition)
    half = n // 2
    e = [round(rng.random() * b / 2) for _ in range(half)]
    e[0], e[-1] = round(b / 2) + 1, 0
    x = [(2 * rng.random() - 1) * 2.0**ei for ei in e]
    y = [(2 * rng.random() - 1) * 2.0**ei for ei in e]
    s = sum((Fraction(a) * Fraction(c) for a, c in zip(x, y)), Fraction(0))
    for i, ei in enumerate(round(b / 2 * (1 - j / max(1, n - half - 1))) for j in range(n - half)):
        xi = (2 * rng.random() - 1) * 2.0**ei
        yi = float(((2 * rng.random() - 1) * 2.0**ei - s) / Fraction(xi))
        x.append(xi)
        y.append(yi)
        s += Fraction(xi) * Fraction(yi)
    order = list(range(n))
    rng.shuffle(order)
    return f64([x[i] for i in order]), f64([y[i] for i in order])


@pytest.mark.parametrize("condition", [1e3, 1e16, 1e30])
def test_ill_conditioned_dots_are_exact(dot_seq, dot_par, condition):
    rng = random.Random(int(math.log10(condition)))
    for n in (7, 300, 2000):
        x, y = gen_dot(n, condition, rng)
        s = exact_dot(x, y)
        assert dot_seq(x, y) == greedy_limbs(s, 4)
        assert dot_par(x, y) == greedy_limbs(s, 3)


# (x, y): products that a plain fma split would get wrong or lose.
EXTREME = {
    "products that cancel exactly": ([1e300, 3.0, 1e300], [1e10, 1e-300, -1e10]),
    "products below the subnormal range": ([2.0**-540] * 4096, [2.0**-540] * 4096),
    "subnormal times subnormal": ([5e-324, 1e-310, 1.0], [5e-324, 3e-310, 2.0**-1074]),
    "subnormal products with inexact errors": ([1e-300, 3e-200, -1e-300], [1.1e-20, 7e-120, 1e-20]),
    "blocks of subnormal products": ([1e-300 * (1 + i / 600) for i in range(600)], [1.1e-20 * (1 + i % 7 / 7) for i in range(600)]),
    "overflowing products that cancel": ([1e308, 1e308, 2.0], [10.0, -10.0, 3.0]),
    "overflowing products that nearly cancel": ([1e308, 1e308], [10.0, -9.0]),
    "a sum past the range": ([1e308, 1e308], [1.5, 1.5]),
    "mixed scales": ([1e200, 1.0, 1e-200, -1e200], [1e100, 1e-16, 1e-100, 1e100]),
    "signed zeros": ([0.0, -0.0, 0.0], [-1.0, 2.0, 5.0]),
    # Sums below the smallest subnormal 2^-1074: rounded to it or to zero.
    "a sum of 0.75 * 2^-1074": ([2.0**-540], [1.5 * 2.0**-535]),
    "a sum of 2^-1075, a tie to zero": ([2.0**-540], [2.0**-535]),
    "a sum just above 2^-1075": ([2.0**-540, 2.0**-600], [2.0**-535, 2.0**-600]),
    "a sum far below 2^-1074": ([-(2.0**-600)], [2.0**-500]),
    "products of the largest doubles cancelling": ([1.7e308, 1.7e308, 1e-300], [1.7e308, -1.7e308, 3e-20]),
    "normal products cancelling to a subnormal": (
        [(1 + 2.0**-52) * 2.0**-480, -(2.0**-480)],
        [(1 + 2.0**-52) * 2.0**-480, (1 + 2.0**-51) * 2.0**-480],
    ),
}


@pytest.mark.parametrize("case", EXTREME, ids=list(EXTREME))
def test_extreme_products_are_exact(dot_seq, dot_par, matmul, case):
    x, y = (f64(v) for v in EXTREME[case])
    s = exact_dot(x, y)
    assert dot_seq(x, y) == greedy_limbs(s, 4)
    assert dot_par(x, y) == greedy_limbs(s, 3)
    # Five equal columns: four in one vector, one in the scalar tail.
    planes = matmul(x.view(1, -1), y.view(-1, 1).expand(-1, 5).contiguous())
    for j in range(5):
        assert [p[0, j].item() for p in planes] == greedy_limbs(s, 3)


@pytest.mark.parametrize(
    "x, y, want",
    [
        ([math.inf, 1.0], [0.0, 1.0], "nan"),
        ([math.inf, -math.inf], [1.0, 1.0], "nan"),
        ([math.nan, 1.0], [1.0, 1.0], "nan"),
        ([math.inf, 1e308], [2.0, -1e308], math.inf),
        ([-math.inf, 1.0], [1.0, 1.0], -math.inf),
    ],
)
def test_non_finite_products_follow_ieee(dot_seq, dot_par, x, y, want):
    for limbs in (dot_seq(f64(x), f64(y)), dot_par(f64(x), f64(y))):
        assert math.isnan(limbs[0]) if want == "nan" else limbs[0] == want
        assert all(v == 0 for v in limbs[1:])


def test_dot_limbs_are_written_over_the_outputs(dot_seq, dot_par):
    x, y = f64([1.0, 2.0]), f64([3.0, 2.0**-80])
    want = greedy_limbs(Fraction(3) + Fraction(2) ** -79, 4)
    assert dot_seq(x, y, out=f64([1.0, math.nan, 5.0, -7.0])) == want
    assert dot_par(x, y, outs=[f64([1.0]), f64([math.inf]), f64([2.0])]) == want[:3]


def test_dot_uses_only_the_first_n_pairs(dot_seq):
    x, y = f64([1.0, 2.0, 1e300]), f64([3.0, 4.0, 1e300])
    assert dot_seq(x, y, n=2) == [11.0, 0.0, 0.0, 0.0]


def normal_operands(shape, seed):
    return torch.randn(shape, generator=torch.Generator().manual_seed(seed), dtype=torch.float64)


def mixed_operands(shape, seed):
    """Entries of random sign across 2^-60 .. 2^60, with exact zeros."""
    g = torch.Generator().manual_seed(seed)
    mantissa = torch.rand(shape, generator=g, dtype=torch.float64) * 2 - 1
    exponent = torch.randint(-60, 61, shape, generator=g).to(torch.float64)
    values = mantissa * torch.exp2(exponent)
    values[torch.rand(shape, generator=g) < 0.05] = 0.0
    return values


def test_large_dot_is_the_same_at_every_thread_count(dot_seq, dot_par, thread_count):
    n = (1 << 20) + 3
    x, y = mixed_operands((n,), 1), mixed_operands((n,), 2)
    zek_host.set_num_threads(1)
    want_seq, want_par = dot_seq(x, y), dot_par(x, y)
    for threads in (2, 7, 15):
        zek_host.set_num_threads(threads)
        assert dot_seq(x, y) == want_seq
        assert dot_par(x, y) == want_par
    small = slice(0, 4096)
    assert dot_seq(x[small], y[small]) == greedy_limbs(exact_dot(x[small], y[small]), 4)


def test_well_scaled_dots_are_exact(dot_seq, dot_par):
    # Products within a few exponents of each other: the registers' fast path.
    x, y = normal_operands((5003,), 7), normal_operands((5003,), 8)
    s = exact_dot(x, y)
    assert dot_seq(x, y) == greedy_limbs(s, 4)
    assert dot_par(x, y) == greedy_limbs(s, 3)


@pytest.mark.parametrize("operands", [normal_operands, mixed_operands])
@pytest.mark.parametrize("m, k, n", [(1, 1, 1), (17, 33, 9), (5, 2100, 6), (2, 4100, 5), (3, 0, 5), (20, 7, 70)])
def test_matrix_elements_are_exact(matmul, operands, m, k, n):
    a, b = operands((m, k), m), operands((k, n), n)
    if m > 2 and k > 2:
        a[1, 0] = 1e-300  # products below the subnormal range in row 1
        a[2, 1] = 1e250  # and past 2^1009 in row 2 (with b's entries up to 2^60)
    planes = matmul(a, b)
    rows, cols = a.tolist(), b.t().tolist()
    for i in range(m):
        for j in range(n):
            s = sum((Fraction(p) * Fraction(q) for p, q in zip(rows[i], cols[j])), Fraction(0))
            assert [c[i, j].item() for c in planes] == greedy_limbs(s, 3), (i, j)


def test_matrix_rows_and_columns_with_non_finite_entries(matmul):
    a = f64([[1.0, 2.0], [math.inf, 1.0], [math.nan, 0.0]])
    b = f64([[1.0, 0.0, -1.0], [3.0, 1.0, 1.0]])
    c0 = matmul(a, b)[0]
    assert c0[0].tolist() == [7.0, 2.0, 1.0]
    assert c0[1, 0] == math.inf and math.isnan(c0[1, 1]) and c0[1, 2] == -math.inf  # inf * 0 is NaN
    assert torch.isnan(c0[2]).all()


def test_matrix_product_is_the_same_at_every_thread_count(matmul, thread_count):
    a, b = mixed_operands((70, 130), 3), mixed_operands((130, 45), 4)
    zek_host.set_num_threads(1)
    want = torch.stack(matmul(a, b))
    for threads in (2, 5, 15):
        zek_host.set_num_threads(threads)
        assert torch.equal(torch.stack(matmul(a, b)), want)


def test_threads_beyond_m_and_n_write_nothing(matmul, loader, cupy):
    a, b = mixed_operands((5, 4), 5), mixed_operands((4, 3), 6)
    sentinel = -7.25
    planes = [torch.full((5 * 3 + 9,), sentinel, dtype=torch.float64) for _ in range(3)]
    args = tuple(cupy.from_dlpack(t) for t in (a, b, *planes)) + (5, 3, 4)
    loader.get_kernel("zek_matmul_kernel").function((4, 2, 1), (16, 16, 1), args)
    want = [torch.zeros(5, 3, dtype=torch.float64) for _ in range(3)]
    matmul(a, b, want)
    for got, w in zip(planes, want):
        assert torch.equal(got[:15], w.view(-1))
        assert (got[15:] == sentinel).all()


def test_launches_that_miss_elements_or_read_too_far_are_refused(loader, cupy):
    a, b = torch.ones(17, 5, dtype=torch.float64), torch.ones(5, 33, dtype=torch.float64)
    planes = [torch.full((17, 33), -1.0, dtype=torch.float64) for _ in range(3)]
    kernel = loader.get_kernel("zek_matmul_kernel")

    def start(grid, a_=a, b_=b, sizes=(17, 33, 5)):
        views = tuple(cupy.from_dlpack(t) for t in (a_, b_, *planes))
        kernel.function(grid, (16, 16, 1), views + sizes)

    with pytest.raises(ValueError, match="does not cover"):
        start((2, 2, 1))  # 32 columns of 33
    with pytest.raises(ValueError, match="does not cover"):
        start((3, 1, 1))  # 16 rows of 17
    with pytest.raises(ValueError, match="b_fp64.*holds 165 elements, needs at least 198"):
        start((3, 2, 1), a_=torch.ones(17, 6, dtype=torch.float64), sizes=(17, 33, 6))  # K = 6 reads past b
    with pytest.raises(ValueError, match="a_fp64"):
        start((3, 2, 1), a_=a[:16])
    assert all((p == -1.0).all() for p in planes)

    x, y = torch.ones(10, dtype=torch.float64), torch.ones(9, dtype=torch.float64)
    out = torch.zeros(4, dtype=torch.float64)
    seq = loader.get_kernel("zek_dot_seq_kernel")
    with pytest.raises(ValueError, match="'y' holds 9 elements, needs at least 10"):
        seq.function((1, 1, 1), (1, 1, 1), (cupy.from_dlpack(x), cupy.from_dlpack(y), cupy.from_dlpack(out), 10))
    with pytest.raises(ValueError, match="'out' holds 3 elements, needs at least 4"):
        seq.function((1, 1, 1), (1, 1, 1), (cupy.from_dlpack(x), cupy.from_dlpack(x), cupy.from_dlpack(out[:3]), 10))
    outs = [torch.zeros(1, dtype=torch.float64) for _ in range(3)]
    with pytest.raises(ValueError, match="'y' holds 9 elements"):
        views = [cupy.from_dlpack(t) for t in (x, y, *outs)]
        loader.get_kernel("zek_dot_kernel").launch(*views, 10, grid=(1, 1, 1))
    assert (out == 0).all() and all(o.item() == 0 for o in outs)
