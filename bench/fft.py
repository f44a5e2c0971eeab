"""zek_fft beside torch.fft.fft at 2^10, 2^16 and 2^20 points (complex128 out of
float64 in): the radix-2 road is log2(n) stages of whole-tensor operations."""

import torch

from run import fmt_number, fmt_time, markdown_table, measure


def section(zr, host, repeat, min_time):
    if zr is None:
        return None
    rows = []
    for power in (10, 16, 20):
        x = torch.randn(2**power, dtype=torch.float64)
        _, ours = measure(lambda: zr.zek_fft(x), repeat, min_time)
        _, ref = measure(lambda: torch.fft.fft(x), repeat, min_time)
        rows.append([f"2^{power}", fmt_time(ours), fmt_time(ref), fmt_number(ours / ref)])
    table = markdown_table(["points", "zek_fft", "torch.fft.fft", "ratio"], rows)
    return f"## Fourier transforms\n\nMedian per call, default thread count.\n\n{table}\n"
