import importlib
import os

import pytest

import zek_host
from zek_host import _loader

def test_registry_holds_exactly_the_named_kernels(loader, all_signatures):
    assert sorted(zek_host.kernel_names()) == sorted(all_signatures)
    for name, kinds in all_signatures.items():
        kernel = loader.get_kernel(name)
        assert kernel.name == name
        with pytest.raises(TypeError, match=f"takes {len(kinds)} arguments, got {len(kinds) + 1}"):
            kernel.launch(*([0] * (len(kinds) + 1)), grid=(1, 1, 1))


def test_loader_face(loader):
    face = importlib.import_module("cubin_loader_native")
    assert face.HAS_CUPY is True
    assert isinstance(loader, face.NativeCubinLoader) and bool(loader)
    assert loader.arch == "host-cpu-" + os.uname().machine
    assert os.path.samefile(loader.cubin_path, _loader.__file__)


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"arch": "sm_90"})])
def test_loader_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError, match="takes no arguments"):
        _loader.NativeCubinLoader(*args, **kwargs)


@pytest.mark.parametrize(
    "name, error, message",
    [
        ("zek_foo_kernel", KeyError, "no kernel named 'zek_foo_kernel'"),
        ("zek_add_kernel\0", KeyError, "no kernel named"),  # no C-string truncation
        ("ZEK_ADD_KERNEL", KeyError, "no kernel named"),
        ("", KeyError, "no kernel named ''"),
        (b"zek_add_kernel", TypeError, "not bytes"),
        (None, TypeError, "not NoneType"),
    ],
)
def test_get_kernel_refuses_what_it_does_not_have(loader, name, error, message):
    with pytest.raises(error, match=message):
        loader.get_kernel(name)


def test_kernel_objects_come_only_from_the_loader(loader):
    with pytest.raises(TypeError):
        type(loader.get_kernel("zek_add_kernel"))()


@pytest.mark.parametrize(
    "count, error",
    [(0, ValueError), (-1, ValueError), (1025, ValueError), (2**70, ValueError), (2.0, TypeError), ("4", TypeError)],
)
def test_set_num_threads_refuses_bad_counts(thread_count, count, error):
    before = zek_host.get_num_threads()
    with pytest.raises(error):
        zek_host.set_num_threads(count)
    assert zek_host.get_num_threads() == before


def test_set_num_threads_round_trips(thread_count):
    for count in (1, 3, 1024):
        zek_host.set_num_threads(count)
        assert zek_host.get_num_threads() == count
