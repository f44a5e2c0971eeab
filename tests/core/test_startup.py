"""Module start-up: loader probing, the installation error, decimal precision,
__all__ and get_backend_info.

Probing cases run in a fresh interpreter each, with stand-in loader modules
placed in sys.modules before the import."""

import os
import subprocess
import sys
import textwrap

import pytest

INSTALL_MESSAGE = (
    "ZEK requires cupy for exact GPU arithmetic. Install with:\n"
    "  pip install korvex-zek[cuda12]  # For CUDA 12\n"
    "  pip install korvex-zek[cuda11]  # For CUDA 11\n"
    "\n"
    "Or install cupy directly:\n"
    "  pip install cupy-cuda12x  # For CUDA 12\n"
    "  pip install cupy-cuda11x  # For CUDA 11"
)

PRELUDE = textwrap.dedent(
    """
    import sys, types
    made = []

    def loader_module(name, has_cupy=True, error=None):
        mod = types.ModuleType(name)
        class NativeCubinLoader:
            def __init__(self):
                if error is not None:
                    raise error
                made.append(name)
        mod.NativeCubinLoader = NativeCubinLoader
        mod.HAS_CUPY = has_cupy
        sys.modules[name] = mod
        return mod

    def with_cupy():
        sys.modules["cupy"] = types.ModuleType("cupy")

    def try_import():
        try:
            import korvex.zek_runtime as z
        except BaseException as e:
            ctx = type(e.__context__).__name__ if e.__context__ else None
            return None, (type(e).__name__, str(e), ctx)
        return z, None
    """
)


