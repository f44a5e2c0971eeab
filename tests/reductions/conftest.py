"""Fixtures for the reductions: exact references, and Python stand-ins for
reduction kernels the host loader does not provide, so that the module side
can be checked on its own.

The stand-ins compute with fractions.Fraction and round once, which is what
the host kernels' contracts promise; a kernel the loader does provide is
always used instead."""

import decimal
import math
from fractions import Fraction

import types

import pytest
import torch


def fraction_sum(values):
    return sum((Fraction(v) for v in values), Fraction(0))


def rounded(q):
    """q rounded to the nearest float64 (inf beyond the largest finite)."""
    try:
        return float(q)
    except OverflowError:
        return math.inf if q > 0 else -math.inf


def greedy_limbs(total, count):
    limbs = []
    for _ in range(count):
        limb = rounded(total)
        limbs.append(limb)
        total -= Fraction(limb) if math.isfinite(limb) else 0
    return limbs


def plain_special(values):
    """The IEEE sum of values holding an inf or NaN, or None when all are finite."""
    if all(math.isfinite(v) for v in values):
        return None
    return sum(v for v in values if not math.isfinite(v))


def _sum_limbs(values, count):
    special = plain_special(values)
    if special is not None:
        return [special] + [0.0] * (count - 1)
    return greedy_limbs(fraction_sum(values), count)


def _sum_seq(x, out, n):
    out[:] = torch.tensor(_sum_limbs(x[:n].tolist(), 4), dtype=torch.float64)


def _sum_par(x, out, out_err, n):
    value, error = _sum_limbs(x[:n].tolist(), 2)
    out += value
    out_err += error


def _var(x, out_mean, out_var, n):
    values = x[:n].tolist()
    if n == 0 or plain_special(values) is not None:
        out_var[0] = math.nan
        return
    mean = fraction_sum(values) / n
    out_mean[0] = rounded(mean)
    out_var[0] = rounded(sum((Fraction(v) - mean) ** 2 for v in values) / (n - 1)) if n > 1 else math.nan


def exact_sqrt(q):
    """The square root of a non-negative Fraction, to 60 digits."""
    with decimal.localcontext() as ctx:
        ctx.prec = 60
        return (decimal.Decimal(q.numerator) / decimal.Decimal(q.denominator)).sqrt()


def _norm(x, out, n):
    out[0] = float(exact_sqrt(sum((Fraction(v) ** 2 for v in x[:n].tolist()), Fraction(0))))


def _prod(x, out, out_err, n):
    product = Fraction(1)
    for v in x[:n].tolist():
        product *= Fraction(v)
    value = rounded(product)
    out[0] = value
    out_err[0] = rounded(product - Fraction(value)) if math.isfinite(value) and value != 0 else 0.0


def _cumsum(x, out, out_err, n):
    values = x[:n].tolist()
    for i in range(n):
        out[i], out_err[i] = _sum_limbs(values[: i + 1], 2)


def _logsumexp(x, out, n):
    values = x[:n].tolist()
    if n == 0:
        out[0] = -math.inf
        return
    m = max(values)
    if math.isinf(m):
        out[0] = m
        return
    out[0] = m + math.log(math.fsum(math.exp(v - m) for v in values))


def _rms_norm(x, out, n, eps):
    values = x[:n].tolist()
    scale = math.sqrt(rounded(sum(Fraction(v) ** 2 for v in values) / max(n, 1)) + eps)
    for i, v in enumerate(values):
        out[i] = v / scale


STAND_INS = {
    "zek_sum_seq_kernel": _sum_seq,
    "zek_sum_kernel": _sum_par,
    "zek_var_kernel": _var,
    "zek_norm_kernel": _norm,
    "zek_prod_kernel": _prod,
    "zek_cumsum_kernel": _cumsum,
    "zek_logsumexp_kernel": _logsumexp,
    "zek_rms_norm_kernel": _rms_norm,
}


class _StandInKernel:
    def __init__(self, fn, tensors):
        self._fn, self._tensors = fn, tensors

    def _run(self, args):
        self._fn(*(self._tensors.get(id(a), a) for a in args))

    def launch(self, *args, grid):
        assert len(grid) == 3 and grid[0] >= 1, f"invalid grid {grid}"
        self._run(args)

    def function(self, grid, block, args):
        self._run(args)


class _Loader:
    def __init__(self, loader, tensors):
        self._loader, self._tensors = loader, tensors

    def __bool__(self):
        return True

    def get_kernel(self, name):
        try:
            return self._loader.get_kernel(name)
        except KeyError:
            if name not in STAND_INS:
                raise
            return _StandInKernel(STAND_INS[name], self._tensors)


class Trace(types.SimpleNamespace):
    """views: (tensor, view) of each cp.from_dlpack in order; waits: how many
    kernels had started at each wait; starts and fetched as the recording
    loader saw them."""


class _Cupy:
    """The module's `cp`, remembering which tensor each view shows."""

    def __init__(self, cp, tensors, trace):
        self._cp, self._tensors, self._trace = cp, tensors, trace

        def synchronize():
            trace.waits.append(len(trace.starts))
            return cp.cuda.Stream.null.synchronize()

        self.cuda = types.SimpleNamespace(Stream=types.SimpleNamespace(null=types.SimpleNamespace(synchronize=synchronize)))

    def from_dlpack(self, tensor):
        view = self._cp.from_dlpack(tensor)
        self._tensors[id(view)] = tensor
        self._trace.views.append((tensor, view))
        return view


@pytest.fixture(autouse=True)
def _reduction_kernels(zr, monkeypatch):
    tensors = {}
    state = Trace(views=[], waits=[], starts=[], fetched=[])
    monkeypatch.setattr(zr, "cp", _Cupy(zr.cp, tensors, state))
    monkeypatch.setattr(zr, "_NATIVE_LOADER", _Loader(zr._NATIVE_LOADER, tensors))
    return state


@pytest.fixture
def trace(_reduction_kernels, recorder):
    _reduction_kernels.starts = recorder.starts
    _reduction_kernels.fetched = recorder.fetched
    return _reduction_kernels


@pytest.fixture
def starts(recorder):
    """The kernel starts of the call under test."""
    return recorder.starts
