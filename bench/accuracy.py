"""Accuracy of the one-operand kernels (exp, log, sqrt, tanh, sigmoid) over
their whole domains: the share of correctly rounded results and the largest
error in ulps, against mpmath at 120 bits, beside each kernel's time per
element at one thread and torch's function on the same input.

A million samples per function (--quick: 1e5), spread over the domain as
function_samples describes; the mpmath references run on every core.
"""

import math
import multiprocessing
import os
import random

import torch

from run import fmt_number, markdown_table, measure

SAMPLES = 1_000_000
QUICK_SAMPLES = 100_000
TIMED = 1 << 20  # elements per timed kernel start


def _random_double(rng, lo_exp, hi_exp):
    """A positive double with a uniformly random 52-bit mantissa in a random
    binade of [lo_exp, hi_exp] (subnormals below -1022)."""
    mantissa = rng.getrandbits(52) | (1 << 52)
    return math.ldexp(mantissa, rng.randint(lo_exp, hi_exp) - 52)


def _signed_log_uniform(rng, lo, hi):
    return rng.choice((-1.0, 1.0)) * math.exp(rng.uniform(math.log(lo), math.log(hi)))


# name -> (argument sampler, torch reference function); each sampler mixes
# the whole domain with its hard regions.
def _exp_arg(rng):
    u = rng.random()
    if u < 0.7:
        return rng.uniform(-745.1, 709.78)
    if u < 0.85:
        return rng.uniform(-745.1, -708.0)  # subnormal results
    return _signed_log_uniform(rng, 1e-20, 1.0)


def _log_arg(rng):
    u = rng.random()
    if u < 0.8:
        return _random_double(rng, -1074, 1023)
    return 1.0 + rng.uniform(-1e-3, 1e-3)


def _sqrt_arg(rng):
    return _random_double(rng, -1074, 1023)


def _tanh_arg(rng):
    u = rng.random()
    if u < 0.5:
        return rng.uniform(-20.0, 20.0)
    if u < 0.9:
        return _signed_log_uniform(rng, 2.0**-30, 1.0)
    return rng.choice((-1.0, 1.0)) * rng.uniform(18.0, 20.0)


def _sigmoid_arg(rng):
    u = rng.random()
    if u < 0.5:
        return rng.uniform(-745.0, 40.0)
    if u < 0.9:
        return rng.uniform(-10.0, 10.0)
    return _signed_log_uniform(rng, 1e-20, 1.0)


FUNCTIONS = {
    "exp": (_exp_arg, torch.exp),
    "log": (_log_arg, torch.log),
    "sqrt": (_sqrt_arg, torch.sqrt),
    "tanh": (_tanh_arg, torch.tanh),
    "sigmoid": (_sigmoid_arg, torch.sigmoid),
}


def _score(job):
    """(correctly rounded count, largest ulp error) of one chunk of results."""
    import mpmath

    name, xs, ys = job
    exact_of = {
        "exp": mpmath.exp,
        "log": mpmath.log,
        "sqrt": mpmath.sqrt,
        "tanh": mpmath.tanh,
        "sigmoid": lambda t: 1 / (1 + mpmath.exp(-t)),
    }[name]
    correct, worst = 0, 0.0
    with mpmath.workprec(120):
        for x, y in zip(xs, ys):
            exact = exact_of(mpmath.mpf(x))
            err = abs(mpmath.mpf(y) - exact) if math.isfinite(y) else mpmath.inf
            worst = max(worst, float(err / math.ulp(float(exact))))
            up = abs(mpmath.mpf(math.nextafter(y, math.inf)) - exact)
            down = abs(mpmath.mpf(math.nextafter(y, -math.inf)) - exact)
            correct += err < up and err < down
    return correct, worst


def _run_kernel(kernel, cupy, x):
    out = torch.empty_like(x)
    n = x.numel()
    kernel.launch(cupy.from_dlpack(x), cupy.from_dlpack(out), n, grid=((n + 255) // 256, 1, 1))
    return out


def section(zr, host, repeat, min_time):
    if host.loader is None:
        return None
    # run.py's --quick is the short minimum sample time.
    samples = QUICK_SAMPLES if min_time < 0.02 else SAMPLES
    cupy, zek_host = host.cupy, host.zek_host
    threads = zek_host.get_num_threads()
    rows = []
    workers = max(1, os.cpu_count() or 1)
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        for name, (sample, reference) in FUNCTIONS.items():
            kernel = host.loader.get_kernel(f"zek_{name}_kernel")
            rng = random.Random(name)
            xs = [sample(rng) for _ in range(samples)]
            ys = _run_kernel(kernel, cupy, torch.tensor(xs, dtype=torch.float64)).tolist()
            step = -(-samples // (4 * workers))
            jobs = [(name, xs[i : i + step], ys[i : i + step]) for i in range(0, samples, step)]
            scores = pool.map(_score, jobs)
            correct = sum(c for c, _ in scores)
            worst = max(w for _, w in scores)

            timed = torch.tensor([sample(rng) for _ in range(TIMED)], dtype=torch.float64)
            out = torch.empty_like(timed)
            views = cupy.from_dlpack(timed), cupy.from_dlpack(out)
            grid = ((TIMED + 255) // 256, 1, 1)
            zek_host.set_num_threads(1)
            torch_threads = torch.get_num_threads()
            torch.set_num_threads(1)
            try:
                _, ours = measure(lambda: kernel.launch(*views, TIMED, grid=grid), repeat, min_time)
                _, theirs = measure(lambda: reference(timed, out=out), repeat, min_time)
            finally:
                zek_host.set_num_threads(threads)
                torch.set_num_threads(torch_threads)
            rows.append([
                name,
                f"{100 * correct / samples:.4f}%",
                f"{samples - correct:,}",
                fmt_number(worst),
                fmt_number(ours / TIMED * 1e9),
                fmt_number(theirs / TIMED * 1e9),
            ])
    table = markdown_table(
        ["function", "correctly rounded", "misrounded", "max ulp error", "kernel ns/element", "torch ns/element"], rows
    )
    return (
        "## One-operand kernels: accuracy\n\n"
        f"{samples:,} arguments per function over its whole domain and its hard regions, each result "
        "checked against mpmath at 120 bits.  Times: median per element over 2^20 elements, one thread, "
        "the kernel started straight through the loader into a preallocated output, "
        "torch's function with out= into the same buffer.\n\n"
        f"{table}\n"
    )
