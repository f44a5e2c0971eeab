"""Turns the host platform on and off.

While on, ``import cupy`` and ``import cubin_loader_native`` give the
stand-ins, and ``Tensor.is_cuda`` is true for CPU tensors so that code which
insists on CUDA tensors accepts them.  Off restores ``torch.Tensor`` and
``sys.modules`` exactly as they were.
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


def activate() -> None:
    """Switch the host platform on; a no-op if it already is."""
    global _saved_is_cuda
    with _lock:
        if _saved_is_cuda is not None:
            return
        for name, ours in _STANDINS.items():
            _refuse_to_shadow(name, ours)
        saved = torch.Tensor.__dict__.get("is_cuda", _MISSING)
        previous = inspect.getattr_static(torch.Tensor, "is_cuda")
        torch.Tensor.is_cuda = _host_counts_as_cuda(previous)
        sys.modules.update(_STANDINS)
        _saved_is_cuda = saved


def deactivate() -> None:
    """Switch the host platform off; a no-op if it already is."""
    global _saved_is_cuda
    with _lock:
        if _saved_is_cuda is None:
            return
        if _saved_is_cuda is _MISSING:
            del torch.Tensor.is_cuda
        else:
            torch.Tensor.is_cuda = _saved_is_cuda
        for name, ours in _STANDINS.items():
            # Someone may have put their own module there since; that one stays.
            if sys.modules.get(name) is ours:
                del sys.modules[name]
        _saved_is_cuda = None


@contextlib.contextmanager
def active():
    """On for the body of the ``with``; leaves it on afterwards if it was on before."""
    was_active = is_active()
    activate()
    try:
        yield
    finally:
        if not was_active:
            deactivate()
