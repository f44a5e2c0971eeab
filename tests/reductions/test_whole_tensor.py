"""The whole-tensor reductions and scans: what each hands its kernel, the
results against exact references, the empty and one-element cases, the
biased variance, and the tensor library's extrema."""

import math
import re
from fractions import Fraction

import pytest
import torch

from conftest import fraction_sum, greedy_limbs, rounded

CUDA_MESSAGE = "ZEK requires CUDA tensor. Move tensor to GPU with .cuda()"

# name, call, kernel, (zero-filled one-element outputs, uninitialised n-element outputs)
KERNEL_OPERATIONS = [
    ("zek_var", lambda zr, x: zr.zek_var(x), "zek_var_kernel", (2, 0)),
    ("zek_norm", lambda zr, x: zr.zek_norm(x), "zek_norm_kernel", (1, 0)),
    ("zek_prod", lambda zr, x: zr.zek_prod(x), "zek_prod_kernel", (2, 0)),
    ("zek_cumsum", lambda zr, x: zr.zek_cumsum(x), "zek_cumsum_kernel", (0, 2)),
    ("zek_logsumexp", lambda zr, x: zr.zek_logsumexp(x), "zek_logsumexp_kernel", (1, 0)),
    ("_placeholder_rms_norm", lambda zr, x: zr._placeholder_rms_norm(x, eps=1), "zek_rms_norm_kernel", (0, 1)),
]


@pytest.mark.parametrize("name, call, kernel, outputs", KERNEL_OPERATIONS, ids=[o[0] for o in KERNEL_OPERATIONS])
@pytest.mark.parametrize("shape", [(2, 3), (), (0,)])
def test_one_block_start(zr, trace, name, call, kernel, outputs, shape):
    x = torch.arange(1.0, 1.0 + math.prod(shape), dtype=torch.float64).reshape(shape)
    call(zr, x)
    n = x.numel()
    assert trace.fetched == [kernel]
    (start,) = trace.starts
    assert start.form == "launch" and start.grid == (1, 1, 1)  # also with no elements
    views = [view for _, view in trace.views]
    tensors = [t for t, _ in trace.views]
    assert tensors[0].data_ptr() == x.data_ptr() and tensors[0].shape == (n,)  # the caller's memory, flat
    singles, per_element = outputs
    assert [t.shape for t in tensors[1:]] == [(1,)] * singles + [(n,)] * per_element
    tail = (n, 1.0) if kernel == "zek_rms_norm_kernel" else (n,)
    assert start.args == (*views, *tail) and type(start.args[-1]) is type(tail[-1])
    assert trace.waits == [1]


def test_transposed_input_scans_in_logical_order(zr):
    x = torch.arange(1.0, 7.0, dtype=torch.float64).reshape(3, 2).t()  # [[1, 3, 5], [2, 4, 6]]
    assert zr.zek_cumsum(x).tolist() == [[1, 4, 9], [11, 15, 21]]
    r = zr.zek_cumsum(x, return_zek=True)
    assert r.n_limbs == 2 and [limb.shape for limb in r.limbs] == [(2, 3)] * 2
    assert zr.zek_cumsum(torch.tensor(4.0, dtype=torch.float64)).shape == ()
    assert zr._placeholder_rms_norm(torch.tensor(4.0, dtype=torch.float64)).shape == ()
    assert zr.zek_cumsum(torch.ones(2, 0)).shape == (2, 0)


def test_cumsum_pairs_are_exact_running_sums(zr):
    values = [1e16, 1.0, -1e16, 0.5, 1e-20, -0.5, 3.0]
    r = zr.zek_cumsum(torch.tensor(values, dtype=torch.float64), return_zek=True)
    pairs = list(zip(*(limb.tolist() for limb in r.limbs)))
    running = [fraction_sum(values[: i + 1]) for i in range(len(values))]
    assert pairs == [tuple(greedy_limbs(s, 2)) for s in running]
    # Normalised pairs: the plain result is the value limb, and equals the collapse.
    assert zr.zek_cumsum(torch.tensor(values, dtype=torch.float64)).tolist() == [p[0] for p in pairs]


