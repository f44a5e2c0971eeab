"""Benchmarks of korvex.zek_runtime on the host platform (zek_host).

    PYTHONPATH=build/bench/stage python bench/run.py [--quick] [--sizes 8,1e5] [--output PATH]

Two tables, printed and written as markdown (bench/results.md by default):

1. Per-call time of each module operation beside the plain torch operation it
   replaces, on tiny tensors (0-d and 8 elements) and at 1e3, 1e5 and 1e7
   elements: what the module costs over torch, call overhead included.
2. Throughput of the host kernels themselves, started straight through the
   loader, in GB/s (bytes the kernel reads and writes / time), beside the
   machine's memory floor: a copy into a preallocated buffer that reads and
   writes the same number of bytes at the same thread count (or at one
   thread, if that is faster), its best run taken as the floor.  Both at one
   thread and at all threads.

Times come from time.perf_counter: each sample runs a callable often enough to
last at least --min-time, and every cell reports over --repeat samples.  This
measures; it asserts nothing.  Operations or kernels that do not exist (yet),
or that fail, show "n/a", and the reason is listed under the table.
"""

import argparse
import datetime
import gc
import importlib
import math
import os
import platform
import statistics
import sys
import time
from pathlib import Path

import torch

import layer

# Further sections, one module of bench/ each: section(zr, host, repeat, min_time)
# returns a markdown section (a "## " heading, a table, notes) or None to skip.
# A section that fails is reported under its name instead of ending the run.
SECTIONS = ["fft", "products", "accuracy", "series", "reductions_exact", "reductions"]

BLOCK = 256  # threads per block the module assumes; grid = ceil(n / BLOCK)
TINY = {"0-d": (), "8": (8,)}
OPENMP_VARIABLES = ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT")


# ---------------------------------------------------------------------------
# Timing


