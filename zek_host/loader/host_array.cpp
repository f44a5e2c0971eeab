/*
 * Wraps CPU memory exported through DLPack in a Python object, without copying it, and lets C++
 * code recognise such objects and read their fields. Construction validates the capsule and
 * tensor, then renames the capsule, which moves ownership of the tensor to the new object;
 * deallocation runs the producer's deleter. The attributes and the repr are computed from the
 * stored tensor, whose description therefore has to stay alive as long as the object. The type
 * must be added to a module before any object is recognised, and the view probe registered before
 * current extents can be queried. Both live in file-wide pointers.
 */
#include "host_array.hpp"

#include "py_ref.hpp"

namespace zek {
namespace {

using dlpack::DLDataType;
using dlpack::DLManagedTensor;
using dlpack::DLTensor;

// Borrowed: the module owns the type and is never unloaded.
PyTypeObject* host_array_type = nullptr;

// Set once by zek_host._cupy: probe(tensors) -> (data_ptr, numel,
// available_bytes) for each tensor, flat.  Owned; never released (the
// module is never unloaded).
PyObject* view_probe = nullptr;

// An unchecked cast: the caller must already know the object's type, as the slot functions do, or
// test it first as as_host_array does.
HostArrayObject* self_of(PyObject* object) { return reinterpret_cast<HostArrayObject*>(object); }
// Needs a fully constructed object, because managed is still null until host_array_new has claimed
// the capsule.
const DLTensor& tensor_of(PyObject* object) { return self_of(object)->managed->dl_tensor; }

// Returns a new reference, or null with a Python error set. Vector elements (lanes other than 1)
// and unlisted codes fall through to the generic form, so four-lane 32-bit floats are not reported
// as plain "float32".
PyObject* type_name(DLDataType t) {
  if (t.lanes == 1) {
    switch (t.code) {
      case dlpack::kDLFloat: return PyUnicode_FromFormat("float%u", unsigned{t.bits});
      case dlpack::kDLInt: return PyUnicode_FromFormat("int%u", unsigned{t.bits});
      case dlpack::kDLUInt: return PyUnicode_FromFormat("uint%u", unsigned{t.bits});
      case dlpack::kDLBfloat: return PyUnicode_FromFormat("bfloat%u", unsigned{t.bits});
      case dlpack::kDLComplex: return PyUnicode_FromFormat("complex%u", unsigned{t.bits});
      case dlpack::kDLBool: return PyUnicode_FromString("bool");
      default: break;
    }
  }
  return PyUnicode_FromFormat("dlpack(code=%u, bits=%u, lanes=%u)", unsigned{t.code}, unsigned{t.bits},
                              unsigned{t.lanes});
}

// Element count of a tensor the producer described, or -1 (with a Python
// error set) when the description is not one a view can be made of.
std::int64_t checked_size(const DLTensor& t) {
  // A null shape is fine for a zero-dimensional tensor: the loops below do not run and the size is
  // 1, a single scalar.
  if (t.ndim < 0 || (t.ndim > 0 && t.shape == nullptr)) {
    PyErr_SetString(PyExc_ValueError, "HostArray: DLPack tensor has no valid shape");
    return -1;
  }
  std::int64_t size = 1;
  bool overflow = false;
  for (std::int32_t d = 0; d < t.ndim; ++d) {
    if (t.shape[d] < 0) {
      PyErr_SetString(PyExc_ValueError, "HostArray: DLPack tensor has a negative extent");
      return -1;
    }
    // Once overflow is set, the short circuit stops further multiplication, but the loop goes on
    // so that later extents are still checked for being negative. The overflow is not reported
    // yet: extents 2^40, 2^40, 0 overflow at the second one and still describe an empty tensor.
    overflow = overflow || __builtin_mul_overflow(size, t.shape[d], &size);
  }
  // A zero extent anywhere makes the tensor empty however large the others are.
  for (std::int32_t d = 0; d < t.ndim; ++d) {
    if (t.shape[d] == 0) return 0;
  }
  if (overflow) {
    PyErr_SetString(PyExc_ValueError, "HostArray: DLPack tensor has more elements than fit in int64");
    return -1;
  }
  return size;
}

// Walks from the last dimension outwards, comparing each stride with the product of the extents
// inside it. Shape (2, 3) with strides (3, 1) passes: 1 matches, expected becomes 3, and 3
// matches; strides (4, 1) fail on the outer dimension. Strides count elements, not bytes, and null
// strides mean row-major in DLPack. The size must come from checked_size, which guarantees that
// the running product fits in int64 for a non-empty tensor.
bool is_c_contiguous(const DLTensor& t, std::int64_t size) {
  if (t.strides == nullptr || size == 0) return true;
  std::int64_t expected = 1;
  for (std::int32_t d = t.ndim - 1; d >= 0; --d) {
    // The stride of a length-1 extent is never used to address anything.
    if (t.shape[d] != 1 && t.strides[d] != expected) return false;
    expected *= t.shape[d];
  }
  return true;
}

PyObject* host_array_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* source = nullptr;
  bool bad_call = PyTuple_GET_SIZE(args) != 1;
  // A sole keyword with another name leaves source null, and source plus a second keyword makes
  // the count differ from 1; both end in the same TypeError.
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
    source = PyDict_GetItemString(kwargs, "source");  // borrowed
    bad_call = bad_call || source == nullptr || PyDict_GET_SIZE(kwargs) != 1;
  }
  if (bad_call) {
    PyErr_SetString(PyExc_TypeError,
                    "HostArray(capsule, *, source=None) takes one positional argument, a DLPack capsule, "
                    "and optionally the tensor it was exported from as source=");
    return nullptr;
  }
  if (source == Py_None) source = nullptr;
  PyObject* capsule = PyTuple_GET_ITEM(args, 0);
  // Tested before the general name check so that reusing a capsule gets its own message instead of
  // a complaint about the type.
  if (PyCapsule_IsValid(capsule, dlpack::kUsedCapsuleName)) {
    PyErr_SetString(PyExc_ValueError, "HostArray: this DLPack capsule was already consumed");
    return nullptr;
  }
  if (!PyCapsule_IsValid(capsule, dlpack::kCapsuleName)) {
    PyErr_Format(PyExc_TypeError, "HostArray: expected a DLPack capsule named 'dltensor', got %.200s",
                 Py_TYPE(capsule)->tp_name);
    return nullptr;
  }
  auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, dlpack::kCapsuleName));
  if (managed == nullptr) return nullptr;
  const DLTensor& t = managed->dl_tensor;
  // Refuse before renaming the capsule: a refused capsule stays the
  // producer's, and its own destructor frees the tensor.
  if (t.device.device_type != dlpack::kDLCPU) {
    PyErr_Format(PyExc_ValueError, "HostArray: only CPU memory can be viewed on the host (DLPack device type %d)",
                 static_cast<int>(t.device.device_type));
    return nullptr;
  }
  const std::int64_t size = checked_size(t);
  if (size < 0) return nullptr;
  // An empty tensor may have a null data pointer, since no element is ever read through it.
  if (size > 0 && t.data == nullptr) {
    PyErr_SetString(PyExc_ValueError, "HostArray: DLPack tensor has elements but no data pointer");
    return nullptr;
  }

  // Allocated before the capsule is renamed, so a failed allocation leaves the tensor with the
  // producer. tp_alloc zero-fills the object, so if the rename fails, the deallocator finds
  // managed null and does not free a tensor it never owned.
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  // The point where ownership changes hands. Under the DLPack convention the producer's capsule
  // destructor leaves a renamed capsule's tensor alone, so from here this object must call the
  // deleter. Nothing after this line can fail, so no cleanup path is needed.
  if (PyCapsule_SetName(capsule, dlpack::kUsedCapsuleName) != 0) return nullptr;
  HostArrayObject* array = self_of(self.get());
  array->managed = managed;
  array->data = static_cast<char*>(t.data) + t.byte_offset;
  array->size = size;
  array->c_contiguous = is_c_contiguous(t, size);
  // A strong reference, or null when no source was given; released in host_array_dealloc.
  array->source = Py_XNewRef(source);
  return self.release();
}

