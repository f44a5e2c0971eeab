"""Fixtures for the reductions: exact references, and a trace of what one
call hands the kernel loader."""

import math
import types
from fractions import Fraction

import pytest


def fraction_sum(values):
    return sum((Fraction(v) for v in values), Fraction(0))


def rounded(q):
    """q rounded to the nearest float64 (inf beyond the largest finite)."""
    try:
        return float(q)
    except OverflowError:
        return math.inf if q > 0 else -math.inf


def greedy_limbs(total, count):
    """[RN(S), RN(S - l0), ...]: count limbs of the exact total S."""
    limbs = []
    for _ in range(count):
        limb = rounded(total)
        limbs.append(limb)
        total -= Fraction(limb)
    return limbs


class _Cupy:
    """The module's `cp`, recording every view and every wait."""

    def __init__(self, cp, trace):
        self._cp, self._trace = cp, trace

        def synchronize():
            trace.waits.append(len(trace.starts))
            return cp.cuda.Stream.null.synchronize()

        null = types.SimpleNamespace(synchronize=synchronize)
        self.cuda = types.SimpleNamespace(Stream=types.SimpleNamespace(null=null))

    def from_dlpack(self, tensor):
        view = self._cp.from_dlpack(tensor)
        self._trace.views.append((tensor, view))
        return view


@pytest.fixture
def trace(zr, recorder, monkeypatch):
    """views: (tensor, view) of each cp.from_dlpack in order; waits: how many
    kernels had started at each wait; starts and fetched as recorded."""
    t = types.SimpleNamespace(views=[], waits=[], starts=recorder.starts, fetched=recorder.fetched)
    monkeypatch.setattr(zr, "cp", _Cupy(zr.cp, t))
    return t


@pytest.fixture
def starts(recorder):
    """The kernel starts of the call under test."""
    return recorder.starts
