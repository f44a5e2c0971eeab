"""Fixtures for the elementwise operations: a trace of what one call does
on its way to a kernel (allocations, views, starts, waits)."""

import types

import pytest
import torch


class _TorchSpy:
    """The module's `torch` global with `empty` and `tensor` recorded.

    `tensor(..., device="cuda")` is made on the host: the host platform has
    no "cuda" device, and the module asks for one only where it turns a
    Python number into a tensor."""

    def __init__(self, trace):
        self._trace = trace

    def __getattr__(self, name):
        return getattr(torch, name)

    def empty(self, *args, **kwargs):
        t = torch.empty(*args, **kwargs)
        self._trace.allocated.append((args, kwargs, t))
        return t

    def tensor(self, data, **kwargs):
        self._trace.tensor_calls.append((data, dict(kwargs)))
        if kwargs.get("device") == "cuda":
            kwargs["device"] = "cpu"
        return torch.tensor(data, **kwargs)


class _CupySpy:
    """The module's `cp` global with every view and every wait recorded."""

    def __init__(self, cp, trace):
        self._cp, self._trace = cp, trace
        null = types.SimpleNamespace(synchronize=self._synchronize)
        self.cuda = types.SimpleNamespace(Stream=types.SimpleNamespace(null=null))

    def from_dlpack(self, tensor):
        view = self._cp.from_dlpack(tensor)
        self._trace.views.append((tensor, view))
        return view

    def _synchronize(self):
        # How many kernels had been started when the caller waited.
        self._trace.waits.append(len(self._trace.starts))
        return self._cp.cuda.Stream.null.synchronize()


class Trace:
    def __init__(self, recorder):
        self.recorder = recorder
        self.allocated = []  # (args, kwargs, tensor) of each torch.empty
        self.tensor_calls = []  # (data, kwargs) of each torch.tensor
        self.views = []  # (tensor, view) of each cp.from_dlpack, in call order
        self.waits = []  # len(starts) at each wait

    @property
    def starts(self):
        return self.recorder.starts

    @property
    def fetched(self):
        return self.recorder.fetched

    def outputs(self):
        """The tensors allocated with torch.empty, in allocation order."""
        return [t for _, _, t in self.allocated]


@pytest.fixture
def trace(zr, recorder, monkeypatch):
    t = Trace(recorder)
    monkeypatch.setattr(zr, "torch", _TorchSpy(t))
    monkeypatch.setattr(zr, "cp", _CupySpy(zr.cp, t))
    return t
