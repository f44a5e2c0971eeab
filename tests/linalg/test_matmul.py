"""_zek_matmul_2d and zek_matmul: product elements against rational
arithmetic, the shape rules against torch.matmul, the exact Decimal elements."""

import os
import subprocess
import sys
import textwrap
from fractions import Fraction

import pytest
import torch
import zek_host
from linalg_reference import as_decimal, exact_matmul, fits_in, limb_value, spread


def test_elements_are_exact_products(products):
    # Wide exponents and cancellation inside the inner sums: the float64
    # product gets many elements wrong in their leading bits.
    a = spread((7, 40), seed=1, lo=-60, hi=60)
    b = spread((40, 9), seed=2, lo=-60, hi=60)
    a[:, 20:] = -a[:, :20]  # each row: +p and -p terms that cancel ...
    b[20:] = b[:20] * (1 + 2.0**-40)  # ... up to a small remainder
    exact = exact_matmul(a, b)
    r = products._zek_matmul_2d(a, b, True)
    assert r.n_limbs == 3 and r.shape == (7, 9) and r.device == str(a.device)
    collapsed = products._zek_matmul_2d(a, b)
    assert collapsed.shape == (7, 9) and collapsed.dtype == torch.float64
    for i in range(7):
        for j in range(9):
            q = exact[i][j]
            err = abs(limb_value(r.limbs, (i, j)) - q)
            assert err == 0 if fits_in(q, 3) else err <= abs(q) * Fraction(2) ** -150
            assert collapsed[i, j].item() == float(q)


def test_results_do_not_depend_on_the_thread_count(products):
    a, b = spread((70, 300), seed=3, lo=-100, hi=100), spread((300, 50), seed=4, lo=-100, hi=100)
    before = zek_host.get_num_threads()
    runs = []
    try:
        for threads in sorted({1, 3, before}):
            zek_host.set_num_threads(threads)
            runs.append(torch.stack(products._zek_matmul_2d(a, b, True).limbs))
    finally:
        zek_host.set_num_threads(before)
    assert all(torch.equal(run, runs[0]) for run in runs)


def test_kernel_start_and_limb_planes(products, recorder):
    a = torch.ones(17, 5, dtype=torch.float32)
    b = torch.ones(33, 5, dtype=torch.float64).t()  # a transposed view: copied to row-major
    r = products._zek_matmul_2d(a, b, return_zek=True)
    (start,) = recorder.starts
    assert (start.kernel, start.form, start.grid, start.block) == ("zek_matmul_kernel", "function", (3, 2, 1), (16, 16, 1))
    assert start.args[5:] == (17, 33, 5)
    assert type(r.limbs) is list and len(r.limbs) == 3 and all(limb.shape == (17, 33) for limb in r.limbs)
    assert torch.equal(r.limbs[0], torch.full((17, 33), 5.0, dtype=torch.float64))


def test_grid_of_an_empty_matrix_with_a_huge_side(zr, recorder):
    b = torch.ones(1, 1, dtype=torch.float64).expand(0, 2**63 - 1)  # no elements, so it exists
    with pytest.raises(ValueError, match="too large"):  # the loader's bound on a grid dimension
        zr._zek_matmul_2d(torch.ones(0, 0, dtype=torch.float64), b)
    assert recorder.starts[0].grid == (2**59, 0, 1)


