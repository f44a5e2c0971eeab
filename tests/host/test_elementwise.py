"""Elementwise kernels against exact references: Fractions for the error-free
transformations, Python's IEEE float arithmetic for the rounded values, and
high-precision Decimals for the library functions."""

import decimal
import math
import random
from fractions import Fraction

import mpmath
import pytest
import torch

import zek_host

from host_reference import MAX, TINY, bits, f64, inf, nan, same, same_tensor


def wide_double(rng, lo_exp, hi_exp):
    """A random 53-bit mantissa at a random binade in [lo_exp, hi_exp]
    (subnormal when below -1022), of random sign."""
    mantissa = rng.getrandbits(52) | (1 << 52)
    return rng.choice((-1.0, 1.0)) * math.ldexp(mantissa, rng.randint(lo_exp, hi_exp) - 52)


@pytest.fixture
def with_error(run_kernel):
    """with_error(name, xs, ys) -> (out, out_err) as lists."""

    def run(name, xs, ys):
        x, y = torch.tensor(xs, dtype=f64), torch.tensor(ys, dtype=f64)
        out, err = torch.full_like(x, nan), torch.full_like(x, nan)
        x0, y0 = x.clone(), y.clone()
        assert run_kernel(name, x, y, out, err, len(xs)) is None
        assert same_tensor(x, x0) and same_tensor(y, y0)
        return out.tolist(), err.tolist()

    return run


@pytest.fixture
def unary(run_kernel):
    """unary(name, xs, *scalars) -> out as a list; scalars go before out."""

    def run(name, xs, *scalars):
        x = torch.tensor(xs, dtype=f64)
        out = torch.full_like(x, 123.0)
        x0 = x.clone()
        assert run_kernel(name, x, *scalars, out, len(xs)) is None
        assert same_tensor(x, x0)
        return out.tolist()

    return run


def sum_pairs(rng, count, sign):
    """Operand pairs over the whole finite range: independent binades (error
    is the smaller operand), nearby binades (carries, cancellation), and
    subnormals; none whose x + sign * y overflows."""
    pairs = [
        (1.0, 2.0**-53), (1.0, -(2.0**-54)), (1.0, 3 * 2.0**-54), (MAX, -MAX), (-MAX, MAX), (TINY, TINY),
        (TINY, -TINY), (-0.0, -0.0), (-0.0, 0.0), (1e308, 1e308 * 0.79), (2.0**-1022, -TINY), (1e300, 1e-300),
    ]
    while len(pairs) < count:
        x = wide_double(rng, -1074, 1023)
        e = math.frexp(x)[1] if x else 0
        if rng.random() < 0.5:
            y = wide_double(rng, -1074, 1023)
        else:
            y = wide_double(rng, max(-1074, e - 60), min(1023, e + 3))
        pairs.append((x, y))
    return [(x, y) for x, y in pairs if math.isfinite(x + sign * y)]


@pytest.mark.parametrize("name, sign", [("zek_add_kernel", 1), ("zek_sub_kernel", -1)])
def test_two_sum_is_exact(with_error, name, sign):
    pairs = sum_pairs(random.Random(20240601 + sign), 4000, sign)
    xs, ys = zip(*pairs)
    out, err = with_error(name, xs, ys)
    for x, y, s, e in zip(xs, ys, out, err):
        exact = x + y if sign > 0 else x - y  # Python float arithmetic is IEEE round-to-nearest
        assert same(s, exact), (x, y)
        assert Fraction(s) + Fraction(e) == Fraction(x) + sign * Fraction(y), (x, y)


def test_two_product_is_exact(with_error):
    rng = random.Random(7)
    # Binades in [-480, 500]: the product's error bits stay above 2**-1074
    # and the product below overflow, where TwoProduct is exact.
    pairs = [(wide_double(rng, -480, 500), wide_double(rng, -480, 500)) for _ in range(4000)]
    pairs += [(1.0 + 2.0**-52, 1.0 - 2.0**-53), (3.0, 1 / 3), (-0.0, 5.0), (2.0**500, 2.0**-480)]
    xs, ys = zip(*pairs)
    out, err = with_error("zek_mul_kernel", xs, ys)
    for x, y, p, e in zip(xs, ys, out, err):
        assert same(p, x * y), (x, y)
        assert Fraction(p) + Fraction(e) == Fraction(x) * Fraction(y), (x, y)


