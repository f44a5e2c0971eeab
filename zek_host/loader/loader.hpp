// NativeCubinLoader: the object zek_runtime asks for kernels by name.  On a
// GPU it loads a cubin; here the "binary" is this extension's kernel table.
#pragma once

#include <Python.h>

namespace zek {

bool add_loader_type(PyObject* module);

}  // namespace zek
