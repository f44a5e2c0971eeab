"""Fixtures for the host platform's tests.

Each test runs with the platform on (and leaves it as it found it, so a
session-wide activate() elsewhere is kept); `switched_off` turns it off for
one test.
"""

import importlib

import pytest
import torch

import zek_host

# Every kernel the platform must provide, with its argument layout: "in" and
# "out" arrays, "n" the element count, "real" a float scalar.
_WITH_ERROR = ("in", "in", "out", "out", "n")
_UNARY = ("in", "out", "n")
_SIGNATURES = {
    "zek_add_kernel": _WITH_ERROR,
    "zek_sub_kernel": _WITH_ERROR,
    "zek_mul_kernel": _WITH_ERROR,
    "zek_div_kernel": _WITH_ERROR,
    "zek_neg_kernel": _UNARY,
    "zek_relu_kernel": _UNARY,
    "zek_exp_kernel": _UNARY,
    "zek_log_kernel": _UNARY,
    "zek_sqrt_kernel": _UNARY,
    "zek_tanh_kernel": _UNARY,
    "zek_sigmoid_kernel": _UNARY,
    "zek_leaky_relu_kernel": ("in", "real", "out", "n"),
}
# Kernels whose outputs are not one element per input element (reductions,
# products): not in `signatures`, whose users write and compare elementwise.
_OTHER_SIGNATURES = {
    "zek_dot_seq_kernel": ("in", "in", "out", "n"),
    "zek_dot_kernel": ("in", "in", "out", "out", "out", "n"),
    "zek_matmul_kernel": ("in", "in", "out", "out", "out", "M", "N", "K"),
}


# Whole-tensor reductions and the scan: "out1" / "out4" are outputs of a
# fixed length, "out" of n elements.
_REDUCTION_SIGNATURES = {
    "zek_sum_seq_kernel": ("in", "out4", "n"),
    "zek_sum_kernel": ("in", "out1", "out1", "n"),
    "zek_var_kernel": ("in", "out1", "out1", "n"),
    "zek_norm_kernel": ("in", "out1", "n"),
    "zek_prod_kernel": ("in", "out1", "out1", "n"),
    "zek_cumsum_kernel": ("in", "out", "out", "n"),
    "zek_logsumexp_kernel": ("in", "out1", "n"),
    "zek_rms_norm_kernel": ("in", "out", "n", "real"),
}


@pytest.fixture
def signatures():
    """The elementwise kernels (one output element per input element)."""
    return dict(_SIGNATURES)


@pytest.fixture
def reduction_signatures():
    return dict(_REDUCTION_SIGNATURES)


@pytest.fixture
def all_signatures():
    """Every kernel the platform provides."""
    return {**_SIGNATURES, **_OTHER_SIGNATURES, **_REDUCTION_SIGNATURES}


@pytest.fixture(autouse=True)
def host_platform():
    with zek_host.active():
        yield


@pytest.fixture
def switched_off(host_platform):
    zek_host.deactivate()
    yield
    zek_host.activate()


@pytest.fixture
def cupy(host_platform):
    return importlib.import_module("cupy")


@pytest.fixture
def loader(host_platform):
    return importlib.import_module("cubin_loader_native").NativeCubinLoader()


@pytest.fixture
def run_kernel(loader, cupy):
    """run_kernel(name, *args): tensors become views, the grid covers n (the
    last argument) with the loader's 256-thread blocks."""

    def run(name, *args):
        n = args[-1]
        views = [cupy.from_dlpack(a) if isinstance(a, torch.Tensor) else a for a in args]
        return loader.get_kernel(name).launch(*views, grid=(max(1, -(-n // 256)), 1, 1))

    return run


@pytest.fixture
def thread_count():
    """Lets a test change the thread count and puts the old one back."""
    before = zek_host.get_num_threads()
    yield
    zek_host.set_num_threads(before)
