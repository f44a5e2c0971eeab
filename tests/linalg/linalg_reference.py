"""Exact references for the linear-algebra tests: rational arithmetic on the
stored float64 values."""

from decimal import Decimal, localcontext
from fractions import Fraction

import numpy as np
import torch


def spread(shape, seed, lo=-40, hi=40):
    """float64 values of random sign, mantissa and binary exponent in [lo, hi)."""
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    mantissa = rng.uniform(1.0, 2.0, n) * rng.choice([-1.0, 1.0], n)
    return torch.from_numpy(np.ldexp(mantissa, rng.integers(lo, hi, n))).reshape(shape)


def fractions(t):
    return [Fraction(v) for v in t.reshape(-1).tolist()]


def exact_dot(x, y):
    return sum((a * b for a, b in zip(fractions(x), fractions(y), strict=True)), Fraction(0))


def exact_matmul(a, b):
    """The exact product of two float64 matrices, as rows of Fractions."""
    a_rows = [fractions(row) for row in a]
    b_cols = [fractions(col) for col in b.t()]
    return [[sum((p * q for p, q in zip(row, col)), Fraction(0)) for col in b_cols] for row in a_rows]


def limb_value(limbs, index=()):
    """The exact sum of the limbs' elements at `index`."""
    return sum((Fraction(limb[index].item()) for limb in limbs), Fraction(0))


def greedy_limbs(q, count):
    """q rounded greedily into `count` doubles: each the nearest double to
    what the ones before leave."""
    limbs = []
    for _ in range(count):
        limbs.append(float(q))
        q -= Fraction(limbs[-1])
    return limbs


def fits_in(q, count):
    """Whether `count` doubles can hold q exactly."""
    return sum(map(Fraction, greedy_limbs(q, count))) == q


def as_decimal(q):
    """A dyadic rational as an exact Decimal (its digits fit in 2000)."""
    with localcontext() as ctx:
        ctx.prec = 2000
        return Decimal(q.numerator) / Decimal(q.denominator)


def ill_conditioned_dot(n, log2_cond, seed):
    """x, y with x . y of condition number near 2**log2_cond (Ogita, Rump and
    Oishi's construction: the first half spread over the exponent range, the
    second half chosen to cancel the running sum down to a small value)."""
    rng = np.random.default_rng(seed)
    half = n // 2
    b = log2_cond
    e = np.rint(rng.uniform(0, b / 2, half)).astype(int)
    e[0], e[-1] = b // 2 + 1, 0
    x = list(np.ldexp(rng.uniform(-1, 1, half), e))
    y = list(np.ldexp(rng.uniform(-1, 1, half), e))
    running = sum((Fraction(p) * Fraction(q) for p, q in zip(x, y)), Fraction(0))
    for ei in np.rint(np.linspace(b / 2, 0, n - half)).astype(int):
        xi = float(np.ldexp(rng.uniform(-1, 1), ei))
        target = Fraction(float(np.ldexp(rng.uniform(-1, 1), ei)))
        yi = float((target - running) / Fraction(xi))
        x.append(xi)
        y.append(yi)
        running += Fraction(xi) * Fraction(yi)
    order = rng.permutation(n)
    xt = torch.tensor(x, dtype=torch.float64)[order]
    yt = torch.tensor(y, dtype=torch.float64)[order]
    return xt, yt


def condition(x, y):
    return float(2 * exact_dot(x.abs(), y.abs()) / abs(exact_dot(x, y)))


def hilbert(n):
    """The n x n Hilbert matrix rounded to float64 (the stored matrix is the
    reference: its entries are taken exactly)."""
    return torch.tensor([[1.0 / (i + j + 1) for j in range(n)] for i in range(n)], dtype=torch.float64)


def frac_matrix(t):
    return [fractions(row) for row in t.reshape(t.shape[0], -1)]


def exact_solve(a, b):
    """A^-1 B in rational arithmetic (Gauss-Jordan), B a list of rows."""
    n = len(a)
    m = [list(row) + list(rhs) for row, rhs in zip(a, b)]
    for col in range(n):
        pivot = next(r for r in range(col, n) if m[r][col] != 0)
        m[col], m[pivot] = m[pivot], m[col]
        inv = 1 / m[col][col]
        m[col] = [v * inv for v in m[col]]
        for r in range(n):
            if r != col and m[r][col] != 0:
                f = m[r][col]
                m[r] = [v - f * p for v, p in zip(m[r], m[col])]
    return [row[n:] for row in m]


def exact_det(a):
    """The determinant of a square list of Fraction rows."""
    m = [list(row) for row in a]
    n, det = len(m), Fraction(1)
    for col in range(n):
        pivot = next((r for r in range(col, n) if m[r][col] != 0), None)
        if pivot is None:
            return Fraction(0)
        if pivot != col:
            m[col], m[pivot] = m[pivot], m[col]
            det = -det
        det *= m[col][col]
        for r in range(col + 1, n):
            f = m[r][col] / m[col][col]
            m[r] = [v - f * p for v, p in zip(m[r], m[col])]
    return det


def residual(a, x, b):
    """max |B - A x| exactly, for float64 tensors A (n x n), x and B (n or n x k)."""
    xs = frac_matrix(x.reshape(x.shape[0], -1))
    bs = frac_matrix(b.reshape(b.shape[0], -1))
    ax = [[sum((p * q for p, q in zip(row, col)), Fraction(0)) for col in zip(*xs)] for row in frac_matrix(a)]
    return max(abs(bv - av) for brow, arow in zip(bs, ax) for bv, av in zip(brow, arow))