@pytest.mark.parametrize(
    "a_shape, b_shape, error, message",
    [
        ((3,), (3, 2), ValueError, "need more than 1 value to unpack"),
        ((), (3, 2), ValueError, "need more than 0 values to unpack"),
        ((2, 2, 3), (3, 2), ValueError, r"too many values to unpack \(expected 2\)"),
        ((2, 3), (4,), ValueError, "need more than 1 value to unpack"),
        ((2, 3), (4, 5), AssertionError, "Inner dimensions must match: 3 vs 4"),
    ],
)
def test_matmul_2d_refuses_bad_shapes_before_any_start(zr, recorder, a_shape, b_shape, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        zr._zek_matmul_2d(torch.ones(a_shape), torch.ones(b_shape))
    assert recorder.fetched == []


def test_inner_dimensions_are_checked_under_python_O():
    # Under -O the check is a RuntimeError with the same text; the kernel is
    # never started, and the batched layer's bare assertions are skipped.
    script = textwrap.dedent(
        """
        import torch, zek_host
        zek_host.activate()
        import korvex.zek_runtime as zr
        fetched = []
        class Loader:
            def get_kernel(self, name):
                fetched.append(name)
                raise KeyError(name)
        zr._NATIVE_LOADER = Loader()
        for call in (lambda: zr._zek_matmul_2d(torch.ones(2, 3), torch.ones(4, 5)),
                     lambda: zr.zek_bmm(torch.ones(1, 2, 3), torch.ones(1, 4, 5))):
            try:
                call()
            except RuntimeError as e:
                print(type(e).__name__, e)
        print(fetched)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.splitlines() == ["RuntimeError Inner dimensions must match: 3 vs 4"] * 2 + ["[]"]


# (a shape, b shape): every road of the shape rules.
SHAPES = [
    ((4,), (4,)),
    ((4,), (4, 3)),
    ((5, 4), (4,)),
    ((5, 4), (4, 3)),
    ((2, 5, 4), (4, 3)),
    ((5, 4), (2, 4, 3)),
    ((4,), (2, 4, 3)),
    ((2, 5, 4), (4,)),
    ((2, 5, 4), (2, 4, 3)),
    ((2, 1, 5, 4), (3, 4, 3)),
    ((3, 1, 2, 5, 4), (1, 2, 2, 4, 3)),
    ((0, 5, 4), (4, 3)),
]


@pytest.mark.parametrize("a_shape, b_shape", SHAPES)
def test_shape_rules_follow_torch_matmul(products, recorder, a_shape, b_shape):
    a = spread(a_shape, seed=5, lo=-30, hi=30)
    b = spread(b_shape, seed=6, lo=-30, hi=30)
    expected = torch.matmul(a, b)
    if expected.numel() == 0:  # an empty batch has nothing to stack
        with pytest.raises(RuntimeError):
            products.zek_matmul(a, b)
        return
    got = products.zek_matmul(a, b)
    assert got.shape == expected.shape and got.dtype == torch.float64
    # Each element is the correctly rounded exact inner product.
    a2 = a.reshape(1, -1) if a.dim() == 1 else a
    b2 = b.reshape(-1, 1) if b.dim() == 1 else b
    batch = torch.broadcast_shapes(a2.shape[:-2], b2.shape[:-2])
    a3 = a2.expand(*batch, *a2.shape[-2:]).reshape(-1, *a2.shape[-2:])
    b3 = b2.expand(*batch, *b2.shape[-2:]).reshape(-1, *b2.shape[-2:])
    want = [[float(q) for q in row] for pair in zip(a3, b3) for row in exact_matmul(*pair)]
    assert got.reshape(-1).tolist() == [v for row in want for v in row]
    r = products.zek_matmul(a, b, return_zek=True)
    assert r.shape == expected.shape and r.device == str(a.device)
    assert r.n_limbs == (4 if a.dim() == b.dim() == 1 else 3)
    assert all(limb.shape == expected.shape for limb in r.limbs)
    kernels = {s.kernel for s in recorder.starts}
    assert kernels == ({"zek_dot_seq_kernel"} if a.dim() == b.dim() == 1 else {"zek_matmul_kernel"})
    entries = 1 if a.dim() == b.dim() == 1 else a3.shape[0]
    assert len(recorder.starts) == 2 * entries  # one start per entry, for each of the two calls


def test_unbroadcastable_batches_name_both_shapes(zr, recorder):
    with pytest.raises(RuntimeError) as info:
        zr.zek_matmul(torch.ones(2, 5, 4), torch.ones(3, 4, 3))
    assert str(info.value) == "Cannot broadcast batch shapes torch.Size([2]) and torch.Size([3])"
    assert isinstance(info.value.__context__, RuntimeError) and info.value.__cause__ is None
    with pytest.raises(AssertionError, match="^Inner dimensions must match: 4 vs 5$"):
        zr.zek_matmul(torch.ones(2, 3, 4), torch.ones(2, 5, 3))
    with pytest.raises(IndexError):
        zr.zek_matmul(torch.tensor(1.0), torch.ones(2, 2, 2))
    assert recorder.fetched == []


def test_host_tensor_is_refused(zr, host_off):
    for call in (zr.zek_matmul, zr.zek_matmul_exact, zr.zek_bmm_exact, zr.zek_dot_exact):
        args = {zr.zek_matmul_exact: (0, 0), zr.zek_bmm_exact: (0, 0, 0)}.get(call, ())
        with pytest.raises(RuntimeError, match="^ZEK requires CUDA tensor"):
            call(torch.ones(2, 2, 2), torch.ones(2, 2, 2), *args)


def test_exact_elements(products):
    a = spread((3, 4, 6), seed=7, lo=-300, hi=300)
    b = spread((3, 6, 5), seed=8, lo=-300, hi=300)
    for batch, i, j in [(0, 0, 0), (2, -1, 4), (1.9, 2.7, -5)]:
        exact = exact_matmul(a[int(batch)], b[int(batch)])[int(i)][int(j)]
        limbs = products.zek_matmul(a[int(batch)], b[int(batch)], return_zek=True).limbs
        want = as_decimal(limb_value(limbs, (int(i), int(j))))
        assert abs(limb_value(limbs, (int(i), int(j))) - exact) <= abs(exact) * Fraction(2) ** -150
        assert products.zek_bmm_exact(a, b, batch, i, j) == want
        assert products.zek_matmul_exact(a[int(batch)], b[int(batch)], i=i, j=j) == want
    with pytest.raises(TypeError, match="^Argument 'i' has incorrect type \\(expected int, got str\\)$"):
        products.zek_matmul_exact(a[0], b[0], "1", 0)
    with pytest.raises(IndexError):
        products.zek_bmm_exact(a, b, 3, 0, 0)
    with pytest.raises(IndexError):
        products.zek_matmul_exact(a[0, 0], b[0, :, 0], 0, 0)  # a 0-d product has no element (0, 0)


def test_negative_views_enter_the_product_as_their_values(zr):
    a = torch.arange(1.0, 7.0, dtype=torch.float64).view(2, 3)
    b = torch.arange(1.0, 7.0, dtype=torch.float64).view(3, 2)
    neg_a, neg_b = torch._neg_view(a), torch._neg_view(b)
    assert torch.equal(zr.zek_matmul(neg_a, neg_b), a @ b)
    assert torch.equal(zr.zek_matmul(neg_a, b), -(a @ b))
