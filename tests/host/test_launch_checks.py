"""A start with bad arguments raises a clear exception before any memory is
touched: every case checks the outputs still hold their sentinel."""

import types

import numpy as np
import pytest
import torch

f64 = torch.float64
N = 8
SENTINEL = -7.25


@pytest.fixture
def add(loader):
    return loader.get_kernel("zek_add_kernel")


@pytest.fixture
def t(cupy):
    """Tensors for zek_add_kernel with n = N, and their views as `t.v`."""
    big = torch.full((4 * N,), SENTINEL, dtype=f64)  # for slices that overlap
    ns = types.SimpleNamespace(
        x=torch.arange(N, dtype=f64),
        y=torch.arange(N, dtype=f64) / 3,
        out=torch.full((N,), SENTINEL, dtype=f64),
        err=torch.full((N,), SENTINEL, dtype=f64),
        big=big,
    )
    view = cupy.from_dlpack
    ns.v = types.SimpleNamespace(
        x=view(ns.x), y=view(ns.y), out=view(ns.out), err=view(ns.err),
        f32=view(torch.zeros(N)), i64=view(torch.zeros(N, dtype=torch.int64)),
        strided=view(torch.zeros(2 * N, dtype=f64)[::2]),
        transposed=view(torch.zeros(2, N // 2, dtype=f64).T),
        short=view(torch.zeros(N - 1, dtype=f64)),
        big_lo=view(big[:N]), big_mid=view(big[N // 2 : N // 2 + N]), big_hi=view(big[N : 2 * N]),
    )
    return ns


def untouched(*tensors):
    return all(bool((u == SENTINEL).all()) for u in tensors)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


BAD_ARGS = [
    # (id, args from the views v, exception, message)
    ("too-few", lambda v: (v.x, v.y, v.out, v.err), TypeError, r"takes 5 arguments, got 4"),
    ("too-many", lambda v: (v.x, v.y, v.out, v.err, N, N), TypeError, r"takes 5 arguments, got 6"),
    ("tensor-not-view", lambda v: (torch.zeros(N, dtype=f64), v.y, v.out, v.err, N), TypeError,
     r"argument 0 'x' must be a HostArray .*not Tensor"),
    ("none-array", lambda v: (v.x, None, v.out, v.err, N), TypeError, r"argument 1 'y' must be a HostArray"),
    ("float32", lambda v: (v.f32, v.y, v.out, v.err, N), TypeError, r"'x' must hold float64, not float32"),
    ("int64-output", lambda v: (v.x, v.y, v.i64, v.err, N), TypeError, r"'out' must hold float64, not int64"),
    ("strided", lambda v: (v.strided, v.y, v.out, v.err, N), ValueError, r"'x' must be C-contiguous"),
    ("transposed", lambda v: (v.x, v.transposed, v.out, v.err, N), ValueError, r"'y' must be C-contiguous"),
    ("short-input", lambda v: (v.x, v.short, v.out, v.err, N), ValueError,
     rf"'y' holds {N - 1} elements, needs at least {N}"),
    ("short-output", lambda v: (v.x, v.y, v.out, v.short, N), ValueError, r"'out_err' holds"),
    ("n-beyond-all", lambda v: (v.x, v.y, v.out, v.err, 2**62), ValueError, r"needs at least 4611686018427387904"),
    ("n-negative", lambda v: (v.x, v.y, v.out, v.err, -1), ValueError, r"'n' must be non-negative, got -1"),
    ("n-huge", lambda v: (v.x, v.y, v.out, v.err, 2**64), ValueError, r"'n' is too large"),
    ("n-very-negative", lambda v: (v.x, v.y, v.out, v.err, -(2**64)), ValueError, r"must be non-negative"),
    ("n-float", lambda v: (v.x, v.y, v.out, v.err, float(N)), TypeError, r"'n' must be an int, not float"),
    ("n-str", lambda v: (v.x, v.y, v.out, v.err, "8"), TypeError, r"'n' must be an int, not str"),
    ("n-array", lambda v: (v.x, v.y, v.out, v.err, v.x), TypeError, r"'n' must be an int, not .*HostArray"),
    ("out-is-input", lambda v: (v.x, v.y, v.x, v.err, N), ValueError, r"'out' overlaps argument 0 'x'"),
    ("outputs-same", lambda v: (v.x, v.y, v.out, v.out, N), ValueError, r"'out' overlaps argument 3 'out_err'"),
    ("output-partly-over-input", lambda v: (v.x, v.big_lo, v.big_mid, v.err, N), ValueError,
     r"'out' overlaps argument 1 'y'"),
    ("outputs-partly-over-each-other", lambda v: (v.x, v.y, v.big_mid, v.big_hi, N), ValueError,
     r"'out' overlaps argument 3 'out_err'"),
]


@pytest.mark.parametrize("form", ["launch", "function"])
@pytest.mark.parametrize("make_args, error, message", [c[1:] for c in BAD_ARGS], ids=[c[0] for c in BAD_ARGS])
def test_bad_arguments_are_refused_before_any_write(add, t, form, make_args, error, message):
    args = make_args(t.v)
    with pytest.raises(error, match=message):
        if form == "launch":
            add.launch(*args, grid=(1, 1, 1))
        else:
            add.function((1, 1, 1), (256, 1, 1), tuple(args))
    assert untouched(t.out, t.err, t.big)


ACCEPTED = [
    # (id, args from the views v, tensors t -> (written tensor, expected values over n))
    ("shared-inputs", lambda v: (v.x, v.x, v.out, v.err, N), lambda t: (t.out, t.x + t.x)),
    ("disjoint-slices", lambda v: (v.big_lo, v.x, v.big_hi, v.out, N), lambda t: (t.big[N : 2 * N], SENTINEL + t.x)),
    ("numpy-int", lambda v: (v.x, v.y, v.out, v.err, np.int64(N)), lambda t: (t.out, t.x + t.y)),
    ("index-protocol", lambda v: (v.x, v.y, v.out, v.err, Index(N)), lambda t: (t.out, t.x + t.y)),
    ("longer-arrays", lambda v: (v.x, v.y, v.out, v.err, N - 3), lambda t: (t.out, (t.x + t.y)[: N - 3])),
]


@pytest.mark.parametrize("make_args, expect", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_acceptable_arguments_run(add, t, make_args, expect):
    args = make_args(t.v)
    assert add.launch(*args, grid=(1, 1, 1)) is None
    n = int(args[-1])
    written, expected = expect(t)
    assert torch.equal(written[:n], expected)
    assert untouched(written[n:])


def test_float_scalar_takes_python_numbers_only(loader, cupy):
    leaky = loader.get_kernel("zek_leaky_relu_kernel")
    x = torch.tensor([-2.0, 3.0], dtype=f64)
    out = torch.full((2,), SENTINEL, dtype=f64)
    for slope in (0.5, 1, np.float64(0.25), True):
        leaky.launch(cupy.from_dlpack(x), slope, cupy.from_dlpack(out), 2, grid=(1, 1, 1))
        assert out.tolist() == [-2.0 * float(slope), 3.0]
    out.fill_(SENTINEL)
    refused = [("0.5", TypeError), (None, TypeError), (cupy.from_dlpack(x), TypeError), (10**400, OverflowError)]
    for slope, error in refused:
        with pytest.raises(error):
            leaky.launch(cupy.from_dlpack(x), slope, cupy.from_dlpack(out), 2, grid=(1, 1, 1))
    assert untouched(out)


BAD_GEOMETRY = [
    # (id, call(kernel, args), exception, message)
    ("grid-two-dims", lambda k, a: k.launch(*a, grid=(1, 1)), TypeError, r"grid must be a tuple of three ints"),
    ("grid-list", lambda k, a: k.launch(*a, grid=[1, 1, 1]), TypeError, r"grid must be a tuple"),
    ("grid-float", lambda k, a: k.launch(*a, grid=(1.0, 1, 1)), TypeError, r"grid\[0\] must be an int, not float"),
    ("grid-negative", lambda k, a: k.launch(*a, grid=(1, -1, 1)), ValueError, r"grid\[1\] must be non-negative"),
    ("grid-over-uint", lambda k, a: k.launch(*a, grid=(2**32, 1, 1)), ValueError, r"grid\[0\] is too large"),
    ("grid-missing", lambda k, a: k.launch(*a), TypeError, r"needs grid="),
    ("grid-positional-only", lambda k, a: k.launch(*a, (1, 1, 1)), TypeError, r"needs grid="),
    ("extra-keyword", lambda k, a: k.launch(*a, grid=(1, 1, 1), block=(256, 1, 1)), TypeError,
     r"unexpected keyword argument 'block'"),
    ("block-negative", lambda k, a: k.function((1, 1, 1), (256, 1, -2), a), ValueError, r"block\[2\] must be non-neg"),
    ("block-none", lambda k, a: k.function((1, 1, 1), None, a), TypeError, r"block must be a tuple"),
    ("args-list", lambda k, a: k.function((1, 1, 1), (256, 1, 1), list(a)), TypeError, r"args must be a tuple"),
    ("function-two-args", lambda k, a: k.function((1, 1, 1), (256, 1, 1)), TypeError, r"takes \(grid, block, args\)"),
    ("function-keyword", lambda k, a: k.function((1, 1, 1), (256, 1, 1), args=a), TypeError, r"keyword"),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in BAD_GEOMETRY], ids=[c[0] for c in BAD_GEOMETRY])
def test_bad_geometry_is_refused(add, t, call, error, message):
    with pytest.raises(error, match=message):
        call(add, (t.v.x, t.v.y, t.v.out, t.v.err, N))
    assert untouched(t.out, t.err)


@pytest.fixture
def wide(cupy):
    """Views for zek_add_kernel over 1025 elements: one past four full blocks."""
    n = 1025
    tensors = [torch.ones(n, dtype=f64), torch.ones(n, dtype=f64)] + [
        torch.full((n,), SENTINEL, dtype=f64) for _ in range(2)
    ]
    return tensors, [cupy.from_dlpack(u) for u in tensors]


@pytest.mark.parametrize(
    "grid, block, n, covers",
    [
        ((4, 1, 1), (256, 1, 1), 1025, False),
        ((5, 1, 1), (256, 1, 1), 1025, True),
        ((1, 1, 1), (1025, 1, 1), 1025, True),
        ((1, 1, 1), (1024, 1, 1), 1025, False),
        ((1, 1025, 1), (1, 1, 1), 1025, False),  # only x counts for elementwise work
        ((2, 3, 4), (1024, 1, 1), 1025, True),
        ((0, 1, 1), (256, 1, 1), 1025, False),
        ((5, 1, 1), (256, 0, 1), 1025, False),
        ((5, 1, 1), (256, 1, 1), 1, True),
    ],
)
def test_grid_must_cover_the_work(add, wide, grid, block, n, covers):
    tensors, views = wide
    if covers:
        assert add.function(grid, block, (*views[:4], n)) is None
        assert torch.equal(tensors[2][:n], torch.full((n,), 2.0, dtype=f64))
    else:
        with pytest.raises(ValueError, match=rf"does not cover its {n} work items \(needs grid.x \* block.x >= n\)"):
            add.function(grid, block, (*views[:4], n))
        assert untouched(*tensors[2:])


@pytest.mark.parametrize("grid, block", [((0, 0, 0), (256, 1, 1)), ((1, 0, 1), (256, 1, 1)), ((1, 1, 1), (0, 1, 1))])
def test_a_launch_of_no_threads_with_no_work_does_nothing(add, t, cupy, grid, block):
    assert add.function(grid, block, (t.v.x, t.v.y, t.v.out, t.v.err, 0)) is None
    empty = [cupy.from_dlpack(torch.empty(0, dtype=f64)) for _ in range(4)]
    assert add.function(grid, block, (*empty, 0)) is None
    assert untouched(t.out, t.err)


def test_empty_work_is_still_checked(add, t, cupy):
    with pytest.raises(ValueError, match="overlaps"):
        add.launch(t.v.x, t.v.y, t.v.out, t.v.out, 0, grid=(0, 0, 0))
    with pytest.raises(TypeError, match="float64"):
        add.launch(t.v.f32, t.v.y, t.v.out, t.v.err, 0, grid=(0, 1, 1))


def test_every_kernel_checks_its_layout(loader, cupy, signatures):
    """One refusal per argument kind, for every registered kernel."""

    def view(n=N):
        return cupy.from_dlpack(torch.zeros(n, dtype=f64))

    def valid(kinds):
        return [view() if k in ("in", "out") else (0.5 if k == "real" else N) for k in kinds]

    for name, kinds in signatures.items():
        kernel = loader.get_kernel(name)
        assert kernel.launch(*valid(kinds), grid=(1, 1, 1)) is None
        for i, kind in enumerate(kinds):
            args = valid(kinds)
            args[i] = {"in": view(N - 1), "out": view(N - 1), "n": -1, "real": "x"}[kind]
            with pytest.raises((TypeError, ValueError), match=rf"{name}\(\) argument {i} "):
                kernel.launch(*args, grid=(1, 1, 1))
        out_positions = [i for i, k in enumerate(kinds) if k == "out"]
        in_positions = [i for i, k in enumerate(kinds) if k == "in"]
        args = valid(kinds)
        args[out_positions[0]] = args[in_positions[0]]
        with pytest.raises(ValueError, match="overlaps"):
            kernel.launch(*args, grid=(1, 1, 1))
        with pytest.raises(ValueError, match="does not cover"):
            kernel.function((1, 1, 1), (N - 1, 1, 1), tuple(valid(kinds)))


def misaligned(n, fill):
    """n float64 elements equal to `fill`, one byte past an 8-byte boundary."""
    raw = torch.zeros(8 * n + 16, dtype=torch.uint8)
    t = torch.frombuffer(raw.numpy(), dtype=f64, offset=9 - raw.data_ptr() % 8, count=n)
    assert t.data_ptr() % 8 == 1
    return t.fill_(fill)


def test_misaligned_arrays_are_refused_before_memory_is_touched(loader, cupy, zr):
    kernel = loader.get_kernel("zek_neg_kernel")
    x, out = torch.ones(N, dtype=f64), torch.full((N,), SENTINEL, dtype=f64)
    bad_x, bad_out = misaligned(N, 1.0), misaligned(N, SENTINEL)
    with pytest.raises(ValueError, match=r"argument 0 'x' is not 8-byte aligned"):
        kernel.launch(cupy.from_dlpack(bad_x), cupy.from_dlpack(out), N, grid=(1, 1, 1))
    with pytest.raises(ValueError, match=r"argument 1 'out' is not 8-byte aligned"):
        kernel.launch(cupy.from_dlpack(x), cupy.from_dlpack(bad_out), N, grid=(1, 1, 1))
    assert untouched(out, bad_out)
    # Through the module: a contiguous float64 operand is viewed as it is.
    with pytest.raises(ValueError, match="not 8-byte aligned"):
        zr.zek_neg(torch.frombuffer(bytearray(80), dtype=f64, offset=1, count=8))