// Also runs on an object whose construction stopped before managed was set, hence the null check.
// DLPack allows a null deleter as well. The type pointer is read before tp_free because the
// object's memory is gone afterwards.
void host_array_dealloc(PyObject* object) {
  DLManagedTensor* managed = self_of(object)->managed;
  if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
  Py_CLEAR(self_of(object)->source);
  PyTypeObject* type = Py_TYPE(object);
  type->tp_free(object);
  Py_DECREF(type);  // heap types are referenced by their instances
}

// Builds a tuple of `n` ints given by `value(d)`.
template <class Value>
PyObject* int_tuple(std::int32_t n, Value value) {
  // If creating an item fails, the PyRef releases the partly filled tuple together with the items
  // already stored in it.
  PyRef tuple = PyRef::steal(PyTuple_New(n));
  if (!tuple) return nullptr;
  for (std::int32_t d = 0; d < n; ++d) {
    PyObject* item = PyLong_FromLongLong(value(d));
    if (item == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), d, item);  // steals item
  }
  return tuple.release();
}

PyObject* get_shape(PyObject* self, void*) {
  const DLTensor& t = tensor_of(self);
  return int_tuple(t.ndim, [&](std::int32_t d) { return t.shape[d]; });
}

PyObject* get_strides(PyObject* self, void*) {
  const DLTensor& t = tensor_of(self);
  if (t.strides != nullptr) return int_tuple(t.ndim, [&](std::int32_t d) { return t.strides[d]; });
  // Without explicit strides the row-major ones are derived: shape (2, 3, 4) gives (12, 4, 1),
  // each being the product of the extents to its right.
  return int_tuple(t.ndim, [&](std::int32_t d) {
    // Unsigned so an empty tensor with huge other extents wraps instead of
    // overflowing; its strides address nothing anyway.
    std::uint64_t stride = 1;
    for (std::int32_t e = d + 1; e < t.ndim; ++e) stride *= static_cast<std::uint64_t>(t.shape[e]);
    return static_cast<std::int64_t>(stride);
  });
}

