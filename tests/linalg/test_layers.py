"""zek_bmm, zek_linear, zek_conv2d, zek_conv_transpose2d and zek_einsum
against torch's float64 layers, and their exact inner sums."""

import pytest
import torch
import torch.nn.functional as F
from linalg_reference import spread


def close(got, want):
    assert got.shape == want.shape and got.dtype == torch.float64
    torch.testing.assert_close(got, want, rtol=1e-13, atol=1e-13)


# (batch, channels in, out, h, w, kernel h, kernel w, stride, padding)
CONV = [
    (2, 3, 4, 5, 5, 2, 2, 2, 0),  # 2 x 2 output (floor division)
    (2, 3, 4, 5, 5, 2, 2, 2, 1),  # 3 x 3, borders from the zero padding
    (1, 2, 3, 6, 7, 3, 2, 1, 2),  # rectangular kernel and image
    (3, 1, 2, 4, 4, 4, 4, 3, 0),  # one position
]


@pytest.mark.parametrize("batch, c_in, c_out, h, w, kh, kw, stride, padding", CONV)
def test_conv2d_matches_torch(products, batch, c_in, c_out, h, w, kh, kw, stride, padding):
    x = torch.randn(batch, c_in, h, w, dtype=torch.float64)
    weight = torch.randn(c_out, c_in, kh, kw, dtype=torch.float32)  # converted to float64
    close(products.zek_conv2d(x, weight, stride, padding), F.conv2d(x, weight.double(), stride=stride, padding=padding))
    assert torch.equal(products.zek_conv2d(x, weight, stride, -padding), products.zek_conv2d(x, weight, stride, 0))


@pytest.mark.parametrize("batch, c_in, c_out, h, w, kh, kw, stride, padding", CONV)
def test_conv_transpose2d_matches_torch(products, batch, c_in, c_out, h, w, kh, kw, stride, padding):
    x = torch.randn(batch, c_in, h, w, dtype=torch.float64)
    weight = torch.randn(c_in, c_out, kh, kw, dtype=torch.float64)
    padding = min(padding, (kh - 1) // 2, (kw - 1) // 2)
    for output_padding in range(stride):
        close(
            products.zek_conv_transpose2d(x, weight, stride, padding, output_padding),
            F.conv_transpose2d(x, weight, stride=stride, padding=padding, output_padding=output_padding),
        )


def test_transposed_overlaps_are_summed(products):
    x = torch.ones(1, 1, 3, 3, dtype=torch.float64)
    out = products.zek_conv_transpose2d(x, torch.ones(1, 1, 3, 3, dtype=torch.float64), 2)
    assert out.shape == (1, 1, 7, 7)
    assert out[0, 0, 2, 2].item() == 4.0 and out[0, 0, 2, 1].item() == 2.0 and out[0, 0, 0, 0].item() == 1.0
    with pytest.raises(RuntimeError):  # output_padding beyond stride - 1: the fold's block count differs
        products.zek_conv_transpose2d(x, torch.ones(1, 1, 3, 3), 1, 0, 1)


def test_inner_sums_are_exact(products):
    # One output of each layer whose float64 sum loses everything.
    row = torch.tensor([1e16, 1.0, -1e16], dtype=torch.float64)
    x = row.reshape(1, 1, 1, 3)
    ones = torch.ones(1, 1, 1, 3, dtype=torch.float64)
    assert F.conv2d(x, ones).item() == 0.0
    assert products.zek_conv2d(x, ones).item() == 1.0
    assert products.zek_linear(row, torch.ones(1, 3, dtype=torch.float64)).tolist() == [1.0]
    assert products.zek_bmm(row.reshape(1, 1, 3), torch.ones(1, 3, 1)).item() == 1.0
    assert products.zek_einsum("i,i->", row, torch.ones(3)).item() == 1.0
    # The transposed convolution's products are exact; its overlaps are added in float64.
    col = x.reshape(1, 3, 1, 1)
    assert products.zek_conv_transpose2d(col, torch.ones(3, 1, 1, 1)).item() == 1.0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda zr: zr.zek_conv2d(torch.ones(1, 2, 5, 5), torch.ones(4, 3, 2, 2)), "weight expects 3 input channels, but x has 2"),
        (lambda zr: zr.zek_conv2d(torch.ones(1, 4, 5, 5), torch.ones(4, 3, 2, 2)), "weight expects 3 input channels, but x has 4"),
        (
            lambda zr: zr.zek_conv_transpose2d(torch.ones(1, 2, 5, 5), torch.ones(3, 3, 2, 2)),
            "weight expects 3 input channels, but x has 2",
        ),
    ],
)
def test_channel_mismatch_names_both_counts(zr, recorder, call, message):
    with pytest.raises(RuntimeError, match=message):
        call(zr)
    assert recorder.fetched == []


