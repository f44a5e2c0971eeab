"""The part of CuPy zek_runtime uses, for host memory.

Registered as ``cupy`` while zek_host is active.  Arrays are HostArray views
rather than numpy arrays: ``numpy.from_dlpack`` gives read-only arrays, and
kernels must write their outputs in place.
"""

import torch
from torch.utils.dlpack import to_dlpack as _to_dlpack

from ._loader import HostArray, _set_view_probe

__all__ = ["cuda", "from_dlpack"]


_TensorBase = torch._C.TensorBase


def _extents(tensors, data_ptr=_TensorBase.data_ptr, numel=_TensorBase.numel, storage=_TensorBase.untyped_storage):
    """(data_ptr, numel, bytes of storage from data_ptr) of each tensor, flat.

    Read with torch's own methods and every ``__torch_function__`` override
    and mode switched off, so a tensor subclass cannot answer for the tensor.
    Kernel starts call this to check that each view still describes the
    memory its tensor holds; it runs on every start, hence the bound locals.
    """
    found = []
    with torch._C.DisableTorchFunction():
        for t in tensors:
            s = storage(t)
            p = data_ptr(t)
            found += (p, numel(t), s.data_ptr() + s.nbytes() - p)
    return tuple(found)


_set_view_probe(_extents)


def from_dlpack(tensor):
    """Zero-copy, writable view of a tensor that counts as a CUDA tensor."""
    if not isinstance(tensor, torch.Tensor):
        raise TypeError(f"from_dlpack() takes a torch.Tensor, not {type(tensor).__name__}")
    if not tensor.is_cuda:
        raise ValueError(
            f"from_dlpack() needs a CUDA tensor, got one on {tensor.device.type!r}"
            " (CPU tensors count as CUDA only while zek_host is active)"
        )
    # torch exports a tensor with the negative bit as its memory, without the
    # negation: a kernel would read -x as x.  Refused as torch refuses the
    # conjugate bit; tensor.resolve_neg() gives a tensor that can be viewed.
    if tensor.is_neg():
        raise BufferError("Can't export tensors with the negative bit set")
    # Tensor.__dlpack__ checks in Python what torch will not export
    # (requires_grad, the conjugate bit, non-strided layouts) and costs several
    # microseconds, most of a small kernel start.  Tensors that pass those
    # checks take torch's exporter directly; any other goes through
    # __dlpack__, so that torch's own BufferError says why it is refused.
    # The view keeps the tensor so that each start can check it still holds
    # the memory the view describes.
    if not tensor.requires_grad and tensor.layout is torch.strided and not tensor.is_conj():
        return HostArray(_to_dlpack(tensor), source=tensor)
    return HostArray(tensor.__dlpack__(), source=tensor)


class Stream:
    """A stream whose work is always finished: host kernels complete inside
    launch(), so there is never anything to wait for."""

    null: "Stream"

    def synchronize(self) -> None:
        return None


Stream.null = Stream()


class cuda:  # noqa: N801 - spelled as cupy spells it
    Stream = Stream