def _run(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return time.perf_counter() - start


def measure(fn, repeat, min_time):
    """(min, median) seconds per call of fn over `repeat` samples.

    One warm-up call first (first-touch page faults, lazy imports), then the
    number of calls per sample is doubled until a sample lasts min_time, so
    that timer resolution does not matter for calls of a microsecond.
    """
    fn()
    number = 1
    while _run(fn, number) < min_time:
        number *= 2
    was_enabled = gc.isenabled()
    gc.disable()  # a collection inside one sample would be noise
    try:
        samples = [_run(fn, number) / number for _ in range(repeat)]
    finally:
        if was_enabled:
            gc.enable()
    return min(samples), statistics.median(samples)


class Skips:
    """Why a cell shows n/a; each reason is listed once under its table."""

    def __init__(self):
        self.reasons = {}

    def attempt(self, label, thunk):
        try:
            return thunk()
        except Exception as e:  # noqa: BLE001 - anything missing or failing is reported, not fatal
            first_line = (str(e).splitlines() or [""])[0]
            self.reasons.setdefault(label, f"{type(e).__name__}: {first_line}")
            return None


# ---------------------------------------------------------------------------
# Formatting


def fmt_time(seconds):
    if seconds is None:
        return "n/a"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def fmt_number(value, digits=3):
    return "n/a" if value is None else f"{value:.{digits}g}"


def size_label(n):
    exponent = round(math.log10(n)) if n > 0 else 0
    return f"1e{exponent}" if n >= 1000 and 10**exponent == n else str(n)


def markdown_table(header, rows):
    widths = [max(len(str(c)) for c in column) for column in zip(header, *rows)]

    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"

    return "\n".join([line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|", *map(line, rows)])


def notes(skips):
    return "".join(f"\n- n/a `{label}`: {reason}" for label, reason in skips.reasons.items())


# ---------------------------------------------------------------------------
# 1. Module operations against torch

# (label, module function name, keyword arguments, torch label, torch operation, operand count)
OPERATIONS = [
    ("zek_add", "zek_add", {}, "torch.add", torch.add, 2),
    ("zek_sub", "zek_sub", {}, "torch.sub", torch.sub, 2),
    ("zek_mul", "zek_mul", {}, "torch.mul", torch.mul, 2),
    ("zek_div", "zek_div", {}, "torch.div", torch.div, 2),
    ("zek_exp", "zek_exp", {}, "torch.exp", torch.exp, 1),
    ("zek_sqrt", "zek_sqrt", {}, "torch.sqrt", torch.sqrt, 1),
    ("zek_neg", "zek_neg", {}, "torch.neg", torch.neg, 1),
    ("zek_relu", "zek_relu", {}, "torch.relu", torch.relu, 1),
    ("zek_sigmoid", "zek_sigmoid", {}, "torch.sigmoid", torch.sigmoid, 1),
    ("zek_add(return_zek=True)", "zek_add", {"return_zek": True}, "x + y", lambda x, y: x + y, 2),
    # The call layer's own cost: the same steps as plain Python calls (bench/layer.py).
    ("zek_add / Python rendering", "zek_add", {}, "Python zek_add", lambda x, y: layer.zek_add(x, y), 2),
]


def operands(shape, count):
    # In [0.5, 2): every operation is defined there (sqrt, div) and nothing
    # overflows, so no operation takes a slow special-value path.
    g = torch.Generator().manual_seed(1)
    return [torch.rand(shape, dtype=torch.float64, generator=g) * 1.5 + 0.5 for _ in range(count)]


def bench_operations(zr, shapes, repeat, min_time, skips):
    header = ["operation", "n", "zek min", "zek median", "torch", "torch min", "torch median", "zek / torch"]
    rows = []
    for label, name, kwargs, torch_label, torch_op, count in OPERATIONS:
        for size, shape in shapes:
            args = operands(shape, count)
            zek = None
            if zr is not None:
                zek = skips.attempt(label, lambda: measure(lambda: getattr(zr, name)(*args, **kwargs), repeat, min_time))
            ref = measure(lambda: torch_op(*args), repeat, min_time)
            ratio = None if zek is None else zek[1] / ref[1]
            zek_min, zek_median = zek if zek is not None else (None, None)
            rows.append([label, size, fmt_time(zek_min), fmt_time(zek_median), torch_label, fmt_time(ref[0]),
                         fmt_time(ref[1]), "n/a" if ratio is None else f"{ratio:.2f}x"])
            del args
    return markdown_table(header, rows)


# ---------------------------------------------------------------------------
# 2. Host kernels against the memory floor

# (kernel, inputs, outputs): launched as kernel(inputs..., outputs..., n).
KERNELS = [
    ("zek_add_kernel", 2, 2),
    ("zek_sub_kernel", 2, 2),
    ("zek_mul_kernel", 2, 2),
    ("zek_div_kernel", 2, 2),
    ("zek_exp_kernel", 1, 1),
    ("zek_sqrt_kernel", 1, 1),
    ("zek_neg_kernel", 1, 1),
    ("zek_relu_kernel", 1, 1),
    ("zek_sigmoid_kernel", 1, 1),
]


class HostPlatform:
    """The loader, CuPy stand-in and thread control of zek_host (all None if absent)."""

    def __init__(self, skips):
        self.zek_host = self.cupy = self.loader = None

        def load():
            import zek_host

            zek_host.activate()
            import cubin_loader_native
            import cupy

            self.zek_host, self.cupy = zek_host, cupy
            self.loader = cubin_loader_native.NativeCubinLoader()

        skips.attempt("zek_host", load)


def kernel_launcher(host, name, n_in, n_out, n):
    """A callable that starts one kernel over n elements, its buffers made
    and viewed beforehand so that only the launch is timed."""
    kernel = host.loader.get_kernel(name)
    buffers = operands((n,), n_in) + [torch.empty(n, dtype=torch.float64) for _ in range(n_out)]
    views = [host.cupy.from_dlpack(b) for b in buffers]
    grid = ((n + BLOCK - 1) // BLOCK, 1, 1)
    return lambda: kernel.launch(*views, n, grid=grid), buffers


# Samples of the floor, at least: its best run is what the table compares to,
# and a few more samples make one slow start (a thread pool waking up) matter
# less without lengthening the run much.
FLOOR_SAMPLES = 9


def stream_floor(n_bytes, repeat, min_time):
    """(best, median) seconds of copying n_bytes / 2 bytes into a preallocated
    buffer: n_bytes streamed, half read and half written, as a kernel's
    inputs and outputs are.  A copy does no arithmetic, so nothing streams
    those bytes faster at this thread count."""
    src = torch.rand(max(1, n_bytes // 16), dtype=torch.float64)
    dst = torch.empty_like(src)
    return measure(lambda: dst.copy_(src), max(repeat, FLOOR_SAMPLES), min_time)


def bench_kernels(host, sizes, thread_counts, repeat, min_time, skips):
    header = ["kernel", "n", "MB moved"]
    for k in thread_counts:
        t = f"{k} thr"
        header += [f"{t} time", f"{t} GB/s", f"{t} floor GB/s (median / best)", f"{t} % of floor"]
    rows = []
    floors = {}  # (bytes, threads) -> (best, median) seconds of the floor's copy
    torch_threads = torch.get_num_threads()
    host_threads = host.zek_host.get_num_threads() if host.zek_host else None
    try:
        for name, n_in, n_out in KERNELS:
            for n in sizes:
                n_bytes = 8 * n * (n_in + n_out)
                row = [name, size_label(n), f"{n_bytes / 1e6:.3g}"]
                made = None
                if host.loader is not None:
                    made = skips.attempt(name, lambda: kernel_launcher(host, name, n_in, n_out, n))
                for k in thread_counts:
                    # The floor at k threads is the fastest copy using at most
                    # k: torch's pool can take milliseconds to wake on a busy
                    # machine, and one thread is always available.
                    for t in (1, k):
                        if (n_bytes, t) not in floors:
                            torch.set_num_threads(t)
                            floors[n_bytes, t] = stream_floor(n_bytes, repeat, min_time)
                    torch.set_num_threads(k)
                    best, median = min(floors[n_bytes, 1], floors[n_bytes, k])
                    floor_gbs = n_bytes / best / 1e9
                    seconds = None
                    if made is not None:
                        host.zek_host.set_num_threads(k)
                        seconds = skips.attempt(name, lambda: measure(made[0], repeat, min_time)[1])
                    gbs = None if seconds is None else n_bytes / seconds / 1e9
                    share = "n/a" if gbs is None else f"{100 * gbs / floor_gbs:.0f}%"
                    floor_text = f"{fmt_number(n_bytes / median / 1e9)} / {fmt_number(floor_gbs)}"
                    row += [fmt_time(seconds), fmt_number(gbs), floor_text, share]
                rows.append(row)
                del made
    finally:
        torch.set_num_threads(torch_threads)
        if host_threads is not None:
            host.zek_host.set_num_threads(host_threads)
    return markdown_table(header, rows)


# ---------------------------------------------------------------------------


def machine_description(host, zr):
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    host_threads = host.zek_host.get_num_threads() if host.zek_host else "n/a"
    # The OpenMP settings change torch's timings a lot once it uses threads.
    omp = ", ".join(f"{k}={os.environ[k]}" for k in OPENMP_VARIABLES if k in os.environ) or "none set"
    return (
        f"{datetime.datetime.now():%Y-%m-%d %H:%M}; {cpu}, {os.cpu_count()} CPUs; "
        f"Python {platform.python_version()}, torch {torch.__version__} "
        f"({torch.get_num_threads()} threads; OpenMP variables: {omp}); zek_host threads {host_threads}; "
        f"module {zr.__file__ if zr is not None else 'n/a'}"
    )


def parse_sizes(text):
    sizes = []
    for part in text.split(","):
        part = part.strip()
        sizes.append(part if part in TINY else int(float(part)))
    return sizes


def compare_at_thread_counts(host, cases, repeat, min_time):
    """Median times of each case beside its reference, at one thread and at all,
    the same count for the host platform and torch, both restored afterwards.

    cases: (label, name, ours, reference name, reference) with callables.
    Returns the table rows [label, threads, name, time, reference name, time,
    ratio] and the medians {(name, threads): seconds} of the cases themselves
    (the first case of a name that occurs twice).
    """
    all_threads = host.zek_host.get_num_threads()
    torch_threads = torch.get_num_threads()
    rows, medians = [], {}
    try:
        for threads in sorted({1, all_threads}):
            host.zek_host.set_num_threads(threads)
            torch.set_num_threads(threads)
            for label, name, ours, ref_name, ref in cases:
                _, t_ours = measure(ours, repeat, min_time)
                _, t_ref = measure(ref, repeat, min_time)
                medians.setdefault((name, threads), t_ours)  # a name timed twice: its first case
                rows.append([label, threads, name, fmt_time(t_ours), ref_name, fmt_time(t_ref), fmt_number(t_ours / t_ref)])
    finally:
        host.zek_host.set_num_threads(all_threads)
        torch.set_num_threads(torch_threads)
    return rows, medians


def run_sections(zr, host, repeat, min_time):
    """The markdown of every module named in SECTIONS, in that order."""
    sys.path.insert(0, str(Path(__file__).parent))
    parts = []
    for name in SECTIONS:
        try:
            text = importlib.import_module(name).section(zr, host, repeat, min_time)
        except Exception as e:  # a broken section must not hide the others
            text = f"## {name}\n\nfailed: {type(e).__name__}: {e}\n"
        if text:
            parts.append(text.rstrip() + "\n")
    return "\n".join(parts)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer, shorter samples (a rough table in seconds)")
    parser.add_argument("--repeat", type=int, help="samples per cell (default 7, --quick 3)")
    parser.add_argument("--min-time", type=float, help="seconds one sample lasts at least (default 0.02, --quick 0.005)")
    parser.add_argument("--sizes", default="0-d,8,1e3,1e5,1e7", help="element counts; 0-d and 8 are the tiny cases")
    parser.add_argument("--output", type=Path, default=Path(__file__).with_name("results.md"), help="markdown file")
    args = parser.parse_args(argv)
    repeat = args.repeat or (3 if args.quick else 7)
    min_time = args.min_time or (0.005 if args.quick else 0.02)
    sizes = parse_sizes(args.sizes)

    op_skips, kernel_skips = Skips(), Skips()
    host = HostPlatform(op_skips)  # activates the host platform before the module is imported
    zr = op_skips.attempt("korvex.zek_runtime", lambda: importlib.import_module("korvex.zek_runtime"))
    layer.bind(zr)
    if host.loader is None:
        kernel_skips.reasons.update(op_skips.reasons)

    shapes = [(s, TINY[s]) if s in TINY else (size_label(s), (s,)) for s in sizes]
    kernel_sizes = [s for s in sizes if s not in TINY]
    all_threads = host.zek_host.get_num_threads() if host.zek_host else os.cpu_count()
    thread_counts = sorted({1, all_threads})

    started = time.perf_counter()
    ops_table = bench_operations(zr, shapes, repeat, min_time, op_skips)
    kernels_table = bench_kernels(host, kernel_sizes, thread_counts, repeat, min_time, kernel_skips)
    extra = run_sections(zr, host, repeat, min_time)
    elapsed = time.perf_counter() - started

    report = f"""# korvex.zek_runtime benchmarks

{machine_description(host, zr)}.
{repeat} samples per cell, each of at least {min_time * 1e3:g} ms; {elapsed:.0f} s in all.

## Module operations against torch

Per-call time on float64 operands in [0.5, 2), default thread counts.
zek / torch compares the medians.

{ops_table}
{notes(op_skips)}

## Host kernels against the memory floor

The kernel started through the loader (views made beforehand); GB/s = bytes read and
written by the kernel / median time.  Floor: `dst.copy_(src)` into a preallocated buffer,
reading and writing the same bytes, {FLOOR_SAMPLES} samples or more, at the same thread count or at
one thread, whichever is faster; its median and best run are shown, and % of floor compares the
kernel's median to the best.

{kernels_table}
{notes(kernel_skips)}
{extra}"""
    print(report)
    args.output.write_text(report, encoding="utf-8")
    print(f"written to {args.output}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
