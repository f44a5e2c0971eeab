"""The loader face registered as ``cubin_loader_native`` while zek_host is active."""

from ._loader import NativeCubinLoader

# The CuPy stand-in is what counts as CuPy here, and it is always present.
HAS_CUPY = True

__all__ = ["HAS_CUPY", "NativeCubinLoader"]
