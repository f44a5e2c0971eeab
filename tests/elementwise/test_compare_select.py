"""zek_sign, the six comparisons and zek_where."""

import math

import pytest
import torch

COMPARISONS = {
    "zek_eq": lambda a, b: a == b,
    "zek_ne": lambda a, b: a != b,
    "zek_lt": lambda a, b: a < b,
    "zek_le": lambda a, b: a <= b,
    "zek_gt": lambda a, b: a > b,
    "zek_ge": lambda a, b: a >= b,
}


@pytest.mark.parametrize("name", COMPARISONS)
def test_comparisons_follow_ieee(zr, name):
    xs = [1.0, 1.0, 2.0, math.nan, math.nan, -0.0, math.inf]
    ys = [1.0, 2.0, 1.0, 1.0, math.nan, 0.0, math.inf]
    result = getattr(zr, name)(torch.tensor(xs, dtype=torch.float64), torch.tensor(ys, dtype=torch.float64))
    assert result.dtype == torch.bool
    assert result.tolist() == [COMPARISONS[name](a, b) for a, b in zip(xs, ys)]


def test_comparisons_compare_float64_copies(zr):
    big = torch.tensor([2**53], dtype=torch.int64)
    assert zr.zek_eq(big, big + 1).tolist() == [True]  # both round to the same float64
    assert zr.zek_ne(big, big + 1).tolist() == [False]
    tenth = torch.tensor([0.1], dtype=torch.float32)
    # The float32 value widened exactly, not rounded again.
    assert zr.zek_eq(tenth, torch.tensor([float(tenth.item())], dtype=torch.float64)).tolist() == [True]
    assert zr.zek_lt(torch.ones(3, 1), torch.arange(4.0)).shape == (3, 4)


def test_sign(zr):
    result = zr.zek_sign(torch.tensor([-3, 0, 7], dtype=torch.int64))
    assert result.dtype == torch.float64 and result.tolist() == [-1.0, 0.0, 1.0]
    assert zr.zek_sign(torch.tensor([True, False])).tolist() == [1.0, 0.0]
    assert zr.zek_sign(torch.tensor([-2.5, math.inf], dtype=torch.float32)).tolist() == [-1.0, 1.0]


def test_where(zr):
    condition = torch.tensor([[True], [False], [True]])
    x = torch.tensor([1.0, 2.0, 3.0, 4.0], dtype=torch.float32)
    y = torch.full((3, 4), -1.0, dtype=torch.float64)
    result = zr.zek_where(condition, x, y)
    assert result.dtype == torch.float64 and result.shape == (3, 4)
    assert result.tolist() == [[1.0, 2.0, 3.0, 4.0], [-1.0] * 4, [1.0, 2.0, 3.0, 4.0]]
    assert zr.zek_where(torch.tensor([True]), torch.tensor([1], dtype=torch.int8), torch.tensor([2.5])).dtype == torch.float64


def test_tensors_only(zr):
    t = torch.ones(2, dtype=torch.float64)
    r = zr.ZEKResult([t])
    with pytest.raises(AttributeError, match="is_cuda"):
        zr.zek_eq(r, t)
    with pytest.raises(AttributeError, match="double"):
        zr.zek_eq(t, r)
    with pytest.raises(AttributeError, match="double"):
        zr.zek_gt(t, 1.0)
    with pytest.raises(AttributeError, match="is_cuda"):
        zr.zek_where(t > 0, 1.0, t)
