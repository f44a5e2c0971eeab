"""zek_trace, zek_solve, zek_inv and zek_det against rational arithmetic on
the stored float64 matrices (Hilbert matrices for the ill-conditioned ones)."""

import math
from fractions import Fraction

import pytest
import torch
from linalg_reference import exact_det, exact_solve, frac_matrix, fractions, hilbert


def prod_of(values):
    return math.prod(values, start=Fraction(1))


def exact_solution(a, b):
    rows = exact_solve(frac_matrix(a), frac_matrix(b.reshape(b.shape[0], -1)))
    return torch.tensor([[float(v) for v in row] for row in rows], dtype=torch.float64).reshape(b.shape)


def ulps(x, want):
    return ((x - want).abs() / (torch.finfo(torch.float64).eps * want.abs())).max().item()


@pytest.mark.parametrize("n, bound", [(4, 1), (6, 1), (8, 1), (10, 64)])
def test_refined_solution_of_hilbert_systems(products, n, bound):
    # cond(H_n) runs from 1.6e4 to 1.6e13: the float64 solve is wrong in up to
    # 1e11 ulps; refinement on the iterate's own residual gets within an ulp,
    # or a few dozen where four limbs no longer hold every element's tail.
    # (B is large enough for the residuals to pass the absolute 1e-15 bound.)
    a = hilbert(n)
    b = torch.ones(n, 2, dtype=torch.float64) * 2**20
    b[:, 1] *= torch.arange(n, dtype=torch.float64)
    x = products.zek_solve(a, b)
    assert x.shape == b.shape and x.dtype == torch.float64
    assert ulps(x, exact_solution(a, b)) <= bound


@pytest.mark.parametrize("n", [13, 14])
def test_ill_conditioned_system_returns_the_best_iterate(products, n):
    # cond(H_13), cond(H_14) are about 1e18 and 1e19: float64 corrections make
    # the iterate worse (for H_14, round after round).
    a = hilbert(n)
    b = a @ torch.ones(n, dtype=torch.float64)
    x0 = torch.linalg.solve(a, b)
    want = exact_solution(a, b)
    for max_iter in (1, 3, 6):
        x = products.zek_solve(a, b, max_iter)
        assert ulps(x, want) <= ulps(x0, want)


@pytest.mark.parametrize(
    "a_shape, b_shape",
    [
        ((4, 4), (4,)),
        ((4, 4), (4, 3)),
        ((2, 4, 4), (2, 4)),  # a batch of vectors
        ((3, 3, 3), (3, 3)),  # ... whose batch size equals n
        ((2, 4, 4), (2, 4, 3)),  # a batch of matrices
        ((2, 4, 4), (4,)),  # one vector for every matrix
    ],
)
def test_right_hand_side_shapes_follow_torch(products, a_shape, b_shape):
    g = torch.Generator().manual_seed(1)
    a = torch.randn(a_shape, generator=g, dtype=torch.float64) + 4 * torch.eye(a_shape[-1], dtype=torch.float64)
    b = torch.randn(b_shape, generator=g, dtype=torch.float64)
    want = torch.linalg.solve(a, b)
    x = products.zek_solve(a, b)
    assert x.shape == want.shape
    torch.testing.assert_close(x, want, rtol=1e-14, atol=1e-15)


def test_iteration_count(products, monkeypatch):
    a, b = hilbert(6), torch.ones(6, dtype=torch.float64) * 2**20
    x0 = torch.linalg.solve(a, b)
    corrections = []
    real_solve = torch.linalg.solve
    monkeypatch.setattr(torch.linalg, "solve", lambda *args: corrections.append(1) or real_solve(*args))
    for max_iter in (0, -2, -(10**30)):
        corrections.clear()
        assert torch.equal(products.zek_solve(a, b, max_iter), x0)
        assert corrections == [1]  # the float64 solve alone
    corrections.clear()
    products.zek_solve(a, b, 2.9)  # at most two rounds
    assert 1 < len(corrections) <= 3
    corrections.clear()
    eye = torch.eye(3, dtype=torch.float64)
    assert torch.equal(products.zek_solve(eye, torch.ones(3, dtype=torch.float64)), torch.ones(3, dtype=torch.float64))
    assert corrections == [1]  # the first residual is zero: nothing to correct
    assert torch.equal(products.zek_solve(eye, torch.ones(3, dtype=torch.float64), 10**30), torch.ones(3, dtype=torch.float64))
    with pytest.raises(TypeError, match=r"^Argument 'max_iter' has incorrect type \(expected int, got str\)$"):
        products.zek_solve(a, b, "3")