def run(body):
    """Runs `body` after PRELUDE in a new interpreter and returns what it printed."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


PROBING_CASES = {
    "package loader": (
        """
        loader_module("korvex.cubin_loader_native"); with_cupy()
        z, err = try_import()
        cls = sys.modules["korvex.cubin_loader_native"].NativeCubinLoader
        print(err, made, type(z._NATIVE_LOADER) is cls, z._USE_NATIVE_CUBIN)
        """,
        "None ['korvex.cubin_loader_native'] True True",
    ),
    "second attempt": (
        """
        loader_module("cubin_loader_native"); with_cupy()
        z, err = try_import()
        print(err, made, z.HAS_CUPY, z.NativeCubinLoader is sys.modules["cubin_loader_native"].NativeCubinLoader)
        """,
        "None ['cubin_loader_native'] True True",
    ),
    "HAS_CUPY false: no second attempt": (
        """
        loader_module("korvex.cubin_loader_native", has_cupy=False)
        loader_module("cubin_loader_native"); with_cupy()
        z, err = try_import()
        print(err[0], err[1] == INSTALL, made)
        """,
        "ImportError True []",
    ),
    "constructor ImportError: second attempt": (
        """
        loader_module("korvex.cubin_loader_native", error=ImportError("no driver"))
        loader_module("cubin_loader_native"); with_cupy()
        z, err = try_import()
        print(err, made)
        """,
        "None ['cubin_loader_native']",
    ),
    "constructor RuntimeError ends the import": (
        """
        loader_module("korvex.cubin_loader_native", error=RuntimeError("driver broke"))
        loader_module("cubin_loader_native"); with_cupy()
        z, err = try_import()
        print(err, made, "korvex.zek_runtime" in sys.modules)
        """,
        "('RuntimeError', 'driver broke', None) [] False",
    ),
    "second attempt's RuntimeError carries the first ImportError": (
        """
        loader_module("cubin_loader_native", error=RuntimeError("second")); with_cupy()
        z, err = try_import()
        print(err)
        """,
        "('RuntimeError', 'second', 'ModuleNotFoundError')",
    ),
    "a missing name is an import error": (
        """
        del loader_module("korvex.cubin_loader_native").HAS_CUPY
        loader_module("cubin_loader_native"); with_cupy()
        z, err = try_import()
        print(err, made)
        """,
        "None ['cubin_loader_native']",
    ),
    "no loader at all": (
        """
        with_cupy()
        z, err = try_import()
        print(err[0], err[1] == INSTALL, "korvex.zek_runtime" in sys.modules)
        """,
        "ImportError True False",
    ),
    "loader but no CuPy": (
        """
        loader_module("cubin_loader_native")
        z, err = try_import()
        print(err[0], err[1])
        """,
        "ModuleNotFoundError No module named 'cupy'",
    ),
    "a failed import runs the whole start-up again": (
        """
        with_cupy()
        z, err = try_import()
        loader_module("cubin_loader_native")
        z, err2 = try_import()
        print(err[0], err2, made, len(z.__all__) > 0)
        """,
        "ImportError None ['cubin_loader_native'] True",
    ),
}


@pytest.mark.parametrize("case", PROBING_CASES)
def test_loader_probing(case):
    body, expected = PROBING_CASES[case]
    assert run(f"INSTALL = {INSTALL_MESSAGE!r}\n" + textwrap.dedent(body)) == expected


def test_import_without_host_platform_fails_with_installation_message():
    # Nothing stands in for the loader: the real machine without CuPy.
    assert run(
        f"""
        z, err = try_import()
        print(err[0], err[1] == {INSTALL_MESSAGE!r})
        """
    ) == "ImportError True"


def test_import_with_host_platform():
    assert run(
        """
        import zek_host
        zek_host.activate()
        z, err = try_import()
        print(err, z._USE_NATIVE_CUBIN, isinstance(z._NATIVE_LOADER, z.NativeCubinLoader))
        """
    ) == "None True True"


def test_decimal_precision_set_on_importing_thread_only():
    out = run(
        """
        import decimal, threading
        seen = {}
        go = threading.Event()
        def before():
            go.wait()
            seen["before"] = decimal.getcontext().prec
        t = threading.Thread(target=before); t.start()
        loader_module("cubin_loader_native"); with_cupy()
        z, err = try_import()
        go.set(); t.join()
        t2 = threading.Thread(target=lambda: seen.__setitem__("after", decimal.getcontext().prec))
        t2.start(); t2.join()
        print(decimal.getcontext().prec, seen["before"], seen["after"])
        """
    )
    assert out == "1000 28 28"


def test_module_identity(zr):
    assert zr.__version__ == "3.4.3"
    assert "3.4.3" in zr.__doc__ and "TwoSum" in zr.__doc__ and "ZEKAccum4" in zr.__doc__
    assert "pip install korvex-zek[cuda12]" in zr.__doc__
    assert zr.__all__[0] == "__version__" and zr.__all__[-1] == "get_backend_info"
    assert len(set(zr.__all__)) == len(zr.__all__)
    for name in zr.__all__:
        assert hasattr(zr, name), name
    # Nothing internal is published.
    assert not [n for n in zr.__all__ if n.startswith("_") and n != "__version__"]


def test_star_import_gives_all(zr):
    ns = {}
    exec("from korvex.zek_runtime import *", ns)
    assert set(zr.__all__) <= set(ns)


class TestBackendInfo:
    def test_keys_and_values(self, zr):
        info = zr.get_backend_info()
        assert list(info) == ["version", "backend", "cuda_available", "device", "native_arch", "native_cubin"]
        assert info["version"] == "3.4.3"
        assert info["backend"] == "native_cuda"
        assert info["cuda_available"] is False  # a CPU build of torch
        assert info["device"] is None
        assert info["native_arch"] == zr._NATIVE_LOADER.arch
        assert info["native_cubin"] == str(zr._NATIVE_LOADER.cubin_path)
        assert zr.get_backend_info() is not info  # a new dictionary every call

    def test_reads_globals_at_call_time(self, zr, monkeypatch):
        monkeypatch.setattr(zr, "__version__", "9.9")

        class Falsy:
            def __bool__(self):
                return False

        monkeypatch.setattr(zr, "_NATIVE_LOADER", Falsy())
        info = zr.get_backend_info()
        assert info["version"] == "9.9"
        assert info["native_arch"] is None and info["native_cubin"] is None

    def test_device_name_when_cuda_reports_available(self, zr, monkeypatch):
        import torch

        monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
        monkeypatch.setattr(torch.cuda, "get_device_name", lambda i: f"device {i}")
        info = zr.get_backend_info()
        assert info["cuda_available"] is True and info["device"] == "device 0"

    def test_cubin_path_is_text(self, zr, monkeypatch):
        class Loader:
            arch = ("sm", 90)
            cubin_path = 42

        monkeypatch.setattr(zr, "_NATIVE_LOADER", Loader())
        info = zr.get_backend_info()
        assert info["native_arch"] == ("sm", 90) and info["native_cubin"] == "42"

    def test_loader_errors_propagate(self, zr, monkeypatch):
        monkeypatch.setattr(zr, "_NATIVE_LOADER", object())
        with pytest.raises(AttributeError):
            zr.get_backend_info()

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((1,), {}, "get_backend_info() takes no arguments (1 given)"),
            ((1, 2), {}, "get_backend_info() takes no arguments (2 given)"),
            ((), {"x": 1}, "get_backend_info() takes no keyword arguments"),
            ((1,), {"x": 1}, "get_backend_info() takes no keyword arguments"),
        ],
    )
    def test_argument_errors(self, zr, args, kwargs, message):
        with pytest.raises(TypeError) as info:
            zr.get_backend_info(*args, **kwargs)
        assert str(info.value) == message
