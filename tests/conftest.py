"""Shared test set-up: the host platform stands in for the GPU, CuPy and the
kernel loader for the whole session, so host tensors count as CUDA tensors."""

import dataclasses

import pytest
import zek_host

zek_host.activate()


@pytest.fixture
def zr():
    """The module under test."""
    import korvex.zek_runtime as module

    return module


@pytest.fixture
def host_off():
    """Switches the host platform off for one test: host tensors are then not
    CUDA tensors and `cp.from_dlpack` refuses them, as on a machine with a GPU."""
    zek_host.deactivate()
    try:
        yield
    finally:
        zek_host.activate()


@dataclasses.dataclass
class Start:
    kernel: str
    form: str  # "launch" or "function"
    args: tuple
    grid: tuple
    block: tuple | None = None


class _RecordingKernel:
    def __init__(self, name, kernel, starts):
        self._name, self._kernel, self._starts = name, kernel, starts

    def launch(self, *args, grid):
        self._starts.append(Start(self._name, "launch", args, grid))
        return self._kernel.launch(*args, grid=grid)

    def function(self, grid, block, args):
        self._starts.append(Start(self._name, "function", tuple(args), grid, block))
        return self._kernel.function(grid, block, args)


class RecordingLoader:
    """Wraps the module's loader and records every kernel start."""

    def __init__(self, loader):
        self._loader = loader
        self.fetched = []
        self.starts = []

    def __bool__(self):
        return True

    def get_kernel(self, name):
        self.fetched.append(name)
        return _RecordingKernel(name, self._loader.get_kernel(name), self.starts)


@pytest.fixture
def recorder(zr, monkeypatch):
    """Records the kernel starts of the module (through its `_NATIVE_LOADER` global)."""
    rec = RecordingLoader(zr._NATIVE_LOADER)
    monkeypatch.setattr(zr, "_NATIVE_LOADER", rec)
    return rec
