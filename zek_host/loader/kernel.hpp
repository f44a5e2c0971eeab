// The kernel object get_kernel() returns: a registry row made callable the
// two ways the GPU loader's kernels are, launch(*args, grid=...) and
// function(grid, block, args).
#pragma once

#include <Python.h>

#include "kernel_layout.hpp"

namespace zek {

bool add_kernel_type(PyObject* module);

// New reference to a kernel object for `def`, which must outlive it (registry
// rows are static).
PyObject* new_kernel(const KernelDef& def);

}  // namespace zek
