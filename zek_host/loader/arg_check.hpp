// Checks a kernel start against the kernel's layout.  Everything here runs
// with the GIL held and before any array memory is touched; each failure
// leaves a Python exception set and returns false.
#pragma once

#include <Python.h>

#include "kernel_layout.hpp"

namespace zek {

// A grid or block: a tuple of three non-negative ints.  `what` names it in
// errors ("grid", "block").
bool parse_dim3(PyObject* object, const char* what, Dim3& out);

// Count, types, dtypes, contiguity and values of the arguments, then array
// lengths against each layout minimum, then output overlap.
bool check_args(const KernelDef& def, PyObject* const* args, Py_ssize_t nargs, ArgValues& values);

// Whether grid x block reaches the kernel's work.  `runs` comes back false
// when the launch has no thread and nothing to do: the start is then a no-op.
bool check_coverage(const KernelDef& def, const ArgValues& values, Dim3 grid, Dim3 block, bool& runs);

}  // namespace zek
