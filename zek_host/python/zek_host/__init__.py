"""Host (CPU) stand-in for the GPU platform korvex.zek_runtime runs on.

zek_runtime only imports ``cupy`` and ``cubin_loader_native``.  While the
switch is on (:func:`activate`, or ``with active():``) those names resolve to
the stand-ins here and CPU tensors count as CUDA tensors, so the runtime runs
unchanged on a machine without a GPU, its kernels replaced by the C++ host
kernels of ``zek_host._loader``.
"""

from ._loader import HostArray, get_num_threads, kernel_names, set_num_threads
from ._switch import activate, active, deactivate, is_active

__all__ = [
    "HostArray",
    "activate",
    "active",
    "deactivate",
    "get_num_threads",
    "is_active",
    "kernel_names",
    "set_num_threads",
]
