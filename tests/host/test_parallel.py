"""The worker pool behind every kernel: concurrent starts from several Python
threads (kernels run without the GIL) and kernels started in a forked child."""

import os
import signal
import threading
import time

import pytest
import torch

import zek_host

N = (1 << 21) + 5  # large enough to be split over the pool


@pytest.fixture
def add(run_kernel):
    def run(x, y):
        out, err = torch.empty_like(x), torch.empty_like(x)
        run_kernel("zek_add_kernel", x, y, out, err, x.numel())
        return out, err

    return run


def operands(seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(N, generator=g, dtype=torch.float64) * 1e8, torch.randn(N, generator=g, dtype=torch.float64)


def test_concurrent_starts_give_the_same_bits(add):
    inputs = [operands(seed) for seed in range(6)]
    want = [x + y for x, y in inputs]  # the rounded sums, by IEEE addition
    got = [None] * len(inputs)
    start = threading.Barrier(len(inputs))

    def worker(i):
        start.wait()
        for _ in range(3):
            got[i] = add(*inputs[i])

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (out, _), w in zip(got, want):
        assert torch.equal(out.view(torch.int64), w.view(torch.int64))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_kernels_run_in_a_forked_child(add):
    x, y = operands(1)
    want = (x + y).numpy().tobytes()
    add(x, y)  # the parent's pool is up and running
    pid = os.fork()
    if pid == 0:  # child: the parent's workers do not exist here
        code = 2
        try:
            out, _ = add(x, y)
            # Compared through NumPy: torch's own OpenMP threads do not survive fork().
            code = 0 if out.numpy().tobytes() == want else 1
        finally:
            os._exit(code)
    deadline = time.monotonic() + 120
    while (done := os.waitpid(pid, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
        time.sleep(0.05)
    if done == (0, 0):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the forked child hung")
    assert os.waitstatus_to_exitcode(done[1]) == 0


def test_kernels_keep_subnormals_on_every_thread(add, run_kernel, thread_count):
    # Subnormal operands: their sums, products' errors and quotients are exact
    # or tiny only with gradual underflow.
    n = 1 << 22
    g = torch.Generator().manual_seed(9)
    x = torch.randint(1, 1 << 40, (n,), generator=g, dtype=torch.int64).view(torch.float64)
    y = -torch.randint(1, 1 << 44, (n,), generator=g, dtype=torch.int64).view(torch.float64)
    big = torch.rand(n, generator=g, dtype=torch.float64) * 2.0**-500  # products near 2^-1000
    expected = [*add(x, y), torch.empty_like(x), torch.empty_like(x)]
    run_kernel("zek_mul_kernel", big, big, expected[2], expected[3], n)
    assert bool((expected[0] != 0).all()) and bool((expected[3] != 0).any())

    if not torch.set_flush_denormal(True):
        pytest.skip("this processor cannot flush subnormals")
    try:
        assert 5e-324 * 1.0 == 0.0  # the caller's thread flushes now
        for threads in (1, 3, os.cpu_count()):
            zek_host.set_num_threads(threads)
            got = [*add(x, y), torch.empty_like(x), torch.empty_like(x)]
            run_kernel("zek_mul_kernel", big, big, got[2], got[3], n)
            for a, b in zip(got, expected):
                assert torch.equal(a.view(torch.int64), b.view(torch.int64)), threads
            assert 5e-324 * 1.0 == 0.0  # and still does: its mode was put back
    finally:
        torch.set_flush_denormal(False)
    assert 5e-324 * 1.0 == 5e-324