def test_division_correction_moves_towards_the_exact_quotient(with_error):
    rng = random.Random(11)
    pairs = [(wide_double(rng, -400, 400), wide_double(rng, -400, 400)) for _ in range(4000)]
    pairs += [(1.0, 3.0), (2.0, 7.0), (6.0, 3.0), (1.0, 2.0**-40), (-5.0, 10.0), (0.0, 7.0)]
    xs, ys = zip(*pairs)
    out, err = with_error("zek_div_kernel", xs, ys)
    for x, y, q, e in zip(xs, ys, out, err):
        assert same(q, x / y), (x, y)
        exact = Fraction(x) / Fraction(y)
        if Fraction(q) == exact:
            assert e == 0.0, (x, y)
        else:  # the remainder is exact, so rounding it costs less than dropping it
            assert abs(Fraction(q) + Fraction(e) - exact) < abs(Fraction(q) - exact), (x, y)



def test_error_never_moves_a_value_near_underflow(with_error, zr):
    """Results in [2**-1022, 2**-1008): the error term is rounded to a
    multiple of 2**-1074 there.  The value stays the correctly rounded
    x * y (x / y), and value + error is that value, bit for bit."""
    rng = random.Random(41)
    x_mul, y_mul, x_div, y_div = [-1.4166279090306128e-139], [6.174056568074278e-169], [], []
    while len(x_mul) < 3000:
        x = wide_double(rng, -40, 40)  # keeps both other operands normal
        target = rng.randint(-1022, -1009)  # the product's binade, roughly
        x_mul.append(x)
        y_mul.append(wide_double(rng, target - math.frexp(x)[1], target - math.frexp(x)[1]))
        x_div.append(wide_double(rng, target + math.frexp(x)[1], target + math.frexp(x)[1]))
        y_div.append(x)
    cases = [("zek_mul_kernel", zr.zek_mul, x_mul, y_mul, Fraction.__mul__),
             ("zek_div_kernel", zr.zek_div, x_div, y_div, Fraction.__truediv__)]
    for name, fn, xs, ys, op in cases:
        out, err = with_error(name, xs, ys)
        plain = fn(torch.tensor(xs, dtype=f64), torch.tensor(ys, dtype=f64)).tolist()
        in_band = 0
        for x, y, v, e, p in zip(xs, ys, out, err, plain):
            want = float(op(Fraction(x), Fraction(y)))  # correctly rounded
            assert same(v, want) and same(p, want) and same(v + e, v), (name, x, y)
            in_band += 2.0**-1022 <= abs(want) < 2.0**-1008
        assert in_band > 0.9 * len(xs)


NON_FINITE_WITH_ERROR = [
    # (kernel, x, y, out, out_err)
    ("zek_add_kernel", inf, 1.0, inf, 0.0),
    ("zek_add_kernel", -inf, MAX, -inf, 0.0),
    ("zek_add_kernel", MAX, MAX, inf, 0.0),  # overflow: out + err stays the IEEE sum
    ("zek_add_kernel", inf, -inf, nan, 0.0),
    ("zek_add_kernel", nan, 1.0, nan, 0.0),
    ("zek_sub_kernel", inf, inf, nan, 0.0),
    ("zek_sub_kernel", -MAX, MAX, -inf, 0.0),
    ("zek_sub_kernel", 1.0, -inf, inf, 0.0),
    ("zek_mul_kernel", MAX, 2.0, inf, 0.0),
    ("zek_mul_kernel", inf, 0.0, nan, 0.0),
    ("zek_mul_kernel", -inf, 2.0, -inf, 0.0),
    ("zek_mul_kernel", nan, 0.0, nan, 0.0),
    ("zek_div_kernel", 1.0, 0.0, inf, 0.0),
    ("zek_div_kernel", -1.0, 0.0, -inf, 0.0),
    ("zek_div_kernel", 0.0, 0.0, nan, 0.0),
    ("zek_div_kernel", 1.0, inf, 0.0, 0.0),  # remainder is 0 * inf: NaN, dropped
    ("zek_div_kernel", inf, inf, nan, 0.0),
    ("zek_div_kernel", MAX, 0.5, inf, 0.0),
]