def exact_variance(values, ddof):
    mean = fraction_sum(values) / len(values)
    return sum((Fraction(v) - mean) ** 2 for v in values) / (len(values) - ddof)


def ulps(a, b):
    return abs(a - b) / math.ulp(b)


VARIANCE_CASES = [[1.0, 2.0, 4.0], [1e9 + 1, 1e9 + 2, 1e9 + 4, 1e9 + 8], [0.1] * 5 + [0.3], [-3.0, 3.0],
                  # The n - 1 variance overflows, the biased one (1e308) does not.
                  [1e154, -1e154], [1.3e154, -1.3e154, 0.0], [1e200, -1e200]]


@pytest.mark.parametrize("values", VARIANCE_CASES)
def test_variance_and_standard_deviation(zr, values):
    x = torch.tensor(values, dtype=torch.float64)
    for unbiased, ddof in ((True, 1), (False, 0)):
        expected = rounded(exact_variance(values, ddof))
        var = zr.zek_var(x, unbiased=unbiased).item()
        assert var == expected or ulps(var, expected) <= 2
        assert torch.equal(zr.zek_std(x, unbiased=unbiased), torch.sqrt(zr.zek_var(x, unbiased=unbiased)))


@pytest.mark.parametrize(
    "values, unbiased, expected",
    [([], True, math.nan), ([], False, math.nan), ([2.5], False, 0.0), ([math.inf], False, math.nan),
     ([math.nan], False, math.nan), ([7.0, 7.0], False, 0.0)],
)
def test_variance_of_few_elements(zr, values, unbiased, expected):
    x = torch.tensor(values, dtype=torch.float64)
    for fn in (zr.zek_var, zr.zek_std):
        r = fn(x, unbiased=unbiased).item()
        assert r == expected or (math.isnan(expected) and math.isnan(r))


def test_std_calls_var_by_name_with_a_bool(zr, monkeypatch):
    seen = []
    monkeypatch.setattr(zr, "zek_var", lambda x, **kw: seen.append(kw) or torch.tensor(9.0, dtype=torch.float64))
    assert zr.zek_std(torch.ones(2), unbiased=[], return_zek=True).item() == 3.0
    assert seen == [{"unbiased": False}]


@pytest.mark.parametrize(
    "values, expected",
    [([3e200, 4e200], 5e200), ([3e-200, 4e-200], 5e-200), ([3.0, 4.0, 12.0], 13.0), ([], 0.0), ([-2.0], 2.0)],
)
def test_norm(zr, values, expected):
    r = zr.zek_norm(torch.tensor(values, dtype=torch.float64), p=2.9).item()  # p truncates to 2
    assert r == expected or ulps(r, expected) <= 1


@pytest.mark.parametrize("p", [1, 3, 0, -2, True, 10**30])
def test_norm_rejects_other_p(zr, recorder, p):
    for fn in (zr.zek_norm, zr.zek_norm_exact):
        with pytest.raises(ValueError, match=rf"^{fn.__name__}\(\): only p=2 \(the L2 norm\) is supported, got p="):
            fn(torch.ones(2), p)
    assert recorder.fetched == []


@pytest.mark.parametrize(
    "values, value, error",
    [([], 1.0, 0.0), ([1e200, 1e200], math.inf, 0.0), ([0.0, 5.0], 0.0, 0.0),
     ([-2.0, 0.5, 3.0], -3.0, 0.0)],
)
def test_product_special_values(zr, values, value, error):
    r = zr.zek_prod(torch.tensor(values, dtype=torch.float64), return_zek=True)
    got = [limb.item() for limb in r.limbs]
    assert got[1] == error
    assert got[0] == value or (math.isnan(value) and math.isnan(got[0]))


def test_product_limbs(zr):
    values = [0.1, 0.2, 0.3, 1.0 / 3.0, 7.0]
    x = torch.tensor(values, dtype=torch.float64)
    r = zr.zek_prod(x, return_zek=True)
    assert r.n_limbs == 2 and r.device == "cpu" and all(limb.shape == () for limb in r.limbs)
    exact = math.prod(map(Fraction, values))
    value, error = (limb.item() for limb in r.limbs)
    assert value == rounded(exact)
    assert abs(Fraction(value) + Fraction(error) - exact) <= abs(exact) * 2**-100
    assert zr.zek_prod(x).item() == r.collapse().item() == value + error


