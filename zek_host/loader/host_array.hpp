// HostArray: a zero-copy, writable view of host memory received through a
// DLPack capsule.  It owns the DLManagedTensor, so the producer's storage
// (e.g. a torch tensor's) lives as long as the view does.
//
// Keeping the storage object alive does not keep its memory: a tensor can
// be resized or given other storage after it was exported, and the memory
// the capsule described is then freed.  A view made with `source=tensor`
// therefore remembers the tensor, and every kernel start re-reads it
// (current_extents) and refuses a view whose tensor moved.
#pragma once

#include <Python.h>

#include <cstdint>

#include "dlpack.hpp"

namespace zek {

struct HostArrayObject {
  PyObject_HEAD
  dlpack::DLManagedTensor* managed;  // owned: its deleter runs when the view dies
  char* data;                        // dl_tensor.data + byte_offset
  std::int64_t size;                 // number of elements
  bool c_contiguous;
  PyObject* source;  // owned, or null: the tensor whose memory this is
};

// What a source tensor holds now, as the registered probe reads it.
struct Extent {
  std::uintptr_t data;           // address of the first element
  std::int64_t size;             // number of elements
  std::int64_t available_bytes;  // storage bytes from `data` to the storage's end
};

// Registers probe(tensors) -> flat tuple of (data_ptr, numel,
// available_bytes) per tensor; zek_host._cupy does it at import.
bool set_view_probe(PyObject* probe);

// Fills out[0..k) with the current extents of the k tensors in `sources`
// (a tuple); false with a Python error set if the probe fails.
bool current_extents(PyObject* sources, Extent* out);

// Adds the HostArray type to `module`; false with a Python error set on failure.
bool add_host_array_type(PyObject* module);

// Null unless `object` is a HostArray.
const HostArrayObject* as_host_array(PyObject* object);

// New reference to the element type's name, e.g. "float64".
PyObject* dtype_name(const HostArrayObject& array);

// True for real, 64-bit, single-lane elements: the only type kernels take.
bool holds_float64(const HostArrayObject& array);

}  // namespace zek
