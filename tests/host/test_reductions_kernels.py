"""Reduction, scan and normalisation kernels, started through the loader,
against exact references: integer sums of the inputs' exact values (as
Fractions), math.fsum, and high-precision Decimals."""

import array
import decimal
import math
import random
import struct
from fractions import Fraction

import pytest
import torch

import zek_host
from zek_host import _loader

from host_reference import MAX, MIN_NORMAL, TINY, bits, f64, inf, nan, same, same_tensor


def exact_sum(values):
    """The exact sum as a Fraction (an integer sum at the scale 2^-1074)."""
    total = 0
    for v in values:
        num, den = v.as_integer_ratio()
        total += num * ((1 << 1074) // den)
    return Fraction(total, 1 << 1074)


def rounded(q):
    """RN(q) for a Fraction, inf past the largest double."""
    try:
        return float(q)
    except OverflowError:
        return inf if q > 0 else -inf


def greedy_limbs(values, count):
    """[RN(S), RN(S - l0), ...]; a sum of -0.0s only is -0.0, as IEEE addition gives."""
    if values and all(bits(v) == bits(-0.0) for v in values):
        return [-0.0] * count
    rest, limbs = exact_sum(values), []
    for _ in range(count):
        limbs.append(rounded(rest))
        if not math.isfinite(limbs[-1]):
            return limbs + [0.0] * (count - len(limbs))
        rest -= Fraction(limbs[-1])
    return limbs


def ulps(got, want):
    """|got - want| in units of the last place of want (a Decimal or Fraction)."""
    if math.isnan(got) or not math.isfinite(got):
        return inf
    w = float(want)
    return abs(Fraction(got) - Fraction(want)) / Fraction(math.ulp(w) if w != 0 else TINY)


def wide(rng, lo, hi):
    """A random 53-bit mantissa at a random binade in [lo, hi], random sign."""
    return rng.choice((-1.0, 1.0)) * math.ldexp(rng.getrandbits(52) | (1 << 52), rng.randint(lo, hi) - 52)


@pytest.fixture
def start(loader, cupy):
    """start(name, *args): tensors become views; whole-tensor grid (1, 1, 1),
    or ceil(n / 256) blocks for the parallel sum."""

    def run(name, *args):
        views = [cupy.from_dlpack(a) if isinstance(a, torch.Tensor) else a for a in args]
        n = args[2] if name == "zek_rms_norm_kernel" else args[-1]
        grid = (-(-n // 256), 1, 1) if name == "zek_sum_kernel" else (1, 1, 1)
        assert loader.get_kernel(name).launch(*views, grid=grid) is None

    return run


@pytest.fixture
def limbs4(loader, cupy):
    """The sequential sum's four limbs, started through function() as the module does."""

    def run(values):
        x = torch.tensor(values, dtype=f64)
        out = torch.full((4,), nan, dtype=f64)
        loader.get_kernel("zek_sum_seq_kernel").function(
            (1, 1, 1), (1, 1, 1), (cupy.from_dlpack(x), cupy.from_dlpack(out), len(values))
        )
        return out.tolist()

    return run


@pytest.fixture
def pair(start):
    """The parallel sum's (value, error)."""

    def run(values):
        x = torch.tensor(values, dtype=f64)
        # NaN shows an element left unwritten; with n = 0 the grid has no
        # block, nothing runs, and the caller's zero-filled buffers are the sum.
        fill = nan if values else 0.0
        out, err = torch.full((1,), fill, dtype=f64), torch.full((1,), fill, dtype=f64)
        start("zek_sum_kernel", x, out, err, len(values))
        return [out.item(), err.item()]

    return run


def scalar(start, name, values, outputs=1):
    x = torch.tensor(values, dtype=f64)
    outs = [torch.full((1,), 7.0, dtype=f64) for _ in range(outputs)]
    start(name, x, *outs, len(values))
    return [o.item() for o in outs]


# ---------------------------------------------------------------------------
# Sums: the exact accumulator


def _random_cases():
    rng = random.Random(11)
    cases = []
    # Cancellation: pairs x, -x over the whole range plus a few survivors,
    # shuffled; long enough to run through whole chunks of the fast path.
    for trial in range(4):
        survivors = [wide(rng, -1074, 1023) for _ in range(3)]
        pairs = [wide(rng, -1074, 1023) for _ in range(1500)]
        values = survivors + pairs + [-v for v in pairs]
        rng.shuffle(values)
        cases.append(values)
    # A few binades (the fast path's home ground), with exact ties of
    # rounding planted by a value at the midpoint scale.
    values = [rng.uniform(-4, 4) for _ in range(9000)] + [2.0**-60, 2.0**-200]
    rng.shuffle(values)
    cases.append(values)
    # Near overflow: partial sums far past the largest double in any order,
    # the total finite.
    big = [MAX * rng.uniform(0.5, 1) for _ in range(2500)]
    values = big + [-v for v in big] + [1.0, 3e307]
    rng.shuffle(values)
    cases.append(values)
    # Subnormals only, and subnormals with normals that cancel.
    cases.append([rng.randint(-(2**52), 2**52) * TINY for _ in range(5000)])
    big = [wide(rng, 900, 1000) for _ in range(2100)]
    cases.append([v for b in big for v in (b, TINY * rng.randint(1, 9), -b)])
    return cases


SUM_CASES = [
    [],
    [1.0],
    [-0.0],
    [-0.0, -0.0],
    [-0.0, 0.0],
    [1e308, 1e308, -1e308],  # no intermediate overflow
    [MAX, MAX, -MAX, -MAX, 1.0],
    [MAX, MAX],  # the sum itself overflows: inf, errors 0
    [MAX, 2.0**970],  # exactly halfway to 2^1024: rounds to inf
    [MAX, 2.0**970 - 2.0**918],  # just below: MAX
    [-MAX, -MAX, MAX / 4],
    [1e100, 1.0, -1e100],
    [1.0, 1e100, 1.0, -1e100],
    [1.0, 2.0**-53],  # a tie: to even
    [1.0 + 2.0**-52, 2.0**-53],  # a tie: to even, upwards
    [1.0, 2.0**-53, TINY],  # above the tie by a sticky bit
    [1.0, 2.0**-53, -TINY],
    [1.0, 2.0**-60, 2.0**-130, 2.0**-200],  # four doubles hold S exactly
    [1.0, 2.0**-60, 2.0**-130, 2.0**-200, 2.0**-300, 2.0**-1074],  # they do not
    [0.1] * 10,
    [TINY] * 3,
    [MIN_NORMAL, -TINY],
    [2.0**-1000, -(2.0**-1000), TINY],
    [2.0**53, 1.0, 1.0, -(2.0**53)],
    # Chunk by chunk of the fast path: one binade; a larger one (outside the
    # guessed range); far smaller values (bits below both levels).
    [0.5 + i * 2.0**-40 for i in range(2048)] + [3e10 + i for i in range(2048)] + [1e-10 * (i + 1) for i in range(4096)],
    *_random_cases(),
]


@pytest.mark.parametrize("values", SUM_CASES, ids=lambda v: f"n{len(v)}")
def test_sums_are_the_greedy_limbs_of_the_exact_sum(limbs4, pair, values):
    want = greedy_limbs(values, 4)
    got = limbs4(values)
    assert all(map(same, got, want)), (got, want)
    assert all(map(same, pair(values), want[:2]))


def test_sums_of_many_elements_match_fsum(limbs4, pair):
    """Several fixed blocks and fast-path chunks, against math.fsum (RN of the exact sum)."""
    g = torch.Generator().manual_seed(3)
    for x in (
        torch.randn(300_001, generator=g, dtype=f64),
        torch.rand(300_001, generator=g, dtype=f64) * 1e-300,
        torch.randn(300_001, generator=g, dtype=f64) * torch.exp2(torch.randint(-600, 600, (300_001,), generator=g).double()),
    ):
        values = x.tolist()
        exact = exact_sum(values)
        got = limbs4(values)
        assert got[0] == math.fsum(values)
        assert sum(map(Fraction, got)) == exact or got == greedy_limbs(values, 4)
        assert pair(values) == got[:2]


@pytest.mark.parametrize(
    "values, want",
    [
        ([inf, 1.0], inf),
        ([1.0, -inf, 5.0], -inf),
        ([inf, -inf], nan),
        ([nan, 1.0], nan),
        ([1e308, 1e308, -inf], -inf),  # the finite part does not overflow into the result
        ([inf, inf, MAX], inf),
    ],
)
def test_non_finite_inputs_give_the_ieee_sum_and_zero_errors(limbs4, pair, values, want):
    # Planted in a long array too, so the fast path meets them inside a chunk.
    long = [0.5] * 3000 + values + [0.25] * 3000
    for vs in (values, long):
        got = limbs4(vs)
        assert same(got[0], want) and got[1:] == [0.0, 0.0, 0.0]
        assert same(pair(vs)[0], want) and pair(vs)[1] == 0.0


# ---------------------------------------------------------------------------
# The fixed-block helper and thread-count independence


def test_fixed_blocks_fix_the_order_of_a_non_associative_sum(thread_count):
    rng = random.Random(5)
    values = [wide(rng, -40, 40) for _ in range(1_500_000)]  # about 23 blocks
    buffer = array.array("d", values)
    results = set()
    for count in sorted({1, 2, 3, zek_host.get_num_threads()}):
        zek_host.set_num_threads(count)
        results.add(bits(_loader._plain_block_sum(buffer)))
    assert len(results) == 1
    # Plain addition: the order matters here, so an unordered combine would show.
    blocked = struct.unpack("<d", results.pop())[0]
    assert blocked != sum(values) or blocked != sum(reversed(values))
    assert abs(blocked - math.fsum(values)) < 1e-6 * max(map(abs, values))
    with pytest.raises(TypeError, match="doubles"):
        _loader._plain_block_sum(b"12345678")


def _reduction_inputs(n):
    g = torch.Generator().manual_seed(9)
    x = torch.randn(n, generator=g, dtype=f64) * torch.exp2(torch.randint(-20, 20, (n,), generator=g).double())
    x[::1001] *= 1e-30  # a range wider than the fast path covers, in some chunks
    x[5::7919] = -x[4::7919][: x[5::7919].numel()]
    return x


@pytest.mark.parametrize(
    "name", ["zek_sum_seq_kernel", "zek_sum_kernel", "zek_var_kernel", "zek_norm_kernel", "zek_prod_kernel",
             "zek_cumsum_kernel", "zek_logsumexp_kernel", "zek_rms_norm_kernel"],
)
def test_reductions_do_not_depend_on_the_thread_count(start, reduction_signatures, thread_count, name):
    n = 1_000_003  # 16 blocks: enough to spread over several threads
    x = _reduction_inputs(n)
    if name == "zek_prod_kernel":
        x = 1.0 + x * 1e-6  # a product that neither overflows nor underflows
    before = x.clone()
    results = []
    for count in sorted({1, 2, 3, zek_host.get_num_threads()}):
        zek_host.set_num_threads(count)
        outs = []
        args = []
        for kind in reduction_signatures[name]:
            if kind == "in":
                args.append(x)
            elif kind == "n":
                args.append(n)
            elif kind == "real":
                args.append(1e-6)
            else:
                outs.append(torch.full((n if kind == "out" else int(kind[3:]),), nan, dtype=f64))
                args.append(outs[-1])
        start(name, *args)
        results.append(outs)
    assert same_tensor(x, before)
    for other in results[1:]:
        assert all(same_tensor(a, b) for a, b in zip(results[0], other))
    assert all(not bool(o.isnan().any()) for o in results[0])


@pytest.mark.parametrize(
    "name, lengths, position",
    [
        ("zek_sum_seq_kernel", (8, 3), 1),
        ("zek_sum_kernel", (8, 1, 0), 2),
        ("zek_var_kernel", (7, 1, 1), 0),
        ("zek_prod_kernel", (8, 0, 1), 1),
        ("zek_cumsum_kernel", (8, 8, 7), 2),
        ("zek_rms_norm_kernel", (8, 7), 1),
    ],
)
def test_too_short_arrays_are_refused_before_anything_is_written(loader, cupy, name, lengths, position):
    arrays = [torch.full((k,), 3.0, dtype=f64) for k in lengths]
    scalars = (8, 1e-6) if name == "zek_rms_norm_kernel" else (8,)
    with pytest.raises(ValueError, match=rf"{name}\(\) argument {position} .* needs at least"):
        loader.get_kernel(name).launch(*map(cupy.from_dlpack, arrays), *scalars, grid=(1, 1, 1))
    assert all(bool((a == 3.0).all()) for a in arrays)


# ---------------------------------------------------------------------------
# The scan


@pytest.fixture
def cumsum(start):
    def run(values):
        x = torch.tensor(values, dtype=f64)
        out, err = torch.full_like(x, nan), torch.full_like(x, nan)
        start("zek_cumsum_kernel", x, out, err, len(values))
        return out.tolist(), err.tolist()

    return run


def running_pairs(values):
    """(RN(S_i), RN(S_i - RN(S_i))) of every prefix, exactly."""
    pairs, total = [], 0
    for v in values:
        num, den = v.as_integer_ratio()
        total += num * ((1 << 1074) // den)
        s = Fraction(total, 1 << 1074)
        hi = rounded(s)
        pairs.append((hi, rounded(s - Fraction(hi)) if math.isfinite(hi) else 0.0))
    return pairs


def _scan_cases():
    rng = random.Random(21)
    wide_values = [wide(rng, -300, 300) for _ in range(3000)]  # running sums beyond two doubles
    cancelling = [1e16, 1.0, -1e16, 3.0] * 700 + [2.0**-80] * 5 + [1.0, -1.0] * 300
    rng.shuffle(cancelling)
    near_max = [MAX, MAX, -MAX, 1.0, -MAX, 2.0**970, -(2.0**970)]
    return [[1.0], [-0.0, -0.0, 0.0], [0.1] * 50, wide_values, cancelling, near_max, [TINY, MIN_NORMAL, -TINY]]


@pytest.mark.parametrize("values", _scan_cases(), ids=lambda v: f"n{len(v)}")
def test_cumsum_writes_the_exact_running_sum_as_normalised_pairs(cumsum, values):
    out, err = cumsum(values)
    want = running_pairs(values)
    for i, (o, e) in enumerate(zip(out, err)):
        w = (-0.0, -0.0) if all(bits(v) == bits(-0.0) for v in values[: i + 1]) else want[i]
        assert same(o, w[0]) and same(e, w[1]), (i, o, e, w)


def test_cumsum_over_many_blocks_and_non_finite_running_sums(cumsum):
    g = torch.Generator().manual_seed(4)
    values = (torch.randn(200_003, generator=g, dtype=f64) * 1e3).tolist()
    out, err = cumsum(values)
    want = running_pairs(values)
    assert out == [w[0] for w in want] and err == [w[1] for w in want]
    values = [1.0] * 70_000 + [inf] + [2.0] * 70_000 + [-inf] + [3.0] * 10
    out, err = cumsum(values)
    assert out[69_999] == 70_000.0 and out[70_000] == inf and out[140_000] == inf
    assert all(math.isnan(o) for o in out[140_001:]) and set(err[70_000:]) == {0.0}


# ---------------------------------------------------------------------------
# Variance, norm, product, log-sum-exp, RMS normalisation


def exact_variance(values):
    xs = [Fraction(v) for v in values]
    mean = sum(xs) / len(xs)
    return sum((x - mean) ** 2 for x in xs) / (len(xs) - 1), mean


@pytest.mark.parametrize(
    "values",
    [
        [1.0, 2.0, 3.0, 4.0],
        [1e10 + 1, 1e10 + 2, 1e10 + 3],  # cancellation a one-pass formula loses
        [1.0, 1.0 + 2.0**-52] * 3,
        [3e-320, 5e-324, 2e-320],
        [1e-200, -1e-200, 3e-200],
        [float(i) for i in range(-5000, 5000)],
        [math.sin(i) * 10.0 ** (i % 9) for i in range(7000)],
    ],
    ids=lambda v: f"n{len(v)}",
)
def test_variance_divides_by_n_minus_1_within_two_ulp(start, values):
    var, mean = exact_variance(values)
    got_mean, got_var = scalar(start, "zek_var_kernel", values, outputs=2)
    assert ulps(got_var, var) <= 2 and ulps(got_mean, mean) <= 1


@pytest.mark.parametrize(
    "values, mean, var",
    [
        ([], nan, nan),
        ([3.0], 3.0, nan),
        ([2.0, 2.0], 2.0, 0.0),
        ([1.5e308] * 3, 1.5e308, 0.0),  # the sum overflows, the mean and variance do not
        ([1e308, -1e308, 1e308], 1e308 / 3, inf),  # squares of deviations past the largest double
        ([1.0, inf], inf, nan),
        ([nan, 1.0], nan, nan),
    ],
)
def test_variance_edge_cases(start, values, mean, var):
    got = scalar(start, "zek_var_kernel", values, outputs=2)
    assert same(got[0], mean) and same(got[1], var)


@pytest.mark.parametrize(
    "values",
    [
        [3e200, 4e200],
        [3e-200, 4e-200],
        [MAX, MAX],  # overflows: inf
        [TINY, TINY, TINY],
        [1e300, 1e-300, 1.0],
        [math.cos(i) * 2.0 ** (i % 60 - 30) for i in range(5000)],
    ],
    ids=lambda v: f"n{len(v)}",
)
def test_norm_within_an_ulp(start, values):
    with decimal.localcontext(decimal.Context(prec=80, Emax=99999, Emin=-99999)):
        want = sum(decimal.Decimal(v) ** 2 for v in values).sqrt()
    (got,) = scalar(start, "zek_norm_kernel", values)
    if want > decimal.Decimal(MAX):
        assert got == inf
    else:
        assert ulps(got, Fraction(want)) <= 1


@pytest.mark.parametrize(
    "values, want", [([], 0.0), ([-0.0], 0.0), ([nan, inf], nan), ([inf, 1.0], inf), ([-inf], inf), ([0.0, 0.0], 0.0)]
)
def test_norm_edge_cases(start, values, want):
    assert same(scalar(start, "zek_norm_kernel", values)[0], want)


@pytest.mark.parametrize(
    "values",
    [
        [1e200, 1e200, 1e-200],  # no intermediate overflow
        [1e-200, 1e-200, 1e200, 1e100],  # nor underflow
        [1.1] * 300,
        [-3.0, 0.1, 7.0, -0.3],
        [1.0 + i * 2.0**-40 for i in range(5000)],
        [1e-310, 3.0],  # a subnormal factor
        [2.0**-1000, 2.0**-100],  # a subnormal product
    ],
    ids=lambda v: f"n{len(v)}",
)
def test_product_value_within_an_ulp_and_error_term_compensating(start, values):
    want = math.prod(map(Fraction, values))
    value, error = scalar(start, "zek_prod_kernel", values, outputs=2)
    assert ulps(value, want) <= 1
    if abs(value) >= MIN_NORMAL:
        assert abs(Fraction(value) + Fraction(error) - want) <= abs(want) * 8 * len(values) ** 2 / Fraction(2**106)


@pytest.mark.parametrize(
    "values, want",
    [
        ([], 1.0),
        ([1e200, 1e200], inf),  # overflow: inf, not NaN
        ([-1e200, 1e200], -inf),
        ([0.0, 5.0], 0.0),
        ([-0.0, 5.0], -0.0),
        ([0.0, inf], nan),
        ([nan, 2.0], nan),
        ([-inf, -2.0], inf),
        ([1e-200, 1e-200], 0.0),  # underflow to zero
    ],
)
def test_product_edge_cases_have_zero_error(start, values, want):
    value, error = scalar(start, "zek_prod_kernel", values, outputs=2)
    assert same(value, want) and error == 0.0 and same(value + error, want)


def exact_logsumexp(values):
    with decimal.localcontext(decimal.Context(prec=60, Emax=99999, Emin=-99999)):
        m = max(values)
        return decimal.Decimal(m) + sum((decimal.Decimal(v) - decimal.Decimal(m)).exp() for v in values).ln()


@pytest.mark.parametrize(
    "values",
    [
        [1.0, 2.0, 3.0, 4.0],
        [1000.0, 1000.0],  # exp would overflow unshifted
        [-1000.0, -1001.0],
        [0.0],
        [-1e300, 0.5, -inf],
        [1e-20, -1e-20, 1e-30],
        [math.sin(i) * 30 for i in range(5000)],
    ],
    ids=lambda v: f"n{len(v)}",
)
def test_logsumexp_within_a_few_ulp(start, values):
    want = exact_logsumexp(values)
    (got,) = scalar(start, "zek_logsumexp_kernel", values)
    assert abs(Fraction(got) - Fraction(want)) <= 2 * Fraction(math.ulp(float(want))) + Fraction(2.0**-52)


@pytest.mark.parametrize(
    "values, want", [([], -inf), ([-inf, -inf], -inf), ([inf, 1.0], inf), ([inf, -inf], inf), ([nan, inf], nan)]
)
def test_logsumexp_edge_cases(start, values, want):
    assert same(scalar(start, "zek_logsumexp_kernel", values)[0], want)


@pytest.mark.parametrize(
    "values, eps",
    [
        ([1.0, 2.0, 3.0, 4.0], 1e-6),
        ([1e200, -1e200, 3e199], 1e-6),  # squares past the largest double
        ([1e-200, 3e-200], 0.0),  # squares below the smallest
        ([1e-200, 3e-200], 1e-6),  # eps dominates
        ([3.0], 1.0),
        ([math.cos(i) * 2.0 ** (i % 40) for i in range(3000)], 0.5),
    ],
    ids=lambda v: f"n{len(v)}" if isinstance(v, list) else str(v),
)
def test_rms_norm_within_three_ulp(start, values, eps):
    with decimal.localcontext(decimal.Context(prec=60, Emax=99999, Emin=-99999)):
        denominator = (sum(decimal.Decimal(v) ** 2 for v in values) / len(values) + decimal.Decimal(eps)).sqrt()
        want = [decimal.Decimal(v) / denominator for v in values]
    x = torch.tensor(values, dtype=f64)
    out = torch.full_like(x, nan)
    start("zek_rms_norm_kernel", x, out, len(values), eps)
    assert all(ulps(g, Fraction(w)) <= 3 for g, w in zip(out.tolist(), want))
