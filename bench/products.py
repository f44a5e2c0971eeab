"""Exact dot and matrix products beside torch's float64 ones, at one thread
and at all threads: the kernels started straight through the loader (views
made beforehand) and, where the module has them, zek_dot and zek_matmul."""

import torch

from run import compare_at_thread_counts, markdown_table


def _dot_kernel(host, x, y):
    kernel = host.loader.get_kernel("zek_dot_seq_kernel")
    out = torch.zeros(4, dtype=torch.float64)
    args = tuple(host.cupy.from_dlpack(t) for t in (x, y, out)) + (x.numel(),)
    return lambda: kernel.function((1, 1, 1), (1, 1, 1), args)


def _matmul_kernel(host, a, b):
    (m, k), (_, n) = a.shape, b.shape
    kernel = host.loader.get_kernel("zek_matmul_kernel")
    planes = [torch.zeros(m, n, dtype=torch.float64) for _ in range(3)]
    args = tuple(host.cupy.from_dlpack(t) for t in (a, b, *planes)) + (m, n, k)
    grid = ((n + 15) // 16, (m + 15) // 16, 1)
    return lambda: kernel.function(grid, (16, 16, 1), args)


def section(zr, host, repeat, min_time):
    if host.loader is None:
        return None
    g = torch.Generator().manual_seed(3)
    x, y = (torch.randn(10**7, generator=g, dtype=torch.float64) for _ in range(2))
    a, b = (torch.randn(512, 512, generator=g, dtype=torch.float64) for _ in range(2))
    cases = [
        ("dot 1e7, 4 limbs", "zek_dot_seq_kernel", _dot_kernel(host, x, y), "torch.dot", lambda: torch.dot(x, y)),
        ("matmul 512, 3 limbs", "zek_matmul_kernel", _matmul_kernel(host, a, b), "a @ b", lambda: a @ b),
    ]
    if zr is not None and hasattr(zr, "zek_dot"):
        cases.append(("dot 1e7, 4 limbs", "zek_dot", lambda: zr.zek_dot(x, y), "torch.dot", lambda: torch.dot(x, y)))
    if zr is not None and hasattr(zr, "zek_matmul"):
        cases.append(("matmul 512, 3 limbs", "zek_matmul", lambda: zr.zek_matmul(a, b), "a @ b", lambda: a @ b))

    rows, _ = compare_at_thread_counts(host, cases, repeat, min_time)
    table = markdown_table(["product", "threads", "ours", "time", "reference", "time", "ours / reference"], rows)
    return (
        "## Exact dot and matrix products\n\n"
        "Median per call on standard normal float64 operands; every output element is the exact sum\n"
        "of its products rounded into limbs.  Same thread count for both columns of a row.\n\n"
        f"{table}\n"
    )