@pytest.mark.parametrize("n", [3, 5, 7])
def test_inverse_of_hilbert_matrices(products, n):
    a = hilbert(n)
    eye = torch.eye(n, dtype=torch.float64)
    inv = products.zek_inv(a)
    want = exact_solution(a, eye)
    assert inv.shape == (n, n)
    # Without refinement the inverse is off by up to 2.7e6 ulps.  (The 3 x 3
    # residual is below the absolute 1e-15 bound from the start.)
    assert ulps(inv, want) <= (5 if n == 3 else 1)


def test_batched_inverse_is_one_inverse_per_matrix(products):
    g = torch.Generator().manual_seed(2)
    a = torch.randn(3, 3, 3, generator=g, dtype=torch.float64) + 3 * torch.eye(3, dtype=torch.float64)
    torch.testing.assert_close(products.zek_inv(a), torch.linalg.inv(a), rtol=1e-14, atol=1e-15)
    with pytest.raises(RuntimeError):  # torch's error for a singular matrix
        products.zek_inv(torch.ones(3, 3))


@pytest.mark.parametrize(
    "a",
    [
        hilbert(5),
        torch.tensor([[2.0, 1.0, 1.0], [4.0, -6.0, 0.0], [-2.0, 7.0, 2.0]], dtype=torch.float64),
        torch.tensor([[1e-200, 3.0], [7.0, 1e200]], dtype=torch.float64),
        torch.tensor([[-1.0, 0.0, 0.0], [0.0, 2.0, 0.0], [0.0, 0.0, 3.0]], dtype=torch.float64),
    ],
    ids=["hilbert", "pivoting", "wide range", "negative diagonal"],
)
def test_determinant_against_exact_determinant(reductions, a):
    exact = exact_det(frac_matrix(a))
    got = reductions.zek_det(a)
    assert got.dim() == 0 and got.dtype == torch.float64
    # The float64 LU factors carry a relative error of about n * cond(A) * 2^-53
    # into the determinant ...
    cond = torch.linalg.cond(a).item()
    assert abs(Fraction(got.item()) - exact) <= abs(exact) * Fraction(a.shape[0] * cond * 2.0**-50)
    # ... and the product of U's diagonal adds at most an ulp or two to it.
    lu, pivots = torch.linalg.lu_factor(a)
    sign = (-1) ** sum(int(p) != i + 1 for i, p in enumerate(pivots.tolist()))
    product = sign * prod_of(fractions(torch.diag(lu)))
    assert abs(Fraction(got.item()) - product) <= abs(product) * Fraction(2.0**-51)


def test_determinant_edge_cases(reductions):
    assert reductions.zek_det(torch.eye(4)).item() == 1.0
    assert reductions.zek_det(torch.tensor([[0.0, 1.0], [1.0, 0.0]])).item() == -1.0
    assert reductions.zek_det(torch.zeros(0, 0)).item() == 1.0
    for singular in [torch.zeros(3, 3), torch.tensor([[1.0, 2.0], [2.0, 4.0]]), torch.tensor([[0.0, 0.0], [1.0, 1.0]])]:
        assert reductions.zek_det(singular).item() == 0.0
    for shape in [(2, 3), (3, 2)]:
        with pytest.raises(RuntimeError, match=f"square matrix, but it is {shape[0]} by {shape[1]}"):
            reductions.zek_det(torch.ones(shape))
    with pytest.raises(RuntimeError):  # torch.diag of a stack
        reductions.zek_det(torch.eye(2).expand(3, 2, 2))


def test_trace(reductions):
    a = torch.tensor([[1e16, 5.0, 7.0], [2.0, 1.0, 4.0]], dtype=torch.float64)
    a_float = a.clone()
    a_float[1, 1] = 1.0
    m = torch.diag(torch.tensor([1e16, 1.0, -1e16], dtype=torch.float64))
    assert reductions.zek_trace(m).item() == 1.0  # float64 summation gives 0
    assert reductions.zek_trace(a).item() == 1e16 + 1.0
    assert reductions.zek_trace(torch.tensor([1.0, 2.0, 3.0])).item() == 6.0  # a vector: all its elements


def test_host_tensor_is_refused(zr, host_off):
    for call, args in [(zr.zek_trace, ()), (zr.zek_inv, ()), (zr.zek_det, ()), (zr.zek_solve, (torch.ones(2),))]:
        with pytest.raises(RuntimeError, match="^ZEK requires CUDA tensor"):
            call(torch.eye(2), *args)


def test_empty_systems_solve_as_torch_does(products):
    zr = products
    for a_shape, b_shape in [((0, 0), (0,)), ((0, 0), (0, 3)), ((2, 0, 0), (2, 0, 1))]:
        a = torch.empty(a_shape, dtype=torch.float64)
        b = torch.empty(b_shape, dtype=torch.float64)
        assert zr.zek_solve(a, b).shape == torch.linalg.solve(a, b).shape
    assert zr.zek_inv(torch.empty(0, 0, dtype=torch.float64)).shape == (0, 0)
