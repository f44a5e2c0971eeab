"""Argument binding and entry conversions, and the CUDA requirement."""

import pytest
import torch

CUDA_MESSAGE = "ZEK requires CUDA tensor. Move tensor to GPU with .cuda()"

T = torch.ones(2, dtype=torch.float64)


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


# Each error is raised on entry, before the operand is looked at: "x" is no tensor.
ARGUMENT_ERRORS = [
    ("zek_add", (T,), {}, TypeError, r"^zek_add\(\) takes at least 2 positional arguments \(1 given\)$"),
    ("zek_sub", (T, T, True, 1), {}, TypeError, r"^zek_sub\(\) takes at most 3 positional arguments \(4 given\)$"),
    ("zek_div", (), {"y": T}, TypeError, r"^zek_div\(\) takes at least 2 positional arguments \(0 given\)$"),
    ("zek_mul", (T, T), {"x": T}, TypeError, r"^zek_mul\(\) got multiple values for keyword argument 'x'$"),
    ("zek_relu", ("x",), {"slope": 1}, TypeError, r"^zek_relu\(\) got an unexpected keyword argument 'slope'$"),
    ("zek_eq", (T,), {}, TypeError, r"^zek_eq\(\) takes exactly 2 positional arguments \(1 given\)$"),
    ("zek_sign", (T, T), {}, TypeError, r"^zek_sign\(\) takes exactly 1 positional argument \(2 given\)$"),
    ("zek_where", (T, T), {}, TypeError, r"^zek_where\(\) takes exactly 3 positional arguments \(2 given\)$"),
    ("zek_exp", ("x",), {"terms": "30"}, TypeError, r"^Argument 'terms' has incorrect type \(expected int, got str\)$"),
    ("zek_sqrt", ("x", None), {}, TypeError, r"^Argument 'iterations' has incorrect type \(expected int, got NoneType\)$"),
    ("zek_log", ("x", float("nan")), {}, ValueError, "NaN"),
    ("zek_leaky_relu", ("x", "0.1"), {}, TypeError, "must be real number, not str"),
    ("zek_clamp", ("x", None, 1.0), {}, TypeError, "must be real number, not NoneType"),
    ("zek_pow", ("x", 10**400), {}, OverflowError, "too large"),
    ("zek_pow", ("x",), {}, TypeError, r"^zek_pow\(\) takes at least 2 positional arguments \(1 given\)$"),
    ("zek_floor", ("x", Falsy()), {}, ZeroDivisionError, "no truth value"),
    ("zek_add", ("x", "y", Falsy()), {}, ZeroDivisionError, "no truth value"),
]


@pytest.mark.parametrize("name, args, kwargs, error, message", ARGUMENT_ERRORS)
def test_argument_errors(zr, recorder, name, args, kwargs, error, message):
    with pytest.raises(error, match=message):
        getattr(zr, name)(*args, **kwargs)
    assert recorder.fetched == []


def test_signatures(zr):
    import inspect

    assert str(inspect.signature(zr.zek_add)) == "(x, y, return_zek: 'bool' = False)"
    assert str(inspect.signature(zr.zek_leaky_relu)) == (
        "(x: 'torch.Tensor', negative_slope: 'float' = 0.01, return_zek: 'bool' = False)"
    )
    assert str(inspect.signature(zr.zek_clamp)) == (
        "(x: 'torch.Tensor', min_val: 'float', max_val: 'float', return_zek: 'bool' = False)"
    )
    assert str(inspect.signature(zr.zek_where)) == (
        "(condition: 'torch.Tensor', x: 'torch.Tensor', y: 'torch.Tensor') -> 'torch.Tensor'"
    )
    assert zr.zek_mul.__doc__.splitlines()[0] == "ZEK exact multiplication using native CUDA kernel."
    assert zr.zek_sqrt.__doc__ == "ZEK sqrt using native CUDA kernel with Newton-Raphson + ZEK."


CUDA_CHECKED = [
    ("zek_floor", lambda x: (x,)),
    ("zek_ceil", lambda x: (x,)),
    ("zek_round", lambda x: (x,)),
    ("zek_trunc", lambda x: (x,)),
    ("zek_fmod", lambda x: (x, x)),
    ("zek_sign", lambda x: (x,)),
    ("zek_eq", lambda x: (x, x)),
    ("zek_ne", lambda x: (x, x)),
    ("zek_lt", lambda x: (x, x)),
    ("zek_le", lambda x: (x, x)),
    ("zek_gt", lambda x: (x, x)),
    ("zek_ge", lambda x: (x, x)),
    ("zek_where", lambda x: (x > 0, x, x)),
]


@pytest.mark.parametrize("name, args", CUDA_CHECKED, ids=[c[0] for c in CUDA_CHECKED])
def test_cuda_check(zr, host_off, name, args):
    with pytest.raises(RuntimeError) as info:
        getattr(zr, name)(*args(torch.ones(2)))
    assert str(info.value) == CUDA_MESSAGE


@pytest.mark.parametrize("name, args", CUDA_CHECKED, ids=[c[0] for c in CUDA_CHECKED])
def test_meta_tensors_are_never_cuda(zr, name, args):
    with pytest.raises(RuntimeError, match=r"^ZEK requires CUDA tensor\. Move tensor to GPU with \.cuda\(\)$"):
        getattr(zr, name)(*args(torch.ones(2, device="meta")))


def test_a_zek_result_is_tested_after_its_collapse(zr, host_off):
    r = zr.ZEKResult([torch.ones(2), torch.ones(2)])
    for f in (zr.zek_floor, zr.zek_round):
        with pytest.raises(RuntimeError, match="ZEK requires CUDA tensor"):
            f(r)


def test_only_x_is_tested(zr):
    host, meta = torch.ones(2), torch.ones(2, device="meta")
    for call in (lambda: zr.zek_where(meta > 0, host, host), lambda: zr.zek_fmod(host, meta), lambda: zr.zek_eq(host, meta)):
        try:
            call()
        except RuntimeError as e:  # whatever the tensor library says about mixing devices
            assert CUDA_MESSAGE not in str(e)


def test_operations_without_the_check(zr, host_off):
    x = torch.tensor([-1.5, 2.0], dtype=torch.float32)
    assert zr.zek_abs(x).tolist() == [1.5, 2.0] and zr.zek_clamp(x, 0, 1).dtype == torch.float64
    # The kernel functions leave it to the views: the host array refuses a host tensor.
    for call in (lambda: zr.zek_relu(x), lambda: zr.zek_add(x, x), lambda: zr.zek_rsqrt(x)):
        with pytest.raises(Exception) as info:
            call()
        assert CUDA_MESSAGE not in str(info.value)
