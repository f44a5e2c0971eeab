// HostArray: a zero-copy, writable view of host memory received through a
// DLPack capsule.  It owns the DLManagedTensor, so the producer's storage
// (e.g. a torch tensor's) lives as long as the view does.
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
};

// Adds the HostArray type to `module`; false with a Python error set on failure.
bool add_host_array_type(PyObject* module);

// Null unless `object` is a HostArray.
const HostArrayObject* as_host_array(PyObject* object);

// New reference to the element type's name, e.g. "float64".
PyObject* dtype_name(const HostArrayObject& array);

// True for real, 64-bit, single-lane elements: the only type kernels take.
bool holds_float64(const HostArrayObject& array);

}  // namespace zek
