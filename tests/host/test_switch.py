import importlib
import importlib.machinery
import sys
import threading
import types

import pytest
import torch

import zek_host
from zek_host import _cubin_loader_native, _cupy

_MISSING = object()
NAMES = ("cupy", "cubin_loader_native")


def snapshot():
    patched = tuple(torch.Tensor.__dict__.get(name, _MISSING) for name in ("is_cuda", "cuda"))
    return patched, {n: sys.modules.get(n, _MISSING) for n in NAMES}


def test_on_and_off_are_idempotent_and_restore_exactly(switched_off):
    before = snapshot()
    assert not zek_host.is_active() and torch.zeros(1).is_cuda is False
    zek_host.activate()
    zek_host.activate()
    assert zek_host.is_active()
    assert torch.zeros(1).is_cuda is True
    assert torch.nn.Parameter(torch.zeros(1)).is_cuda is True
    assert torch.zeros(1, device="meta").is_cuda is False
    assert importlib.import_module("cupy") is _cupy
    assert importlib.import_module("cubin_loader_native") is _cubin_loader_native
    zek_host.deactivate()
    zek_host.deactivate()
    assert snapshot() == before
    assert torch.zeros(1).is_cuda is False
    with pytest.raises(ImportError):  # and so nothing named cupy is installed
        importlib.import_module("cupy")


def test_cuda_returns_a_host_tensor_itself_while_on(switched_off):
    t = torch.arange(3.0)
    with pytest.raises((AssertionError, RuntimeError)):  # torch without CUDA, as off
        t.cuda()
    with zek_host.active():
        for moved in (t.cuda(), t.cuda(0), t.cuda(non_blocking=True), torch.Tensor.cuda(t)):
            assert moved is t
        with pytest.raises((AssertionError, RuntimeError)):  # any other tensor is left to torch
            torch.zeros(1, device="meta").cuda()
    assert "cuda" not in torch.Tensor.__dict__  # torch's own method again
    with pytest.raises((AssertionError, RuntimeError)):
        t.cuda()


def test_an_existing_cuda_is_deferred_to_and_put_back(switched_off, monkeypatch):
    def theirs(self, *args, **kwargs):
        return "theirs"

    monkeypatch.setattr(torch.Tensor, "cuda", theirs, raising=False)
    with zek_host.active():
        t = torch.zeros(1)
        assert t.cuda() is t
        assert torch.zeros(1, device="meta").cuda() == "theirs"
    assert torch.Tensor.__dict__["cuda"] is theirs


def test_an_existing_is_cuda_is_deferred_to_and_put_back(switched_off, monkeypatch):
    theirs = property(lambda self: "theirs")
    monkeypatch.setattr(torch.Tensor, "is_cuda", theirs, raising=False)
    with zek_host.active():
        assert torch.zeros(1).is_cuda is True
        assert torch.zeros(1, device="meta").is_cuda == "theirs"
    assert torch.Tensor.__dict__["is_cuda"] is theirs


def test_context_manager_nests(switched_off):
    with zek_host.active():
        with zek_host.active():
            pass
        assert zek_host.is_active()
    assert not zek_host.is_active()
    zek_host.activate()
    with zek_host.active():
        pass
    assert zek_host.is_active()


def test_off_leaves_modules_that_are_not_ours(switched_off):
    zek_host.activate()
    foreign = types.ModuleType("cupy")
    sys.modules["cupy"] = foreign
    try:
        zek_host.deactivate()
        assert sys.modules["cupy"] is foreign
    finally:
        del sys.modules["cupy"]


class _Finds:
    """An import hook claiming that one module exists."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            return importlib.machinery.ModuleSpec(name, None, origin=f"/opt/real/{name}.so")
        return None


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("how", ["importable", "imported"])
def test_refuses_to_shadow_a_real_module(switched_off, monkeypatch, name, how):
    if how == "importable":
        monkeypatch.setattr(sys, "meta_path", [_Finds(name), *sys.meta_path])
    else:
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name))
    before = snapshot()
    with pytest.raises(RuntimeError, match=f"a real '{name}' is importable"):
        zek_host.activate()
    assert not zek_host.is_active() and snapshot() == before


def test_from_dlpack_refusals(cupy):
    with pytest.raises(ValueError, match="needs a CUDA tensor, got one on 'meta'"):
        cupy.from_dlpack(torch.zeros(2, dtype=torch.float64, device="meta"))
    with pytest.raises(BufferError, match="require gradient"):
        cupy.from_dlpack(torch.zeros(2, dtype=torch.float64, requires_grad=True))
    with pytest.raises(TypeError, match="takes a torch.Tensor"):
        cupy.from_dlpack([1.0, 2.0])
    # Exported, these would be read as their memory: x for -x.
    with pytest.raises(BufferError, match="conjugate bit"):
        cupy.from_dlpack(torch.tensor([1 + 2j]).conj())
    with pytest.raises(BufferError, match="negative bit"):
        cupy.from_dlpack(torch._neg_view(torch.ones(2, dtype=torch.float64)))
    with pytest.raises(BufferError, match="negative bit"):
        cupy.from_dlpack(torch.tensor([1 + 2j]).conj().imag)


def test_from_dlpack_refuses_cpu_tensors_while_off(switched_off):
    with pytest.raises(ValueError, match="needs a CUDA tensor, got one on 'cpu'"):
        _cupy.from_dlpack(torch.zeros(2, dtype=torch.float64))


def test_null_stream_synchronizes_trivially(cupy):
    assert cupy.cuda.Stream.null.synchronize() is None


def test_holders_are_counted_across_threads(switched_off):
    """A enters, B enters, A leaves: B still runs on the platform; it goes off
    when B, the last holder, leaves."""
    a_in, b_in, a_out, b_checked = (threading.Event() for _ in range(4))
    seen = {}

    def holder_a():
        with zek_host.active():
            a_in.set()
            b_in.wait(5)
        a_out.set()

    def holder_b():
        a_in.wait(5)
        with zek_host.active():
            b_in.set()
            a_out.wait(5)
            seen["on"] = zek_host.is_active() and torch.zeros(1).is_cuda
            seen["view"] = _cupy.from_dlpack(torch.zeros(2, dtype=torch.float64)).size
        b_checked.set()

    threads = [threading.Thread(target=holder_a), threading.Thread(target=holder_b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert b_checked.is_set() and seen == {"on": True, "view": 2}
    assert not zek_host.is_active() and torch.zeros(1).is_cuda is False


def test_off_while_held_stays_off(switched_off):
    with zek_host.active():
        with zek_host.active():
            zek_host.deactivate()
            assert not zek_host.is_active()
        assert not zek_host.is_active()
        with zek_host.active():  # a new holder switches it on again, and off when it leaves
            assert zek_host.is_active()
        assert not zek_host.is_active()
