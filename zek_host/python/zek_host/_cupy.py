"""The part of CuPy zek_runtime uses, for host memory.

Registered as ``cupy`` while zek_host is active.  Arrays are HostArray views
rather than numpy arrays: ``numpy.from_dlpack`` gives read-only arrays, and
kernels must write their outputs in place.
"""

import torch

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
    # torch refuses itself what it cannot export (requires_grad, conj bit):
    # its BufferError says why better than a message here could.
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
