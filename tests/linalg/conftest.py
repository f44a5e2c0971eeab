"""Fixtures for the linear-algebra tests."""

import pytest


def _skip_without_kernels(zr, *names):
    for name in names:
        try:
            zr._NATIVE_LOADER.get_kernel(name)
        except KeyError:
            pytest.skip(f"the loader has no {name} yet")


@pytest.fixture
def products(zr):
    """The module, once the loader serves the product kernels."""
    _skip_without_kernels(zr, "zek_dot_seq_kernel", "zek_dot_kernel", "zek_matmul_kernel")
    return zr


@pytest.fixture
def reductions(products):
    """The module, once the sum and product kernels that trace and determinant use exist too."""
    _skip_without_kernels(products, "zek_sum_seq_kernel", "zek_prod_kernel")
    return products
