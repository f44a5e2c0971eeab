"""zek_cumsum_exact at 1e5 elements beside the one-position-at-a-time form it
replaces (result.to_decimal(index=(i,)) for every i, the same Decimals) and
beside the plain zek_cumsum; zek_sum_exact beside math.fsum."""

import math
import time

import torch

from run import fmt_number, fmt_time, markdown_table, measure

N = 100_000


def once(fn):
    """Seconds of one call: the per-position form is too slow to repeat."""
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def section(zr, host, repeat, min_time):
    if zr is None:
        return None
    x = torch.randn(N, dtype=torch.float64, generator=torch.Generator().manual_seed(3))
    values = x.tolist()

    def per_position():
        r = zr.zek_cumsum(x, return_zek=True)
        return [r.to_decimal(index=(i,)) for i in range(N)]

    ours = min(once(lambda: zr.zek_cumsum_exact(x)) for _ in range(max(1, min(repeat, 3))))
    reference = once(per_position)
    plain = measure(lambda: zr.zek_cumsum(x), repeat, min_time)[1]
    sum_exact = measure(lambda: zr.zek_sum_exact(x), repeat, min_time)[1]
    fsum = measure(lambda: math.fsum(values), repeat, min_time)[1]
    rows = [
        ["zek_cumsum_exact", fmt_time(ours), "to_decimal per position", fmt_time(reference), fmt_number(reference / ours)],
        ["zek_cumsum_exact", fmt_time(ours), "zek_cumsum (float64)", fmt_time(plain), fmt_number(plain / ours)],
        ["zek_sum_exact", fmt_time(sum_exact), "math.fsum (float)", fmt_time(fsum), fmt_number(fsum / sum_exact)],
    ]
    table = markdown_table(["operation", "time", "reference", "reference time", "reference / ours"], rows)
    return (
        f"## Exact Decimal reductions\n\n{N:.0e} float64 elements, default thread count; the two "
        "zek_cumsum_exact forms give the same Decimals (best of up to three calls for ours, one call "
        f"for the per-position form; medians otherwise).\n\n{table}\n"
    )
