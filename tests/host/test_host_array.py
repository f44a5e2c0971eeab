import ctypes
import gc

import pytest
import torch

from zek_host import HostArray

f64 = torch.float64


# DLPack's C structs, to hand the view capsules torch would never make.
class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    pass


DELETER = ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor))
DLManagedTensor._fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", DELETER)]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]
_DLTENSOR = b"dltensor"  # the capsule keeps this pointer: it must live as long as the module


class Producer:
    """A hand-made DLPack producer over a ctypes buffer; counts deleter calls."""

    def __init__(self, values=7, shape=(2, 3), strides=None, byte_offset=8, device_type=1, data=True):
        self.buffer = (ctypes.c_double * values)(*range(values))
        self.shape = (ctypes.c_int64 * len(shape))(*shape)
        self.strides = (ctypes.c_int64 * len(strides))(*strides) if strides else None
        self.deleted = 0
        self.deleter = DELETER(self._delete)
        self.managed = DLManagedTensor()
        t = self.managed.dl_tensor
        t.data = ctypes.addressof(self.buffer) if data else None
        t.device = DLDevice(device_type, 0)
        t.ndim = len(shape)
        t.dtype = DLDataType(2, 64, 1)
        t.shape = self.shape if shape else None
        t.strides = self.strides
        t.byte_offset = byte_offset
        self.managed.deleter = self.deleter

    def _delete(self, _):
        self.deleted += 1

    def capsule(self):
        return _capsule_new(ctypes.addressof(self.managed), _DLTENSOR, None)


def test_view_describes_the_producers_memory():
    producer = Producer()
    view = HostArray(producer.capsule())
    assert (view.shape, view.strides, view.ndim, view.size, view.dtype) == ((2, 3), (3, 1), 2, 6, "float64")
    assert view.data_ptr == ctypes.addressof(producer.buffer) + 8  # byte_offset honoured
    assert view.c_contiguous
    assert not HostArray(Producer(shape=(2, 3), strides=(1, 2)).capsule()).c_contiguous
    assert HostArray(Producer(shape=(1, 3), strides=(99, 1)).capsule()).c_contiguous  # a length-1 stride is unused


def test_deleter_runs_once_when_the_view_dies():
    producer = Producer()
    capsule = producer.capsule()
    view = HostArray(capsule)
    assert _capsule_name(capsule) == b"used_dltensor"
    del capsule
    gc.collect()
    assert producer.deleted == 0
    del view
    assert producer.deleted == 1


@pytest.mark.parametrize(
    "producer, message",
    [
        (dict(device_type=2), "only CPU memory"),
        (dict(shape=(2, -3)), "negative extent"),
        (dict(data=False), "no data pointer"),
    ],
    ids=["cuda-device", "negative-shape", "null-data"],
)
def test_refused_capsules_stay_with_their_producer(producer, message):
    producer = Producer(**producer)
    capsule = producer.capsule()
    with pytest.raises(ValueError, match=message):
        HostArray(capsule)
    assert _capsule_name(capsule) == b"dltensor"
    assert producer.deleted == 0


def test_capsule_is_consumed_once():
    capsule = torch.zeros(3, dtype=f64).__dlpack__()
    HostArray(capsule)
    with pytest.raises(ValueError, match="already consumed"):
        HostArray(capsule)


@pytest.mark.parametrize("args", [(), (3,), (torch.zeros(2),), (torch.zeros(2).__dlpack__(), 1)])
def test_only_a_capsule_makes_a_view(args):
    with pytest.raises(TypeError):
        HostArray(*args)


def test_torch_tensor_views(cupy):
    t = torch.arange(12, dtype=f64).reshape(3, 4)
    view = cupy.from_dlpack(t)
    assert (view.shape, view.strides, view.size, view.dtype) == ((3, 4), (4, 1), 12, "float64")
    assert view.data_ptr == t.data_ptr()
    assert cupy.from_dlpack(t[1:]).data_ptr == t.data_ptr() + 4 * 8
    assert not cupy.from_dlpack(t.T).c_contiguous
    assert cupy.from_dlpack(torch.tensor(2.0, dtype=f64)).shape == ()
    assert cupy.from_dlpack(torch.empty(0, 5, dtype=f64)).size == 0
    dtypes = {torch.float32: "float32", torch.int64: "int64", torch.bool: "bool", torch.uint8: "uint8",
              torch.bfloat16: "bfloat16", torch.complex128: "complex128"}
    for dtype, name in dtypes.items():
        assert cupy.from_dlpack(torch.zeros(2, dtype=dtype)).dtype == name


