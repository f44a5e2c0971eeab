"""zek_dot and zek_dot_exact: exact limbs against rational arithmetic, the two
roads' kernel starts, and the operand checks made before anything is started."""

from fractions import Fraction

import pytest
import torch
import zek_host
from linalg_reference import as_decimal, exact_dot, fits_in, ill_conditioned_dot, limb_value, spread

TINY = 2.0**-1074
BIG = 2.0**511


def f64(*values):
    return torch.tensor(values, dtype=torch.float64)


def cases():
    """(name, x, y): ill-conditioned, cancelling, subnormal and near-overflow products."""
    for log2_cond in (20, 60, 100):  # condition numbers about 1e6, 1e18, 1e30
        x, y = ill_conditioned_dot(60, log2_cond, seed=log2_cond)
        yield f"cond 2^{log2_cond}", x, y
    yield "cancelling", f64(1e16, 1.0, -1e16, 3.0), f64(1.0, 1.0, 1.0, 2.0**-60)
    # Products below the smallest normal: their low bits are lost by fma.
    yield "subnormal", f64(3 * TINY, 2.0**-540, 1.5, -(2.0**-1060)), f64(0.75, 3 * 2.0**-530, 2.0**-1070, 1.0 + 2.0**-52)
    # Products near the top of the range whose sum stays finite.
    yield "near overflow", f64(BIG, -BIG, 2.0**500), f64(BIG * (1 + 2.0**-52), BIG, 2.0**-40 + 2.0**-92)
    yield "wide spread", spread(500, seed=1, lo=-300, hi=300), spread(500, seed=2, lo=-300, hi=300)


CASES = list(cases())
IDS = [name for name, _, _ in CASES]


@pytest.mark.parametrize("name, x, y", CASES, ids=IDS)
def test_exact_road_keeps_the_exact_dot_product(products, name, x, y):
    exact = exact_dot(x, y)
    r = products.zek_dot(x, y, return_zek=True)
    assert r.n_limbs == 4 and r.shape == torch.Size([]) and all(limb.dim() == 0 for limb in r.limbs)
    # Exact whenever four doubles can hold the value; otherwise only what lies
    # below the smallest subnormal is lost.
    err = abs(limb_value(r.limbs) - exact)
    assert err == 0 if fits_in(exact, 4) else err <= max(abs(exact) * Fraction(2) ** -200, Fraction(TINY))
    plain = products.zek_dot(x, y)
    assert plain.dtype == torch.float64 and plain.dim() == 0 and plain.item() == float(exact)
    # The Decimal is the exact sum of the four limbs: the exact dot product
    # whenever they hold it.
    assert products.zek_dot_exact(x, y) == as_decimal(limb_value(r.limbs))


@pytest.mark.parametrize("name, x, y", CASES, ids=IDS)
def test_parallel_road_returns_three_limbs(products, name, x, y):
    exact = exact_dot(x, y)
    r = products.zek_dot(x, y, return_zek=True, exact=False)
    assert r.n_limbs == 3 and all(limb.dim() == 0 for limb in r.limbs)
    err = abs(limb_value(r.limbs) - exact)
    assert err == 0 if fits_in(exact, 3) else err <= max(abs(exact) * Fraction(2) ** -150, Fraction(TINY))
    out, out_err, out_err2 = (limb.item() for limb in r.limbs)
    assert products.zek_dot(x, y, exact=False).item() == (out + out_err) + out_err2


def test_results_do_not_depend_on_the_thread_count(products):
    x, y = spread(100_003, seed=3, lo=-200, hi=200), spread(100_003, seed=4, lo=-200, hi=200)
    before = zek_host.get_num_threads()
    runs = []
    try:
        for threads in sorted({1, 3, before}):
            zek_host.set_num_threads(threads)
            runs.append([[limb.item() for limb in products.zek_dot(x, y, True, ex).limbs] for ex in (True, False)])
    finally:
        zek_host.set_num_threads(before)
    assert all(run == runs[0] for run in runs)


def test_operands_are_flattened_in_row_major_order(products):
    x = torch.arange(6, dtype=torch.float32).reshape(2, 3)
    y = torch.arange(10, 16, dtype=torch.int64).reshape(3, 2)
    assert products.zek_dot(x.t(), y.t()).item() == float((x.t().reshape(-1).double() * y.t().reshape(-1)).sum())
    assert products.zek_dot(x, y).item() == sum(i * (10 + i) for i in range(6))
    assert products.zek_dot(torch.tensor(3.0), torch.tensor(-2.5)).item() == -7.5  # 0-d: one pair
    empty = products.zek_dot(torch.zeros(0), torch.zeros(0))
    assert empty.item() == 0.0 and empty.dim() == 0


@pytest.mark.parametrize(
    "n, exact, form, grid",
    [(0, True, "function", (1, 1, 1)), (5, 1, "function", (1, 1, 1)), (0, False, "launch", (0, 1, 1))]
    + [(n, [], "launch", (blocks, 1, 1)) for n, blocks in ((1, 1), (256, 1), (257, 2), (1000, 4))],
)
def test_kernel_starts(products, recorder, n, exact, form, grid):
    x, y = torch.ones(n, dtype=torch.float64), torch.full((n,), 2.0, dtype=torch.float64)
    products.zek_dot(x, y, exact=exact)
    (start,) = recorder.starts
    assert (start.kernel, start.form, start.grid) == ("zek_dot_seq_kernel" if exact else "zek_dot_kernel", form, grid)
    if form == "function":
        assert start.block == (1, 1, 1) and len(start.args) == 4
    assert start.args[-1] == n and type(start.args[-1]) is int


def test_flags_are_truth_values(products):
    x = torch.tensor([1.0, 2.0])
    assert isinstance(products.zek_dot(x, x, 1), products.ZEKResult)
    assert products.zek_dot(x, x, return_zek=1, exact=0).n_limbs == 3
    with pytest.raises(ZeroDivisionError):  # a truth test that raises aborts on entry

        class Bad:
            def __bool__(self):
                raise ZeroDivisionError

        products.zek_dot(x, x, Bad())


@pytest.mark.parametrize(
    "y, message",
    [
        (torch.ones(4), "x has 3 elements but y has 4"),
        (torch.ones(2), "x has 3 elements but y has 2"),
        (torch.ones(3, device="meta"), "x is on device cpu but y is on device meta"),
    ],
)
def test_mismatched_y_is_refused_before_any_start(zr, recorder, y, message):
    with pytest.raises(RuntimeError, match=message):
        zr.zek_dot(torch.ones(3), y)
    with pytest.raises(RuntimeError, match=message):
        zr.zek_dot(torch.ones(3), y, exact=False)
    assert recorder.fetched == []


def test_host_tensor_is_refused(zr, host_off):
    with pytest.raises(RuntimeError, match=r"^ZEK requires CUDA tensor. Move tensor to GPU with .cuda\(\)$"):
        zr.zek_dot(torch.ones(3), torch.ones(5))
    with pytest.raises(AttributeError):
        zr.zek_dot([1.0], torch.ones(1))