@pytest.mark.parametrize(
    "values, expected",
    [([0.0, 0.0], math.log(2.0)), ([1000.0, 1000.0], 1000.0 + math.log(2.0)), ([-math.inf] * 3, -math.inf),
     ([], -math.inf), ([1.0, math.inf], math.inf), ([1.0, math.nan], math.nan), ([-1000.0, 0.0], math.log1p(math.exp(-1000.0)))],
)
def test_logsumexp(zr, values, expected):
    r = zr.zek_logsumexp(torch.tensor(values, dtype=torch.float64), return_zek=True).item()
    assert r == expected or (math.isnan(expected) and math.isnan(r)) or ulps(r, expected) <= 2


def test_rms_norm(zr):
    x = torch.tensor([[3.0, -4.0], [0.0, 12.0]], dtype=torch.float64)
    r = zr._placeholder_rms_norm(x, 0.5)
    scale = math.sqrt(169.0 / 4 + 0.5)
    assert r.shape == (2, 2)
    for got, v in zip(r.flatten().tolist(), x.flatten().tolist()):
        assert got == v / scale or ulps(got, v / scale) <= 2
    with pytest.raises(TypeError):
        zr._placeholder_rms_norm(x, "1")


def test_extrema(zr):
    big = torch.tensor([2**53, 2**53 + 1])
    assert zr.zek_argmax(big).item() == 1  # compared as int64
    assert zr.zek_max(big).item() == 2.0**53 and zr.zek_max(big).dtype == torch.float64
    m = torch.tensor([[3, 9, -1], [9, 0, 5]])
    assert zr.zek_argmax(m).item() == 1 and zr.zek_argmin(m).item() == 2
    assert zr.zek_min(m).item() == -1.0 and zr.zek_min(m).shape == ()
    assert zr.zek_argmin(torch.tensor(4.0)).item() == 0
    with pytest.raises(RuntimeError):
        zr.zek_max(torch.ones(0))


def test_extrema_take_host_tensors(zr, host_off):
    x = torch.tensor([2.0, -1.0])
    assert zr.zek_min(x).item() == -1.0 and zr.zek_argmax(x).item() == 0


@pytest.mark.parametrize("name", ["zek_var", "zek_std", "zek_norm"])
def test_cuda_check(zr, host_off, recorder, monkeypatch, name):
    monkeypatch.setattr(zr, "zek_var" if name == "zek_std" else "zek_sum", None)  # never reached
    with pytest.raises(RuntimeError, match=re.escape(CUDA_MESSAGE)):
        getattr(zr, name)(torch.ones(3))
    assert recorder.fetched == []


@pytest.mark.parametrize("name", ["zek_prod", "zek_cumsum", "zek_logsumexp", "_placeholder_rms_norm"])
def test_unchecked_host_tensor_fails_in_the_array_library(zr, host_off, recorder, name):
    with pytest.raises(ValueError, match="from_dlpack"):
        getattr(zr, name)(torch.ones(3))
    assert len(recorder.fetched) == 1 and recorder.starts == []


def test_signatures(zr):
    import inspect

    assert str(inspect.signature(zr.zek_norm)) == "(x: 'torch.Tensor', p: 'int' = 2, return_zek: 'bool' = False) -> 'torch.Tensor'"
    assert str(inspect.signature(zr._placeholder_rms_norm)) == "(x: 'torch.Tensor', eps: 'float' = 1e-06) -> 'torch.Tensor'"
    assert "_placeholder_rms_norm" not in zr.__all__
    names = ["zek_var", "zek_std", "zek_norm", "zek_prod", "zek_cumsum", "zek_logsumexp", "zek_min", "zek_max", "zek_argmin", "zek_argmax"]
    assert zr.__all__[zr.__all__.index("zek_var") : zr.__all__.index("zek_var") + 10] == names
