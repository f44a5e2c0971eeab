/*
 * Defines a stateless Python type that hands out kernel objects by name. A lookup turns the Python
 * string into a view, searches the registry and wraps the definition found in a new kernel object.
 * Its two properties describe the host, one from uname and one from the dynamic linker, and the
 * repr reuses the first. The type is built at run time from the slot table when the module is
 * initialised, so add_loader_type must succeed before Python code can create a loader.
 */
#include "loader.hpp"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <string_view>

#include "kernel.hpp"
#include "py_ref.hpp"
#include "registry.hpp"

namespace zek {
namespace {

struct LoaderObject {
  PyObject_HEAD
};

PyObject* loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // kwargs is null when the call passes no keywords, so it is tested before its size is read.
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "NativeCubinLoader() takes no arguments");
    return nullptr;
  }
  return type->tp_alloc(type, 0);
}

void loader_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type. It is dropped last, because tp_free
  // is still read from the type.
  Py_DECREF(type);
}

// "host-cpu-<machine>": kernels run on this CPU, not on a GPU architecture.
PyObject* loader_arch(PyObject*, void*) {
  utsname names{};
  if (uname(&names) != 0) return PyUnicode_FromString("host-cpu");
  return PyUnicode_FromFormat("host-cpu-%s", names.machine);
}

// There is no GPU binary: the kernels live in this extension file, so that
// is the path reported.
PyObject* loader_cubin_path(PyObject*, void*) {
  // Only the address matters: it lies inside this shared object, so dladdr maps it back to the
  // file that was loaded.
  static const char marker = 0;
  Dl_info info{};
  if (dladdr(&marker, &info) == 0 || info.dli_fname == nullptr) {
    PyErr_SetString(PyExc_OSError, "NativeCubinLoader: cannot locate the loader extension file");
    return nullptr;
  }
  return PyUnicode_DecodeFSDefault(info.dli_fname);
}

PyObject* loader_get_kernel(PyObject*, PyObject* name) {
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "get_kernel() needs a kernel name (str), not %.200s", Py_TYPE(name)->tp_name);
    return nullptr;
  }
  Py_ssize_t length = 0;
  // The bytes belong to the string object and stay valid while name lives. The explicit length
  // keeps an embedded NUL part of the lookup.
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &length);
  if (utf8 == nullptr) return nullptr;
  const KernelDef* def = find_kernel(std::string_view(utf8, static_cast<std::size_t>(length)));
  if (def == nullptr) {
    PyRef message = PyRef::steal(PyUnicode_FromFormat("no kernel named %R", name));
    // If formatting failed, its own exception stays set instead of the KeyError.
    if (message) PyErr_SetObject(PyExc_KeyError, message.get());
    return nullptr;
  }
  return new_kernel(*def);
}

PyObject* loader_repr(PyObject* self) {
  PyRef arch = PyRef::steal(loader_arch(self, nullptr));
  if (!arch) return nullptr;
  return PyUnicode_FromFormat("<NativeCubinLoader arch=%R (host kernels, no GPU)>", arch.get());
}

PyMethodDef loader_methods[] = {
    {"get_kernel", loader_get_kernel, METH_O,
     "get_kernel(name)\n--\n\nThe kernel registered under name; KeyError if there is none."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef loader_getset[] = {
    {"arch", loader_arch, nullptr, "what the kernels run on: 'host-cpu-<machine>'", nullptr},
    {"cubin_path", loader_cubin_path, nullptr, "the file the kernels come from: this extension module", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot loader_slots[] = {
    {Py_tp_doc, const_cast<char*>("NativeCubinLoader()\n--\n\nHands out host kernels by name.")},
    {Py_tp_new, reinterpret_cast<void*>(loader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(loader_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(loader_repr)},
    {Py_tp_methods, loader_methods},
    {Py_tp_getset, loader_getset},
    {0, nullptr},
};

PyType_Spec loader_spec = {
    "zek_host._loader.NativeCubinLoader", sizeof(LoaderObject), 0, Py_TPFLAGS_DEFAULT, loader_slots,
};

}  // namespace

bool add_loader_type(PyObject* module) {
  PyRef type = PyRef::steal(PyType_FromSpec(&loader_spec));
  // PyModule_AddObjectRef takes its own reference, so the local one is still released on return.
  return type && PyModule_AddObjectRef(module, "NativeCubinLoader", type.get()) == 0;
}

}  // namespace zek