def test_convolution_errors(zr, recorder):
    with pytest.raises(ValueError, match=r"^need more than 3 values to unpack$"):
        zr.zek_conv2d(torch.ones(1, 5, 5), torch.ones(1, 1, 2, 2))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 4\)$"):
        zr.zek_conv_transpose2d(torch.ones(1, 1, 5, 5), torch.ones(1, 1, 1, 2, 2))
    with pytest.raises(ZeroDivisionError):
        zr.zek_conv2d(torch.ones(1, 1, 5, 5), torch.ones(1, 1, 2, 2), 0)
    with pytest.raises(TypeError, match=r"^Argument 'stride' has incorrect type \(expected int, got str\)$"):
        zr.zek_conv2d(torch.ones(1, 1, 5, 5), torch.ones(1, 1, 2, 2), "1")
    assert recorder.fetched == []


def test_empty_batch_runs_no_product(zr, host_off):
    out = zr.zek_conv2d(torch.ones(0, 2, 5, 5), torch.ones(3, 2, 2, 2), 2, 1)
    assert out.shape == (0, 3, 3, 3) and out.dtype == torch.float64
    with pytest.raises(RuntimeError, match="^ZEK requires CUDA tensor"):  # the device test is the product's
        zr.zek_conv2d(torch.ones(1, 2, 5, 5), torch.ones(3, 2, 2, 2))
    out = zr.zek_conv_transpose2d(torch.ones(0, 2, 3, 3), torch.ones(2, 4, 3, 3), 2)
    assert out.shape == (0, 4, 7, 7) and out.dtype == torch.float64
    with pytest.raises(RuntimeError, match="^ZEK requires CUDA tensor"):
        zr.zek_conv_transpose2d(torch.ones(1, 2, 3, 3), torch.ones(2, 4, 3, 3))


def test_flags_without_effect_give_plain_tensors(products):
    a, b = spread((2, 3, 4), seed=1), spread((2, 4, 5), seed=2)
    x, w = torch.randn(1, 2, 4, 4, dtype=torch.float64), torch.randn(2, 2, 2, 2, dtype=torch.float64)
    for flag in (False, True):
        close(products.zek_bmm(a, b, flag), torch.bmm(a, b))
        assert type(products.zek_conv2d(x, w, return_zek=flag)) is torch.Tensor
        assert type(products.zek_conv_transpose2d(x, w, return_zek=flag)) is torch.Tensor


def test_bmm_checks(zr, recorder):
    for a, b in [(torch.ones(2, 3), torch.ones(2, 3, 4)), (torch.ones(2, 3, 4), torch.ones(3, 4, 5)), (torch.ones(2, 3, 4), torch.ones(2, 5, 5))]:
        with pytest.raises(AssertionError):
            zr.zek_bmm(a, b)
    with pytest.raises(RuntimeError):  # nothing to stack
        zr.zek_bmm(torch.ones(0, 3, 4), torch.ones(0, 4, 5))
    assert recorder.fetched == []


def test_linear(products):
    x, w, bias = spread((5, 3), seed=3), spread((2, 3), seed=4), spread((2,), seed=5)
    assert torch.equal(products.zek_linear(x, w), products.zek_matmul(x, w.t()))
    close(products.zek_linear(x, w, bias), F.linear(x, w, bias))
    close(products.zek_linear(x[0], w, bias), F.linear(x[0], w, bias))  # a 1-D x gives a 1-D result
    close(products.zek_linear(spread((4, 5, 3), seed=6), w), F.linear(spread((4, 5, 3), seed=6), w))


def test_einsum_routes(products, recorder):
    a, b, c = spread((3, 3), seed=7), spread((3, 3), seed=8), spread((3, 3), seed=9)
    assert products.zek_einsum("i,i->", a, b, return_zek=True).n_limbs == 4  # both flattened
    close(products.zek_einsum("i,i->", a, b), (a * b).sum())
    for eq in ("ij,jk->ik", "mk,kn->mn"):
        r = products.zek_einsum(eq, a, b, c, return_zek=1)  # c is not read
        assert r.n_limbs == 3 and r.shape == (3, 3)
        close(products.zek_einsum(eq, a, b), a @ b)
    bb = spread((2, 3, 4), seed=10)
    assert type(products.zek_einsum("bij,bjk->bik", bb, bb.transpose(1, 2), return_zek=True)) is torch.Tensor
    assert {s.kernel for s in recorder.starts} == {"zek_dot_seq_kernel", "zek_matmul_kernel"}
    with pytest.raises(RuntimeError, match="fewer operands"):
        products.zek_einsum("ij,jk->ik", a)


def test_einsum_fallback_is_torch_einsum(zr, recorder, host_off):
    # Any other spelling is torch's einsum on float64 copies: no device test, no kernel.
    a, b = torch.randn(3, 4), torch.randn(4, 2)
    for eq, operands in [("ij, jk->ik", (a, b)), ("ik,kj->ij", (a, b)), ("ij->ji", (a,)), ("i,i", (a[0], a[1]))]:
        got = zr.zek_einsum(eq, *operands)
        want = torch.einsum(eq, *(t.double() for t in operands))
        assert torch.equal(got, want) and got.dtype == torch.float64
    assert recorder.fetched == []
    with pytest.raises(RuntimeError, match="^ZEK requires CUDA tensor"):
        zr.zek_einsum("ij,jk->ik", a, b)
    with pytest.raises(TypeError, match=r"^Argument 'equation' has incorrect type"):
        zr.zek_einsum(b"ij->ji", a)
