"""The part of CuPy zek_runtime uses, for host memory.

Registered as ``cupy`` while zek_host is active.  Arrays are HostArray views
rather than numpy arrays: ``numpy.from_dlpack`` gives read-only arrays, and
kernels must write their outputs in place.
"""

import torch
from torch.utils.dlpack import to_dlpack as _to_dlpack

from ._loader import HostArray

__all__ = ["cuda", "from_dlpack"]


def from_dlpack(tensor):
    """Zero-copy, writable view of a tensor that counts as a CUDA tensor."""
    if not isinstance(tensor, torch.Tensor):
        raise TypeError(f"from_dlpack() takes a torch.Tensor, not {type(tensor).__name__}")
    if not tensor.is_cuda:
        raise ValueError(
            f"from_dlpack() needs a CUDA tensor, got one on {tensor.device.type!r}"
            " (CPU tensors count as CUDA only while zek_host is active)"
        )
    # Tensor.__dlpack__ checks in Python what torch will not export
    # (requires_grad, the conjugate bit, non-strided layouts) and costs several
    # microseconds, most of a small kernel start.  Tensors that pass those
    # checks take torch's exporter directly; any other goes through
    # __dlpack__, so that torch's own BufferError says why it is refused.
    if not tensor.requires_grad and tensor.layout is torch.strided and not tensor.is_conj():
        return HostArray(_to_dlpack(tensor))
    return HostArray(tensor.__dlpack__())


class Stream:
    """A stream whose work is always finished: host kernels complete inside
    launch(), so there is never anything to wait for."""

    null: "Stream"

    def synchronize(self) -> None:
        return None


Stream.null = Stream()


class cuda:  # noqa: N801 - spelled as cupy spells it
    Stream = Stream