PyObject* get_dtype(PyObject* self, void*) { return type_name(tensor_of(self).dtype); }

PyObject* get_size(PyObject* self, void*) { return PyLong_FromLongLong(self_of(self)->size); }
PyObject* get_ndim(PyObject* self, void*) { return PyLong_FromLong(tensor_of(self).ndim); }
// Already includes the tensor's byte_offset, so it can differ from the data pointer in the DLPack
// struct.
PyObject* get_data_ptr(PyObject* self, void*) { return PyLong_FromVoidPtr(self_of(self)->data); }
PyObject* get_c_contiguous(PyObject* self, void*) { return PyBool_FromLong(self_of(self)->c_contiguous); }

PyObject* host_array_repr(PyObject* self) {
  PyRef shape = PyRef::steal(get_shape(self, nullptr));
  if (!shape) return nullptr;
  PyRef dtype = PyRef::steal(type_name(tensor_of(self).dtype));
  if (!dtype) return nullptr;
  return PyUnicode_FromFormat("HostArray(shape=%R, dtype=%U, data_ptr=%p)", shape.get(), dtype.get(),
                              static_cast<void*>(self_of(self)->data));
}

// The null setters make these attributes read-only from Python; the all-null entry ends the table.
PyGetSetDef host_array_getset[] = {
    {"shape", get_shape, nullptr, "extents, as a tuple of ints", nullptr},
    {"strides", get_strides, nullptr, "strides in elements, as a tuple of ints", nullptr},
    {"ndim", get_ndim, nullptr, "number of dimensions", nullptr},
    {"dtype", get_dtype, nullptr, "element type name, e.g. 'float64'", nullptr},
    {"size", get_size, nullptr, "number of elements", nullptr},
    {"data_ptr", get_data_ptr, nullptr, "address of the first element", nullptr},
    {"c_contiguous", get_c_contiguous, nullptr, "whether elements are laid out row-major without gaps", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot host_array_slots[] = {
    {Py_tp_doc, const_cast<char*>("HostArray(capsule, *, source=None)\n--\n\n"
                                  "Writable zero-copy view of CPU memory exported through DLPack.\n\n"
                                  "With source, the tensor the capsule came from: every kernel start\n"
                                  "then checks that the tensor still holds the memory the view describes.")},
    {Py_tp_new, reinterpret_cast<void*>(host_array_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host_array_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(host_array_repr)},
    {Py_tp_getset, host_array_getset},
    {0, nullptr},
};

PyType_Spec host_array_spec = {
    "zek_host._loader.HostArray",
    sizeof(HostArrayObject),
    0,
    // Not subclassable: kernels trust the layout of exactly this type.
    Py_TPFLAGS_DEFAULT,
    host_array_slots,
};

}  // namespace

// The module's reference keeps the type alive once the local one is dropped. The borrowed global
// is set only after the module holds the type, so a failure, which returns false with a Python
// error set, leaves it unchanged.
bool add_host_array_type(PyObject* module) {
  PyRef type = PyRef::steal(PyType_FromSpec(&host_array_spec));
  if (!type || PyModule_AddObjectRef(module, "HostArray", type.get()) != 0) return false;
  host_array_type = reinterpret_cast<PyTypeObject*>(type.get());
  return true;
}

// Returns null without setting a Python error, so the caller decides how to report a wrong
// argument. The result is borrowed and valid only while the object is alive. Comparing the exact
// type suffices because the type cannot be subclassed.
const HostArrayObject* as_host_array(PyObject* object) {
  if (host_array_type == nullptr || Py_TYPE(object) != host_array_type) return nullptr;
  return self_of(object);
}

PyObject* dtype_name(const HostArrayObject& array) { return type_name(array.managed->dl_tensor.dtype); }

bool set_view_probe(PyObject* probe) {
  if (!PyCallable_Check(probe)) {
    PyErr_SetString(PyExc_TypeError, "the view probe must be callable");
    return false;
  }
  // Takes its own reference and stores the new probe before releasing the old one, so code run by
  // that release never sees a dead pointer. A later call replaces the earlier probe.
  Py_XSETREF(view_probe, Py_NewRef(probe));
  return true;
}

// Sources must be a tuple, since its size is read unchecked, and out needs room for one entry per
// source. On false a Python error is set and out may be partly written.
bool current_extents(PyObject* sources, Extent* out) {
  if (view_probe == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "HostArray: no view probe registered (import zek_host first)");
    return false;
  }
  const Py_ssize_t k = PyTuple_GET_SIZE(sources);
  PyRef found = PyRef::steal(PyObject_CallOneArg(view_probe, sources));
  if (!found) return false;
  // For two tensors the probe must return exactly six values: items 0 to 2 describe the first and
  // 3 to 5 the second. A list is refused, because the tuple macros below read the storage
  // directly.
  if (!PyTuple_Check(found.get()) || PyTuple_GET_SIZE(found.get()) != 3 * k) {
    PyErr_SetString(PyExc_TypeError, "HostArray: the view probe must return three ints per tensor");
    return false;
  }
  for (Py_ssize_t j = 0; j < k; ++j) {
    PyObject* const* fields = &PyTuple_GET_ITEM(found.get(), 3 * j);
    const unsigned long long data = PyLong_AsUnsignedLongLong(fields[0]);
    const long long size = PyLong_AsLongLong(fields[1]);
    const long long available = PyLong_AsLongLong(fields[2]);
    // The conversions signal failure by returning -1, which can also be a real value, so only the
    // error indicator tells the two apart. It is checked before the entry is written.
    if (PyErr_Occurred()) return false;
    out[j] = {static_cast<std::uintptr_t>(data), size, available};
  }
  return true;
}

// Lanes matter too: a two-lane float64 has the same code and bits, but each of its elements is 16
// bytes wide.
bool holds_float64(const HostArrayObject& array) {
  const DLDataType t = array.managed->dl_tensor.dtype;
  return t.code == dlpack::kDLFloat && t.bits == 64 && t.lanes == 1;
}

}  // namespace zek