SIGNED_ZEROS = [
    ("zek_add_kernel", -0.0, -0.0, -0.0, -0.0),
    ("zek_sub_kernel", -0.0, 0.0, -0.0, -0.0),
    ("zek_mul_kernel", -0.0, 5.0, -0.0, -0.0),
    ("zek_div_kernel", -0.0, 5.0, -0.0, -0.0),
    ("zek_add_kernel", 1.0, -1.0, 0.0, 0.0),
]


def test_non_finite_results_carry_no_error(with_error):
    # A zero error takes the value's sign, so value + error is the value itself.
    for name in {row[0] for row in NON_FINITE_WITH_ERROR}:
        rows = [row[1:] for row in NON_FINITE_WITH_ERROR if row[0] == name]
        out, err = with_error(name, [r[0] for r in rows], [r[1] for r in rows])
        for (x, y, want, _), got, got_err in zip(rows, out, err):
            assert same(got, want) and got_err == 0.0, (name, x, y, got, got_err)
            assert math.copysign(1.0, got_err) == math.copysign(1.0, got), (name, x, y, got, got_err)
            assert same(got + got_err, got)


@pytest.mark.parametrize("name, x, y, want, want_err", SIGNED_ZEROS)
def test_signed_zeros_survive_value_plus_error(with_error, name, x, y, want, want_err):
    (out,), (err,) = with_error(name, [x], [y])
    assert same(out, want) and same(err, want_err) and same(out + err, want)


def near(got, want, ulps):
    return abs(got - want) <= ulps * math.ulp(want)


def decimal_ref(fn, v):
    with decimal.localcontext() as ctx:
        ctx.prec = 80
        return float(fn(decimal.Decimal(v)))


def dsigmoid(d):
    return 1 / (1 + (-d).exp())


def mp_sigmoid(t):
    return 1 / (1 + mpmath.exp(-t))


def log_uniform(rng, lo, hi, count, signed=False):
    out = [math.exp(rng.uniform(math.log(lo), math.log(hi))) for _ in range(count)]
    return [rng.choice((-1.0, 1.0)) * v for v in out] if signed else out


def accuracy(xs, ys, f):
    """(largest error in ulps of the exact result, share correctly rounded)
    of ys = f(xs), the exact f from mpmath at 120 bits."""
    worst, correct = 0.0, 0
    with mpmath.workprec(120):
        for x, y in zip(xs, ys):
            exact = f(mpmath.mpf(x))
            err = abs(mpmath.mpf(y) - exact) if math.isfinite(y) else mpmath.inf
            worst = max(worst, float(err / math.ulp(float(exact))))
            # Correctly rounded: the exact value is nearer y than either neighbour.
            correct += err < abs(mpmath.mpf(math.nextafter(y, math.inf)) - exact) and err < abs(
                mpmath.mpf(math.nextafter(y, -math.inf)) - exact)
    return worst, correct / len(xs)


