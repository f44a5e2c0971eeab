"""The series functions beside torch's own on 1e6 float64 elements, with the
largest error measured against mpmath (50 digits) on a sample spread over
each function's domain, for both: the time a compensated series costs and
the accuracy it buys."""

import math
import random

import torch

from run import fmt_time, markdown_table, measure

N = 10**6
SAMPLE = 2000  # elements checked against mpmath, per function


def _operands(name, n, generator):
    u = torch.rand(n, dtype=torch.float64, generator=generator) * 2 - 1  # in [-1, 1)
    if name in ("asin", "acos"):
        return (u,)
    if name in ("sinh", "cosh"):
        return (u * 20,)
    if name == "atan2":
        return (torch.randn(n, dtype=torch.float64, generator=generator), u)
    return (u * 100,)  # sin, cos, tan, atan


def _spread(name, rng):
    """A sample over the whole domain: every binary exponent, both signs."""
    top = {"asin": 0, "acos": 0, "sinh": 10, "cosh": 10}.get(name, 1023)
    values = [math.ldexp(1 + rng.random(), rng.randrange(-60, top)) * rng.choice((1, -1)) for _ in range(SAMPLE)]
    return [v for v in values if abs(v) <= 1 or top > 0]


def _max_ulp(fn, reference, xs, ys=None):
    import mpmath

    mpmath.mp.dps = 50
    args = [torch.tensor(xs, dtype=torch.float64)] + ([] if ys is None else [torch.tensor(ys, dtype=torch.float64)])
    got = fn(*args).tolist()
    worst = 0.0
    for i, g in enumerate(got):
        exact = reference(*(mpmath.mpf(v) for v in ((xs[i],) if ys is None else (xs[i], ys[i]))))
        nearest = float(exact)
        if math.isinf(nearest) or not math.isfinite(g):
            continue
        worst = max(worst, float(abs(mpmath.mpf(g) - exact) / math.ulp(nearest)))
    return worst


def section(zr, host, repeat, min_time):
    if zr is None:
        return None
    import mpmath

    references = {"sin": mpmath.sin, "cos": mpmath.cos, "tan": mpmath.tan, "sinh": mpmath.sinh,
                  "cosh": mpmath.cosh, "asin": mpmath.asin, "acos": mpmath.acos, "atan": mpmath.atan,
                  "atan2": mpmath.atan2}
    repeat = min(repeat, 3)  # each call of a series takes a good fraction of a second
    rows = []
    for name, reference in references.items():
        generator = torch.Generator().manual_seed(1)
        args = _operands(name, N, generator)
        ours_fn, torch_fn = getattr(zr, f"zek_{name}"), getattr(torch, name)
        _, ours = measure(lambda: ours_fn(*args), repeat, min_time)
        _, ref = measure(lambda: torch_fn(*args), repeat, min_time)
        rng = random.Random(2)
        xs = _spread(name, rng)
        ys = _spread(name, rng)[: len(xs)] if name == "atan2" else None
        xs = xs[: len(ys)] if ys is not None else xs
        ulp_ours = _max_ulp(ours_fn, reference, xs, ys)
        ulp_torch = _max_ulp(torch_fn, reference, xs, ys)
        rows.append([f"zek_{name}", fmt_time(ours), f"torch.{name}", fmt_time(ref), f"{ours / ref:.0f}x",
                     f"{ulp_ours:.2f}", f"{ulp_torch:.2f}"])
    table = markdown_table(
        ["operation", "zek median", "torch", "torch median", "zek / torch", "zek max ulp", "torch max ulp"], rows)
    return (f"## Series functions\n\nMedian per call on {N:.0e} float64 elements, default term counts and "
            f"thread count; max ulp over {SAMPLE} arguments spread over every binary exponent of the domain, "
            f"against mpmath at 50 digits.\n\n{table}\n")
