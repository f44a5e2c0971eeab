"""Exact reductions and the exact scan beside torch's float64 ones and
math.fsum, at one thread and at all threads: the kernels started straight
through the loader (views made beforehand) and, where the module has them,
zek_sum and zek_cumsum."""

import math

import torch

from run import compare_at_thread_counts, fmt_number, fmt_time, markdown_table, measure

N = 10**7


def _start(host, name, inputs, outputs, *scalars, function=False):
    kernel = host.loader.get_kernel(name)
    views = tuple(host.cupy.from_dlpack(t) for t in (*inputs, *outputs))
    n = inputs[0].numel()
    args = views + (n, *scalars)
    if function:
        return lambda: kernel.function((1, 1, 1), (1, 1, 1), args)
    grid = ((n + 255) // 256, 1, 1) if name == "zek_sum_kernel" else (1, 1, 1)
    return lambda: kernel.launch(*args, grid=grid)


def _zeros(*lengths):
    return [torch.zeros(k, dtype=torch.float64) for k in lengths]


def section(zr, host, repeat, min_time):
    if host.loader is None:
        return None
    g = torch.Generator().manual_seed(7)
    x = torch.randn(N, generator=g, dtype=torch.float64)
    # Magnitudes over 2^±600: every chunk takes the accumulator's element-by-element path.
    wide = x * torch.exp2(torch.randint(-600, 600, (N,), generator=g).double())
    cases = [
        ("sum 1e7, 4 limbs", "zek_sum_seq_kernel", _start(host, "zek_sum_seq_kernel", [x], _zeros(4), function=True),
         "torch.sum", lambda: torch.sum(x)),
        ("sum 1e7, value + error", "zek_sum_kernel", _start(host, "zek_sum_kernel", [x], _zeros(1, 1)),
         "torch.sum", lambda: torch.sum(x)),
        ("sum 1e7 over 2^±600, 4 limbs", "zek_sum_seq_kernel",
         _start(host, "zek_sum_seq_kernel", [wide], _zeros(4), function=True), "torch.sum", lambda: torch.sum(wide)),
        ("cumsum 1e7, pairs", "zek_cumsum_kernel", _start(host, "zek_cumsum_kernel", [x], _zeros(N, N)),
         "torch.cumsum", lambda: torch.cumsum(x, 0)),
        ("var 1e7", "zek_var_kernel", _start(host, "zek_var_kernel", [x], _zeros(1, 1)), "torch.var",
         lambda: torch.var(x)),
        ("norm 1e7", "zek_norm_kernel", _start(host, "zek_norm_kernel", [x], _zeros(1)), "torch.linalg.norm",
         lambda: torch.linalg.norm(x)),
        ("prod 1e7", "zek_prod_kernel", _start(host, "zek_prod_kernel", [x], _zeros(1, 1)), "torch.prod",
         lambda: torch.prod(x)),
        ("logsumexp 1e7", "zek_logsumexp_kernel", _start(host, "zek_logsumexp_kernel", [x], _zeros(1)),
         "torch.logsumexp", lambda: torch.logsumexp(x, 0)),
        ("rms_norm 1e7", "zek_rms_norm_kernel", _start(host, "zek_rms_norm_kernel", [x], _zeros(N), 1e-6),
         "x / sqrt(mean(x^2) + eps)", lambda: x / torch.sqrt(torch.mean(x * x) + 1e-6)),
    ]
    if zr is not None and hasattr(zr, "zek_sum"):
        cases.insert(0, ("sum 1e7, 4 limbs", "zek_sum", lambda: zr.zek_sum(x), "torch.sum", lambda: torch.sum(x)))
    if zr is not None and hasattr(zr, "zek_cumsum"):
        cases.append(("cumsum 1e7, pairs", "zek_cumsum", lambda: zr.zek_cumsum(x), "torch.cumsum",
                      lambda: torch.cumsum(x, 0)))

    rows, medians = compare_at_thread_counts(host, cases, repeat, min_time)
    fsum_row = None
    t_sum = medians.get(("zek_sum_seq_kernel", 1))
    if t_sum is not None:
        values = x.tolist()
        _, t_fsum = measure(lambda: math.fsum(values), min(repeat, 3), min_time)
        label = next(c[0] for c in cases if c[1] == "zek_sum_seq_kernel")
        fsum_row = [label, 1, "zek_sum_seq_kernel", fmt_time(t_sum), "math.fsum (list)", fmt_time(t_fsum),
                    fmt_number(t_sum / t_fsum)]
    if fsum_row is not None:
        rows.insert(1, fsum_row)
    table = markdown_table(["reduction", "threads", "ours", "time", "reference", "time", "ours / reference"], rows)
    return (
        "## Exact reductions and scan\n\n"
        "Median per call on standard normal float64 inputs (one row on magnitudes spread over 2^±600);\n"
        "sums are exact (rounded into limbs once), the scan writes every exact running sum as a\n"
        "normalised pair.  Same thread count for both columns of a row; math.fsum runs on a list.\n\n"
        f"{table}\n"
    )