def function_samples(name, rng):
    """A few thousand arguments over the function's whole domain, with its
    hard regions (cancellation, over- and underflow, subnormal results)."""
    if name == "zek_exp_kernel":
        return ([rng.uniform(-745.1, 709.78) for _ in range(1500)] + [rng.uniform(700.0, 709.78) for _ in range(300)]
                + [rng.uniform(-745.1, -708.0) for _ in range(400)]  # subnormal results
                + log_uniform(rng, 1e-20, 1.0, 500, signed=True))
    if name == "zek_log_kernel":
        return ([abs(wide_double(rng, -1074, 1023)) for _ in range(1500)]
                + [1.0 + rng.uniform(-1e-3, 1e-3) for _ in range(500)] + [1.0 + rng.uniform(-1e-12, 1e-12) for _ in range(300)]
                + [1.0 + k * 2.0**-52 for k in range(-20, 20) if k])
    if name == "zek_tanh_kernel":
        return ([rng.uniform(-25.0, 25.0) for _ in range(1000)] + log_uniform(rng, 2.0**-40, 1.0, 1000, signed=True)
                + [rng.choice((-1.0, 1.0)) * rng.uniform(18.0, 20.5) for _ in range(400)]
                + [rng.uniform(-0.002, 0.002) for _ in range(300)])  # both sides of the reduction threshold
    if name == "zek_sigmoid_kernel":
        return ([rng.uniform(-745.0, 45.0) for _ in range(1000)] + [rng.uniform(-8.0, 8.0) for _ in range(800)]
                + [rng.uniform(-745.1, -700.0) for _ in range(400)] + [rng.uniform(30.0, 40.0) for _ in range(300)]
                + log_uniform(rng, 1e-20, 1.0, 300, signed=True))
    return [abs(wide_double(rng, -1074, 1023)) for _ in range(2000)]  # sqrt


