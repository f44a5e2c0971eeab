"""Turns the host platform on and off.

While on, ``import cupy`` and ``import cubin_loader_native`` give the
stand-ins, ``Tensor.is_cuda`` is true for CPU tensors so that code which
insists on CUDA tensors accepts them, and ``Tensor.cuda()`` returns a CPU
tensor itself (it already is on the device).  Off restores ``torch.Tensor``
and ``sys.modules`` exactly as they were.
"""

import contextlib
import importlib.util
import inspect
import sys
import threading

import torch

from . import _cubin_loader_native, _cupy

__all__ = ["activate", "active", "deactivate", "is_active"]

_STANDINS = {"cupy": _cupy, "cubin_loader_native": _cubin_loader_native}
_MISSING = object()

_lock = threading.Lock()
# While on: what torch.Tensor.__dict__["is_cuda"] held before (or _MISSING).
# None while off.
_saved_is_cuda = None
# While on: what torch.Tensor.__dict__["cuda"] held before (or _MISSING).
_saved_cuda = None


class _Hold:
    """One stretch of time that active() switched the platform on for: the
    number of `with` bodies inside it, across all threads."""

    def __init__(self):
        self.holders = 0


# The current stretch, or None while the platform is off or was switched on
# by activate() (then no `with` switches it off).
_hold = None


def is_active() -> bool:
    return _saved_is_cuda is not None


def _refuse_to_shadow(name, ours):
    if name in sys.modules:
        found = sys.modules[name]
        if found is ours:
            return
        where = getattr(found, "__file__", None) or repr(found)
    else:
        spec = importlib.util.find_spec(name)
        if spec is None:
            return
        where = spec.origin or "an import hook"
    raise RuntimeError(
        f"zek_host.activate(): a real {name!r} is importable ({where}); "
        "the host stand-in will not shadow it. Use the real platform, or an environment without it."
    )


def _host_counts_as_cuda(previous):
    """is_cuda that is true for CPU tensors and otherwise asks `previous`,
    so meta tensors (and anything else) keep their own answer."""

    def is_cuda(self):
        return self.is_cpu or previous.__get__(self, type(self))

    return property(is_cuda, doc="True for CPU tensors while zek_host is active.")


def _host_tensor_is_on_the_device(previous):
    """Tensor.cuda that returns a CPU tensor itself, as torch does for a
    tensor already on the device, and leaves any other to `previous`."""

    def cuda(self, *args, **kwargs):
        if self.is_cpu:
            return self
        return previous(self, *args, **kwargs)

    cuda.__doc__ = "Returns a CPU tensor itself while zek_host is active."
    return cuda


def activate() -> None:
    """Switch the host platform on; a no-op if it already is."""
    with _lock:
        _activate_locked()


def _activate_locked():
    global _saved_is_cuda, _saved_cuda
    if _saved_is_cuda is None:
        for name, ours in _STANDINS.items():
            _refuse_to_shadow(name, ours)
        saved = torch.Tensor.__dict__.get("is_cuda", _MISSING)
        previous = inspect.getattr_static(torch.Tensor, "is_cuda")
        torch.Tensor.is_cuda = _host_counts_as_cuda(previous)
        _saved_cuda = torch.Tensor.__dict__.get("cuda", _MISSING)
        torch.Tensor.cuda = _host_tensor_is_on_the_device(torch.Tensor.cuda)
        sys.modules.update(_STANDINS)
        _saved_is_cuda = saved


def _switch_off():
    global _saved_is_cuda, _saved_cuda, _hold
    if _saved_is_cuda is _MISSING:
        del torch.Tensor.is_cuda
    else:
        torch.Tensor.is_cuda = _saved_is_cuda
    if _saved_cuda is _MISSING:
        del torch.Tensor.cuda
    else:
        torch.Tensor.cuda = _saved_cuda
    _saved_cuda = None
    for name, ours in _STANDINS.items():
        # Someone may have put their own module there since; that one stays.
        if sys.modules.get(name) is ours:
            del sys.modules[name]
    _saved_is_cuda = None
    _hold = None


def deactivate() -> None:
    """Switch the host platform off; a no-op if it already is.  The `with
    active()` bodies still running then leave it off when they end."""
    with _lock:
        if _saved_is_cuda is not None:
            _switch_off()


@contextlib.contextmanager
def active():
    """On for the body of the ``with``.  Bodies nest, in one thread or
    several: the platform goes off when the last body that found it off, or
    joined one that did, ends; it stays on if activate() had switched it on."""
    global _hold
    with _lock:
        if _saved_is_cuda is None:
            _activate_locked()
            _hold = _Hold()
        hold = _hold
        if hold is not None:
            hold.holders += 1
    try:
        yield
    finally:
        with _lock:
            if hold is not None and hold is _hold:
                hold.holders -= 1
                if hold.holders == 0:
                    _switch_off()
