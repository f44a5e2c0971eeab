"""What the elementwise operations hand the kernel loader: kernel names,
argument order, grids, buffers and the wait after each start."""

import pytest
import torch


def view_of(trace, tensor_index):
    return trace.views[tensor_index][1]


@pytest.mark.parametrize("name", ["zek_add", "zek_sub", "zek_mul", "zek_div"])
def test_two_operand_launch(zr, trace, name):
    x = torch.arange(1.0, 7.0, dtype=torch.float64).reshape(2, 3)
    y = torch.arange(10.0, 16.0, dtype=torch.float64)
    getattr(zr, name)(x, y)

    assert trace.fetched == [f"{name}_kernel"]
    (start,) = trace.starts
    assert start.form == "launch" and start.grid == (1, 1, 1)
    # Views of x, y, out, out_err in that order, then n as a Python int.
    flat_x, flat_y, out, out_err = (t for t, _ in trace.views)
    assert flat_x.shape == (6,) and flat_x.data_ptr() == x.data_ptr()  # contiguous float64: not copied
    assert flat_y.data_ptr() == y.data_ptr()  # y unchanged, also for zek_sub
    assert out is trace.outputs()[0] and out_err is trace.outputs()[1]
    assert all(arg is view for arg, (_, view) in zip(start.args[:4], trace.views, strict=True))
    assert start.args[4] == 6 and type(start.args[4]) is int
    assert [(a, k) for a, k, _ in trace.allocated] == [((6,), {"dtype": torch.float64, "device": x.device})] * 2
    assert trace.waits == [1]  # waited once, after the start


UNARY = ["zek_relu", "zek_neg", "zek_exp", "zek_log", "zek_sqrt", "zek_sigmoid", "zek_tanh"]


@pytest.mark.parametrize("name", UNARY)
def test_one_operand_launch(zr, trace, name):
    x = torch.tensor([[1.0, 2.0], [3.0, 4.0]], dtype=torch.float32)
    getattr(zr, name)(x)
    assert trace.fetched == [f"{name}_kernel"]
    (start,) = trace.starts
    (flat_x, _), (out, _) = trace.views
    assert flat_x.dtype == torch.float64 and flat_x.shape == (4,)
    assert out is trace.outputs()[0]
    assert start.args == (view_of(trace, 0), view_of(trace, 1), 4) and start.grid == (1, 1, 1)
    assert trace.waits == [1]


@pytest.mark.parametrize("slope, passed", [(None, 0.01), (0, 0.0), (True, 1.0), (-0.25, -0.25)])
def test_leaky_relu_slope_goes_second(zr, trace, slope, passed):
    x = torch.tensor([-2.0, 3.0], dtype=torch.float64)
    result = zr.zek_leaky_relu(x) if slope is None else zr.zek_leaky_relu(x, slope)
    (start,) = trace.starts
    assert start.kernel == "zek_leaky_relu_kernel"
    assert start.args == (view_of(trace, 0), passed, view_of(trace, 1), 2)
    assert type(start.args[1]) is float
    assert result.tolist() == [-2.0 * passed, 3.0]


@pytest.mark.parametrize("shape, n, blocks", [((), 1, 1), ((256,), 256, 1), ((257,), 257, 2), ((4, 128), 512, 2), ((0,), 0, 0)])
def test_grid_covers_n_in_blocks_of_256(zr, trace, shape, n, blocks):
    x = torch.ones(shape, dtype=torch.float64)
    r = zr.zek_neg(x)
    s = zr.zek_add(x, x)
    assert r.shape == s.shape == shape
    assert [(st.args[-1], st.grid) for st in trace.starts] == [(n, (blocks, 1, 1))] * 2
    assert r.tolist() == (-x).tolist() and s.tolist() == (x + x).tolist()


@pytest.mark.parametrize(
    "call, kernels",
    [
        (lambda zr, t: zr.zek_add(t, t, return_zek=True), []),
        (lambda zr, t: zr.zek_add(zr.ZEKResult([t]), t), []),
        (lambda zr, t: zr.zek_mul(zr.ZEKResult([t]), t), ["zek_mul_kernel"]),
        (lambda zr, t: zr.zek_rsqrt(t), ["zek_sqrt_kernel"]),
        (lambda zr, t: zr.zek_pow(t, 3.0), ["zek_log_kernel", "zek_exp_kernel"]),
        (lambda zr, t: zr.zek_floor(t), []),
        (lambda zr, t: zr.zek_clamp(t, 0, 1), []),
        (lambda zr, t: zr.zek_where(t > 1, t, t), []),
    ],
)
def test_which_operations_start_kernels(zr, trace, call, kernels):
    call(zr, torch.tensor([1.0, 4.0], dtype=torch.float64))
    assert trace.fetched == kernels and [s.kernel for s in trace.starts] == kernels
    assert trace.waits == list(range(1, len(kernels) + 1))