FUNCTIONS = {
    "zek_exp_kernel": mpmath.exp, "zek_log_kernel": mpmath.log, "zek_sqrt_kernel": mpmath.sqrt,
    "zek_tanh_kernel": mpmath.tanh, "zek_sigmoid_kernel": mp_sigmoid,
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_within_one_ulp_and_mostly_correctly_rounded(unary, name):
    xs = function_samples(name, random.Random(name))
    worst, share = accuracy(xs, unary(name, xs), FUNCTIONS[name])
    assert worst <= 1.0, (name, worst)
    assert share >= 0.999, (name, share)


SPECIAL_VALUES = [
    # (kernel, x, expected) -- expected exactly, NaN matching NaN
    ("zek_neg_kernel", 0.0, -0.0),
    ("zek_neg_kernel", -inf, inf),
    ("zek_neg_kernel", TINY, -TINY),
    ("zek_neg_kernel", nan, nan),
    ("zek_relu_kernel", -3.0, 0.0),
    ("zek_relu_kernel", 2.5, 2.5),
    ("zek_relu_kernel", -inf, 0.0),
    ("zek_relu_kernel", inf, inf),
    ("zek_relu_kernel", nan, nan),
    ("zek_relu_kernel", TINY, TINY),
    ("zek_exp_kernel", 0.0, 1.0),
    ("zek_exp_kernel", 710.0, inf),
    ("zek_exp_kernel", -inf, 0.0),
    ("zek_exp_kernel", -745.0, TINY),
    ("zek_exp_kernel", nan, nan),
    ("zek_log_kernel", 0.0, -inf),
    ("zek_log_kernel", -0.0, -inf),
    ("zek_log_kernel", -1.0, nan),
    ("zek_log_kernel", 1.0, 0.0),
    ("zek_log_kernel", inf, inf),
    ("zek_log_kernel", TINY, -744.4400719213812),
    ("zek_sqrt_kernel", -1.0, nan),
    ("zek_sqrt_kernel", -0.0, -0.0),
    ("zek_sqrt_kernel", inf, inf),
    ("zek_sqrt_kernel", TINY, 2.2227587494850775e-162),
    ("zek_tanh_kernel", inf, 1.0),
    ("zek_tanh_kernel", -inf, -1.0),
    ("zek_tanh_kernel", -0.0, -0.0),
    ("zek_tanh_kernel", nan, nan),
    ("zek_sigmoid_kernel", -1000.0, 0.0),  # exp(1000) would overflow
    ("zek_sigmoid_kernel", -inf, 0.0),
    ("zek_sigmoid_kernel", 1000.0, 1.0),
    ("zek_sigmoid_kernel", inf, 1.0),
    ("zek_sigmoid_kernel", 0.0, 0.5),
    ("zek_sigmoid_kernel", nan, nan),
]


def test_special_values(unary):
    for name in {row[0] for row in SPECIAL_VALUES}:
        rows = [row[1:] for row in SPECIAL_VALUES if row[0] == name]
        for (x, want), got in zip(rows, unary(name, [r[0] for r in rows])):
            assert same(got, want), (name, x, got)


def test_sqrt_is_correctly_rounded(unary):
    rng = random.Random(3)
    xs = [abs(wide_double(rng, -1074, 1023)) for _ in range(2000)]
    for x, got in zip(xs, unary("zek_sqrt_kernel", xs)):
        assert same(got, math.sqrt(x)), x


def test_sigmoid_deep_negative_keeps_its_tiny_value(unary):
    # e**-700 is finite: the result must be it (not 0, not NaN from inf/inf).
    xs = [-700.0, -720.5, -744.0]
    for x, got in zip(xs, unary("zek_sigmoid_kernel", xs)):
        assert got > 0.0 and near(got, decimal_ref(dsigmoid, x), 4), (x, got)


def test_relu_family_matches_torch(unary):
    xs = [-2.0, -0.0, 0.0, 3.5, -inf, inf, nan, -TINY, TINY, -1e300]
    x = torch.tensor(xs, dtype=f64)
    for got, want in zip(unary("zek_relu_kernel", xs), torch.relu(x).tolist()):
        assert same(got, want)
    for slope in (0.01, 0.2, 1.5, 0.0):
        want = torch.nn.functional.leaky_relu(x, slope).tolist()
        for v, got, w in zip(xs, unary("zek_leaky_relu_kernel", xs, slope), want):
            assert same(got, w), (v, slope, got)
    # A negative slope: v >= 0 passes v through, so -0.0 stays -0.0 where
    # torch (which tests v > 0) would give -0.0 * slope = +0.0.
    got = unary("zek_leaky_relu_kernel", [-0.0, -2.0, 3.0, nan], -0.5)
    assert [bits(v) for v in got[:3]] == [bits(-0.0), bits(1.0), bits(3.0)] and math.isnan(got[3])


def _fill(kinds, n, gen, sentinel):
    """Arguments for a kernel layout: random inputs, sentinel-filled outputs."""
    args = []
    for kind in kinds:
        if kind == "in":
            scale = torch.exp2(torch.randint(-30, 30, (n,), generator=gen))
            args.append(torch.randn(n, generator=gen, dtype=f64) * scale)
        elif kind == "out":
            args.append(torch.full((n,), sentinel, dtype=f64))
        elif kind == "real":
            args.append(0.125)
        else:
            args.append(n)
    return args


def test_kernels_write_exactly_elements_below_n(run_kernel, signatures):
    n, extra = 1000, 37
    for name, kinds in signatures.items():
        args = _fill(kinds, n + extra, torch.Generator().manual_seed(1), 99.0)
        args[-1] = n
        inputs = {i: a.clone() for i, (a, k) in enumerate(zip(args, kinds)) if k == "in"}
        run_kernel(name, *args)
        for i, before in inputs.items():
            assert same_tensor(args[i], before), name
        for a, kind in zip(args, kinds):
            if kind == "out":
                assert bool((a[n:] == 99.0).all()), name
                assert not bool((a[:n] == 99.0).any()), name  # every element below n written


def test_results_do_not_depend_on_the_thread_count(run_kernel, signatures, thread_count):
    n = (1 << 22) + 3  # many chunks, of unequal length
    counts = sorted({1, 3, 7, zek_host.get_num_threads()})
    for name, kinds in signatures.items():
        inputs = _fill(kinds, n, torch.Generator().manual_seed(5), nan)
        results = []
        for count in counts:
            zek_host.set_num_threads(count)
            # NaN-filled outputs: a chunk left out would show as NaN where the other run has a number.
            args = [a.clone() if k == "out" else a for a, k in zip(inputs, kinds)]
            run_kernel(name, *args)
            results.append([a for a, k in zip(args, kinds) if k == "out"])
        for other in results[1:]:
            assert all(same_tensor(a, b) for a, b in zip(results[0], other)), name
