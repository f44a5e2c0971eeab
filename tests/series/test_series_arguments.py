"""Argument conversion, the CUDA check, ZEKResult operands and results, term
counts, and the module functions the composed operations call."""

import math
import struct

import pytest
import torch

from series_reference import f64

ONE_OPERAND = ["zek_sin", "zek_cos", "zek_tan", "zek_sinh", "zek_cosh", "zek_asin", "zek_acos", "zek_atan"]
WITH_TERMS = {"zek_sin": 20, "zek_cos": 20, "zek_sinh": 20, "zek_cosh": 20, "zek_asin": 25, "zek_atan": 30}


def call(zr, name, x, **kwargs):
    if name == "zek_atan2":
        return zr.zek_atan2(x, torch.ones((), dtype=torch.float64), **kwargs)
    return getattr(zr, name)(x, **kwargs)


@pytest.mark.parametrize("name", ONE_OPERAND + ["zek_atan2"])
def test_results_are_float64_of_the_operand_shape(zr, name):
    for x in (torch.tensor([0.25, -0.5], dtype=torch.float32), torch.tensor([0, 1]), torch.tensor(0.5),
              torch.empty(0, 3), torch.full((2, 3), 0.125, dtype=torch.float64)):
        expected = call(zr, name, x.double())
        result = call(zr, name, x)
        assert result.dtype == torch.float64 and result.shape == x.shape
        assert torch.equal(result, expected)


@pytest.mark.parametrize("name", ONE_OPERAND + ["zek_atan2"])
def test_zek_result_operand_and_result(zr, name):
    x = f64([0.25, -0.75, 0.875])
    plain = call(zr, name, x)
    # A ZEKResult operand counts as its collapsed value.
    collapsed = call(zr, name, zr.ZEKResult([x, f64([1e-17, 0.0, 0.0])], "cuda"))
    assert torch.equal(collapsed, call(zr, name, zr.ZEKResult([x, f64([1e-17, 0.0, 0.0])], "cuda").collapse()))
    wrapped = call(zr, name, x, return_zek=True)
    assert type(wrapped) is zr.ZEKResult and wrapped.n_limbs == 1
    assert wrapped.device == "cpu" and torch.equal(wrapped.limbs[0], plain)
    assert x.tolist() == [0.25, -0.75, 0.875]  # the operand is left alone


@pytest.mark.parametrize("name", ONE_OPERAND + ["zek_atan2"])
def test_cuda_check(zr, host_off, name):
    with pytest.raises(RuntimeError, match=r"^ZEK requires CUDA tensor\. Move tensor to GPU with \.cuda\(\)$"):
        call(zr, name, f64([0.5]))
    # An empty ZEKResult collapses to a host zero and fails the same way.
    with pytest.raises(RuntimeError, match="ZEK requires CUDA tensor"):
        call(zr, name, zr.ZEKResult([], "cuda"))


def test_atan2_checks_y_before_looking_at_x(zr, host_off):
    with pytest.raises(RuntimeError, match="ZEK requires CUDA tensor"):
        zr.zek_atan2(f64([1.0]), "not a tensor")


def test_atan2_broadcasts(zr):
    y = f64([1.0, -2.0, 0.0]).reshape(3, 1)
    x = f64([1.0, -1.0, 0.0, 4.0])
    got = zr.zek_atan2(y, x)
    assert got.shape == (3, 4)
    assert got.tolist() == [[math.atan2(a, b) for b in x.tolist()] for a in y.flatten().tolist()] or torch.allclose(
        got, torch.atan2(y, x), rtol=0, atol=1e-15)


@pytest.mark.parametrize("name", list(WITH_TERMS))
def test_term_count_conversion(zr, name):
    x = f64([0.1, 0.3])
    fn = getattr(zr, name)
    assert torch.equal(fn(x, 2.9), fn(x, 2))  # truncated as int() does
    assert torch.equal(fn(x, n_terms=True), fn(x, 1))
    assert torch.equal(fn(x), fn(x, WITH_TERMS[name]))
    with pytest.raises(TypeError, match=r"^Argument 'n_terms' has incorrect type \(expected int, got str\)$"):
        fn(x, "3")


# Arguments at the edges of each function's reduced range, where its terms
# shrink slowest.
EDGES = {
    "zek_sin": [math.pi / 4, 0.7853981633974484, 2.356194490192345, 1e300, math.nan],
    "zek_cos": [math.pi / 4, 0.7853981633974484, 2.356194490192345, 1e300],
    "zek_sinh": [1.0, -1.0000000000000002, 1.5 * math.log(2), 700.0],
    "zek_cosh": [1.0, 1.0000000000000002, 1.5 * math.log(2), 700.0],
    "zek_asin": [0.5, -0.5000000000000001, 1.0, math.nan],
    "zek_atan": [0.41421356237309503, 0.41421356237309515, 2.414213562373095, 2.4142135623730954],
}


@pytest.mark.parametrize("name", list(EDGES))
def test_huge_term_counts_give_the_converged_sum_at_once(zr, name):
    # Beyond a few hundred terms every term has underflowed to zero, so a
    # count of 10**18, or one beyond any C++ integer, is the same sum and
    # must not loop for ages; a hugely negative count sums nothing.
    fn, x = getattr(zr, name), f64(EDGES[name])
    converged = bits(fn(x, 700))
    assert bits(fn(x, 10**18)) == bits(fn(x, n_terms=2**100)) == converged
    assert bits(fn(x, -(2**100))) == bits(fn(x, 0))


def bits(t):
    return [struct.pack("<d", v) if v == v else b"nan" for v in t.tolist()]


def test_term_counts_are_counted_at_the_series_argument(zr):
    # |x| below every reduction threshold: the series runs at x itself, and
    # n_terms = 2 is the sum of the first two terms, rounded once.
    x = 0.125
    assert zr.zek_sin(f64([x]), 2).item() == x - x**3 / 6
    assert zr.zek_sinh(f64([x]), 2).item() == x + x**3 / 6
    assert zr.zek_cos(f64([x]), 2).item() == 1 - x**2 / 2
    assert zr.zek_atan(f64([x]), 2).item() == x - x**3 / 3
    assert zr.zek_asin(f64([x]), 1).item() == x
    # No terms: the sine sums nothing; the cosine keeps its leading 1.
    assert zr.zek_sin(f64([x]), 0).item() == 0.0
    assert zr.zek_cos(f64([x]), -3).item() == 1.0


@pytest.mark.parametrize(
    "name, helpers, args",
    [("zek_tan", ("zek_sin", "zek_cos"), (f64([0.5]),)), ("zek_acos", ("zek_asin",), (f64([0.5]),)),
     ("zek_atan2", ("zek_atan",), (f64([0.5]), f64([2.0])))],
)
def test_composed_functions_look_up_their_parts_at_call_time(zr, monkeypatch, name, helpers, args):
    calls = []
    for helper in helpers:
        original = getattr(zr, helper)

        def spy(*a, _original=original, _helper=helper, **kw):
            calls.append((_helper, len(a), kw))
            return _original(*a, **kw)

        monkeypatch.setattr(zr, helper, spy)
    getattr(zr, name)(*args)
    assert calls == [(h, 1, {}) for h in helpers]  # one positional operand, default terms