def test_view_keeps_the_tensor_storage_alive(cupy, run_kernel, loader):
    # 40 MiB: above glibc's largest mmap threshold, so freed storage is
    # unmapped and reading it would fault rather than find stale data.
    n = 5 << 20
    t = torch.arange(n, dtype=f64)
    storage_uses = t._use_count()
    x = cupy.from_dlpack(t)
    assert t._use_count() == storage_uses + 1
    del t
    gc.collect()
    out = torch.empty(n, dtype=f64)
    loader.get_kernel("zek_neg_kernel").launch(x, cupy.from_dlpack(out), n, grid=(n // 256, 1, 1))
    assert torch.equal(out, -torch.arange(n, dtype=f64))


def test_dropping_the_view_releases_the_tensor(cupy):
    t = torch.zeros(4, dtype=f64)
    uses = t._use_count()
    view = cupy.from_dlpack(t)
    del view
    assert t._use_count() == uses


def test_views_are_writable_through_kernels(cupy, loader):
    t = torch.tensor([1.0, -2.0, 3.0], dtype=f64)
    out = torch.zeros(3, dtype=f64)
    view = cupy.from_dlpack(out)
    loader.get_kernel("zek_neg_kernel").launch(cupy.from_dlpack(t), view, 3, grid=(1, 1, 1))
    assert out.tolist() == [-1.0, 2.0, -3.0]  # written in place, seen by torch
    assert t.tolist() == [1.0, -2.0, 3.0]


# Changes to a tensor after its view was made that free or move the memory
# the view describes (with the old pointer kept, a kernel wrote freed memory).
MOVES = {
    "resize-larger": lambda o: o.resize_(1 << 20),
    "resize-smaller": lambda o: o.resize_(2),
    "storage-resized-to-0": lambda o: o.untyped_storage().resize_(0),
    "set-other-storage": lambda o: o.set_(torch.zeros(8, dtype=f64)),
}


@pytest.mark.parametrize("move", MOVES.values(), ids=MOVES.keys())
def test_a_start_refuses_a_view_whose_tensor_moved(cupy, loader, move):
    x, out = torch.ones(8, dtype=f64), torch.zeros(8, dtype=f64)
    views = cupy.from_dlpack(x), cupy.from_dlpack(out)
    move(out)
    kernel = loader.get_kernel("zek_neg_kernel")
    with pytest.raises(ValueError, match=r"argument 1 'out' no longer matches its tensor: .*make the view again"):
        kernel.launch(*views, 8, grid=(1, 1, 1))
    # A view made now describes the tensor as it is.
    fresh = torch.zeros(8, dtype=f64)
    kernel.launch(views[0], cupy.from_dlpack(fresh), 8, grid=(1, 1, 1))
    assert fresh.tolist() == [-1.0] * 8


class ResizesOther(torch.Tensor):
    """Moves `victim`'s memory (once) when torch is asked whether this tensor
    has the negative bit, as cupy.from_dlpack asks it: a __torch_function__
    override running while y is viewed, after x's view was made."""

    victim = None

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        if cls.victim is not None and getattr(func, "__name__", "") == "is_neg":
            storage = cls.victim.untyped_storage()
            storage.resize_(storage.nbytes() + (1 << 20))
            cls.victim = None
        return super().__torch_function__(func, types, args, kwargs or {})


def test_a_subclass_cannot_move_another_operand_under_the_module(zr):
    x = torch.arange(1.0, 9.0, dtype=f64)
    y = torch.ones(8, dtype=f64).as_subclass(ResizesOther)
    ResizesOther.victim = x
    try:
        with pytest.raises(ValueError, match=r"argument 0 'x' no longer matches its tensor"):
            zr.zek_add(x, y)
    finally:
        ResizesOther.victim = None
    assert torch.equal(zr.zek_add(x, y.as_subclass(torch.Tensor)), x + 1)


def test_a_view_watches_the_source_it_was_given(loader):
    t, other = torch.ones(4, dtype=f64), torch.ones(4, dtype=f64)
    out = torch.zeros(4, dtype=f64)
    kernel = loader.get_kernel("zek_neg_kernel")
    wrong = HostArray(t.__dlpack__(), source=other)
    with pytest.raises(ValueError, match=r"argument 0 'x' no longer matches its tensor"):
        kernel.launch(wrong, HostArray(out.__dlpack__(), source=out), 4, grid=(1, 1, 1))
    kernel.launch(HostArray(t.__dlpack__(), source=t), HostArray(out.__dlpack__()), 4, grid=(1, 1, 1))
    assert out.tolist() == [-1.0] * 4

def test_the_module_hands_kernels_the_values_of_negative_views(zr):
    x = torch.arange(1.0, 6.0, dtype=f64)
    neg = torch._neg_view(x)
    imag = torch.tensor([1 + 2j, -3 - 0.5j, 4j, 1, -1j], dtype=torch.complex128).conj().imag  # negative bit
    assert neg.is_neg() and imag.is_neg()
    cases = [  # (function, operands): the same result as with the operands resolved
        (zr.zek_add, (neg, neg)), (zr.zek_sub, (neg, x)), (zr.zek_mul, (neg, imag)), (zr.zek_div, (x, neg)),
        (zr.zek_neg, (neg,)), (zr.zek_relu, (imag,)), (zr.zek_exp, (imag,)), (zr.zek_sqrt, (neg,)),
        (zr.zek_leaky_relu, (imag, 0.5)),
    ]
    for fn, operands in cases:
        resolved = [o.resolve_neg() if isinstance(o, torch.Tensor) else o for o in operands]
        got, expected = fn(*operands), fn(*resolved)
        assert torch.equal(got.isnan(), expected.isnan()), fn.__name__
        assert torch.equal(got.nan_to_num(), expected.nan_to_num()), fn.__name__
    assert torch.equal(zr.zek_add(neg, neg), -2 * x)
    assert neg.is_neg() and torch.equal(x, torch.arange(1.0, 6.0, dtype=f64))  # operands untouched
