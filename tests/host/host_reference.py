"""Constants and bit-level comparisons the host kernel tests share."""

import math
import struct

import torch

f64 = torch.float64
inf, nan = math.inf, math.nan
MAX = 1.7976931348623157e308
TINY = 5e-324  # smallest subnormal
MIN_NORMAL = 2.2250738585072014e-308


def bits(v):
    return struct.pack("<d", v)


def same(got, want):
    """Bit-identical, except that any NaN matches any NaN."""
    return math.isnan(got) if math.isnan(want) else bits(got) == bits(want)


def same_tensor(a, b):
    return torch.equal(a.view(torch.int64), b.view(torch.int64))
