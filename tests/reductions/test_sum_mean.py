"""zek_sum, zek_mean and zek_mse_loss: exactness against Fraction and
math.fsum, the three roads and what they hand the loader, conversions."""

import math
import re
import random
from fractions import Fraction

import pytest
import torch

from conftest import fraction_sum, greedy_limbs, rounded

CUDA_MESSAGE = "ZEK requires CUDA tensor. Move tensor to GPU with .cuda()"
TINY = 5e-324

# Vectors whose exact sum a plain float64 loop gets wrong, and which four
# float64 limbs hold exactly.
FITTING = {
    "cancellation": [1e16, 1.0, -1e16],
    "near overflow, finite sum": [1e308, 1e308, -1e308],
    "opposite huge": [1.7e308, -1.7e308, 3.0, 1e-300],
    "subnormals": [TINY] * 7 + [-2 * TINY, 2.2250738585072014e-308],
    "all four limbs": [1.0, 2.0**-60, -(2.0**-60), 2.0**-130, 2.0**-200, 2.0**-270, -(2.0**-270)],
    "signed zeros": [-0.0, 0.0, -0.0],
    "tenths": [0.1] * 10,
}


def shuffled_cancellation(seed, n=2000, exponents=60):
    """Random magnitudes in 2**-exponents .. 2**exponents, each beside its
    negation nudged by an ulp, shuffled: the exact sum is a remainder spread
    over many bits.  Within 2**-60 .. 2**60 it spans fewer bits than four
    limbs hold; over the whole exponent range it does not."""
    rng = random.Random(seed)
    values = []
    for _ in range(n // 2):
        v = rng.uniform(1, 2) * 2.0 ** rng.randint(-exponents, exponents)
        values += [v, -math.nextafter(v, 0) if rng.random() < 0.5 else -v]
    values.append(rng.uniform(-1, 1))
    rng.shuffle(values)
    return values


CASES = [*((label, values, True) for label, values in FITTING.items())]
CASES += [(f"shuffled {s}", shuffled_cancellation(s), True) for s in range(3)]
CASES += [(f"wide shuffled {s}", shuffled_cancellation(s, exponents=1000), False) for s in range(2)]


@pytest.mark.parametrize("label, values, fits", CASES, ids=[c[0] for c in CASES])
def test_sum_is_exact_on_both_roads(zr, label, values, fits):
    x = torch.tensor(values, dtype=torch.float64)
    exact = fraction_sum(values)

    limbs = [limb.item() for limb in zr.zek_sum(x, return_zek=True).limbs]
    # Greedy limbs: each the rounded remainder of the ones before it, so they
    # hold the sum exactly when four doubles can, and within half an ulp of
    # the fourth limb when they cannot.
    assert limbs == greedy_limbs(exact, 4)
    assert (sum(map(Fraction, limbs), Fraction(0)) == exact) == fits
    assert zr.zek_sum(x).item() == rounded(exact)

    value, error = (limb.item() for limb in zr.zek_sum(x, exact=False, return_zek=True).limbs)
    assert [value, error] == greedy_limbs(exact, 2)
    assert zr.zek_sum(x, exact=False).item() == rounded(exact)
    if fits:
        assert Fraction(zr.zek_sum_exact(x)) == exact


@pytest.mark.parametrize("seed", range(4))
def test_sum_matches_fsum(zr, seed):
    rng = random.Random(seed)
    values = [rng.gauss(0, 1) * 10.0 ** rng.randint(-20, 20) for _ in range(5000)]
    x = torch.tensor(values, dtype=torch.float64)
    assert zr.zek_sum(x).item() == math.fsum(values) == zr.zek_sum(x, exact=False).item()


@pytest.mark.parametrize(
    "values, expected",
    [([math.inf, 1.0], math.inf), ([-math.inf, 1e308, 1e308], -math.inf), ([math.inf, -math.inf], math.nan),
     ([1.0, math.nan], math.nan)],
)
def test_non_finite_sum_is_the_plain_sum_with_zero_errors(zr, values, expected):
    x = torch.tensor(values, dtype=torch.float64)
    for exact, count in ((True, 4), (False, 2)):
        limbs = [limb.item() for limb in zr.zek_sum(x, exact=exact, return_zek=True).limbs]
        assert len(limbs) == count
        assert limbs[0] == expected or (math.isnan(expected) and math.isnan(limbs[0]))
        assert limbs[1:] == [0.0] * (count - 1)


@pytest.mark.parametrize("threads", [1, 2, 3, None])
def test_sum_does_not_depend_on_thread_count(zr, threads):
    import zek_host

    values = shuffled_cancellation(7, n=20000)
    x = torch.tensor(values, dtype=torch.float64)
    before = zek_host.get_num_threads()
    zek_host.set_num_threads(threads or before)
    try:
        seq = [limb.item() for limb in zr.zek_sum(x, return_zek=True).limbs]
        par = [limb.item() for limb in zr.zek_sum(x, exact=False, return_zek=True).limbs]
    finally:
        zek_host.set_num_threads(before)
    exact = fraction_sum(values)
    assert sum(map(Fraction, seq), Fraction(0)) == exact
    assert par == [rounded(exact), rounded(exact - Fraction(par[0]))]


def test_sequential_road_start(zr, starts):
    x = torch.arange(6.0, dtype=torch.float64).reshape(2, 3).t()  # not contiguous
    r = zr.zek_sum(x, return_zek=True)
    (start,) = starts
    assert (start.kernel, start.form, start.grid, start.block) == ("zek_sum_seq_kernel", "function", (1, 1, 1), (1, 1, 1))
    assert len(start.args) == 3 and start.args[2] == 6 and type(start.args[2]) is int
    assert r.n_limbs == 4 and all(limb.shape == () for limb in r.limbs) and r.device == "cpu"
    # The four limbs index one buffer, element 0 first.
    assert r.limbs[1].data_ptr() == r.limbs[0].data_ptr() + 8
    assert r.limbs[0].item() == 15.0


@pytest.mark.parametrize("n, blocks", [(1, 1), (256, 1), (257, 2), (1000, 4)])
def test_parallel_road_grid(zr, starts, n, blocks):
    zr.zek_sum(torch.ones(n, dtype=torch.float64), exact=False)
    (start,) = starts
    assert (start.kernel, start.form, start.grid) == ("zek_sum_kernel", "launch", (blocks, 1, 1))
    assert start.args[3] == n


@pytest.mark.parametrize("shape", [(0,), (3, 0)])
def test_empty_sum(zr, recorder, shape):
    x = torch.ones(shape, dtype=torch.float64)
    # The parallel road starts no zero-block grid: its zero buffers are the sum.
    r = zr.zek_sum(x, exact=False, return_zek=True)
    assert recorder.fetched == [] and [limb.item() for limb in r.limbs] == [0.0, 0.0]
    assert zr.zek_sum(x, exact=False).item() == 0.0 and recorder.fetched == []
    # The sequential road starts its one-thread grid, as for any n.
    assert zr.zek_sum(x).item() == 0.0
    assert [s.args[2] for s in recorder.starts] == [0]
    assert math.isnan(zr.zek_mean(x).item())  # 0 / 0 in float64, no exception


def test_zero_dimensional_and_converted_inputs(zr):
    assert zr.zek_sum(torch.tensor(2.5, dtype=torch.float64)).item() == 2.5
    assert zr.zek_sum(torch.tensor([1, 2, 2**53 + 1])).item() == 2.0**53 + 4  # int64 converted first (2**53+1 -> 2**53)
    assert zr.zek_sum(torch.tensor([0.1, 0.2], dtype=torch.float32)).item() == math.fsum([float(torch.tensor(0.1)), float(torch.tensor(0.2))])


@pytest.mark.parametrize("exact, return_zek", [(True, False), (False, True), (True, True)])
def test_dimension_road(zr, recorder, exact, return_zek):
    x = torch.tensor([[1e16, 1.0, -1e16], [0.5, 0.25, 0.125]], dtype=torch.float64)
    r = zr.zek_sum(x, dim=1.9, exact=exact, return_zek=return_zek)
    assert torch.equal(r, x.sum(dim=1))
    assert zr.zek_sum(x, dim=0, keepdim=True).shape == (1, 3)
    assert zr.zek_sum(x.float(), dim=-1).dtype == torch.float64
    assert recorder.fetched == []  # no kernel on this road
    assert torch.equal(zr.zek_mean(x, dim=-2), x.sum(dim=0) / 2)
    assert zr.zek_mean(x, dim=1, keepdim=True).shape == (2, 1)
    with pytest.raises(IndexError):
        zr.zek_mean(x, dim=2)
    with pytest.raises(IndexError):
        zr.zek_sum(x, dim=2)
    assert recorder.fetched == []
    # keepdim without dim changes nothing.
    assert zr.zek_sum(x, keepdim=True).shape == ()


def test_mean(zr):
    values = [1e16, 3.0, -1e16, 0.5]
    x = torch.tensor(values, dtype=torch.float64)
    assert zr.zek_mean(x).item() == rounded(fraction_sum(values)) / 4
    r = zr.zek_mean(x, return_zek=True)
    limbs = zr.zek_sum(x, return_zek=True).limbs
    assert r.n_limbs == 4 and [m.item() for m in r.limbs] == [s.item() / 4 for s in limbs]


def test_mean_calls_zek_sum_by_name(zr, monkeypatch):
    calls = []
    real = zr.zek_sum

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(zr, "zek_sum", spy)
    x = torch.ones(2, 3, dtype=torch.float64)
    zr.zek_mean(x)
    zr.zek_mean(x, dim=1)
    assert calls == [{"return_zek": True}, {"dim": 1, "keepdim": False}]


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize(
    "name, args, kwargs, error, message",
    [
        ("zek_sum", ("x",), {"dim": "1"}, TypeError, r"^Argument 'dim' has incorrect type \(expected int, got str\)$"),
        ("zek_mean", ("x", None, Falsy()), {}, ZeroDivisionError, "no truth value"),
        ("zek_sum", ("x", None, False, False, True, 1), {}, TypeError, r"takes at most 5 positional arguments \(6 given\)"),
        ("zek_mse_loss", ("p", "t", None), {}, TypeError, r"^Argument 'reduction' has incorrect type \(expected str, got NoneType\)$"),
        ("zek_mse_loss", ("p", "t", "Mean"), {}, ValueError, r"^zek_mse_loss\(\): reduction must be 'mean', 'sum' or 'none', got 'Mean'$"),
    ],
)
def test_argument_errors_come_first(zr, recorder, name, args, kwargs, error, message):
    with pytest.raises(error, match=message):
        getattr(zr, name)(*args, **kwargs)
    assert recorder.fetched == []


@pytest.mark.parametrize("call", [lambda zr, x: zr.zek_sum(x), lambda zr, x: zr.zek_sum(x, dim=0),
                                  lambda zr, x: zr.zek_sum(x, exact=False), lambda zr, x: zr.zek_mean(x)])
def test_cuda_check(zr, host_off, recorder, call):
    with pytest.raises(RuntimeError, match=re.escape(CUDA_MESSAGE)):
        call(zr, torch.ones(3, dtype=torch.float64))
    assert recorder.fetched == []


def test_zek_result_is_not_a_tensor(zr):
    with pytest.raises(AttributeError):
        zr.zek_sum(zr.ZEKResult([torch.ones(2)]))


@pytest.mark.parametrize("reduction", ["mean", "sum", "none"])
def test_mse_loss(zr, reduction):
    pred = torch.tensor([[1e16, 2.0, 3.0], [0.5, -1.0, 4.0]], dtype=torch.float64)
    target = torch.tensor([[1e16 - 2.0, 2.0, 1.0], [0.0, 1.0, 4.0]], dtype=torch.float64)
    squares = (pred - target) ** 2
    r = zr.zek_mse_loss(pred, target, reduction, return_zek=True)
    expected = {"mean": squares.sum() / 6, "sum": squares.sum(), "none": squares}[reduction]
    assert r.shape == expected.shape and torch.equal(r, expected)


def test_mse_loss_accepts_zek_results(zr):
    pred = zr.ZEKResult([torch.tensor([3.0, 1.0], dtype=torch.float64), torch.tensor([1e-20, 0.0], dtype=torch.float64)])
    target = torch.tensor([1.0, 1.0], dtype=torch.float64)
    assert zr.zek_mse_loss(pred, target, reduction="sum").item() == 4.0
