#include "kernel.hpp"

#include "arg_check.hpp"
#include "fp_mode.hpp"
#include "py_ref.hpp"

namespace zek {
namespace {

struct KernelObject {
  PyObject_HEAD
  const KernelDef* def;
};

// Borrowed: the module owns the type and is never unloaded.
PyTypeObject* kernel_type = nullptr;

const KernelDef& def_of(PyObject* self) { return *reinterpret_cast<KernelObject*>(self)->def; }

// The one path every start takes: check everything, then run without the GIL.
// The argument objects stay referenced by the caller for the whole call, and
// each HostArray keeps its memory alive, so the pointers stay valid while the
// kernel runs unlocked.
PyObject* start(const KernelDef& def, Dim3 grid, Dim3 block, PyObject* const* args, Py_ssize_t nargs) {
  ArgValues values;
  bool runs = false;
  if (!check_args(def, args, nargs, values) || !check_coverage(def, values, grid, block, runs)) return nullptr;
  if (runs) {
    Py_BEGIN_ALLOW_THREADS
    {
      const SubnormalsKept subnormals;  // on this thread; each pool worker sets its own
      def.run(values);
    }
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyObject* kernel_launch(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const KernelDef& def = def_of(self);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  PyObject* grid_object = nullptr;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (PyUnicode_CompareWithASCIIString(key, "grid") != 0) {
      PyErr_Format(PyExc_TypeError, "%s.launch() got an unexpected keyword argument %R; grid is the only one", def.name,
                   key);
      return nullptr;
    }
    grid_object = args[nargs + k];
  }
  if (grid_object == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s.launch() needs grid=(gx, gy, gz)", def.name);
    return nullptr;
  }
  Dim3 grid{};
  if (!parse_dim3(grid_object, "grid", grid)) return nullptr;
  return start(def, grid, kLaunchBlock, args, nargs);
}

PyObject* kernel_function(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  const KernelDef& def = def_of(self);
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "%s.function() takes (grid, block, args), got %zd arguments", def.name, nargs);
    return nullptr;
  }
  // A tuple, not any sequence: a list could be emptied by another thread
  // while the kernel runs without the GIL, freeing the arrays under it.
  PyObject* kernel_args = args[2];
  if (!PyTuple_Check(kernel_args)) {
    PyErr_Format(PyExc_TypeError, "%s.function() args must be a tuple, not %.200s", def.name,
                 Py_TYPE(kernel_args)->tp_name);
    return nullptr;
  }
  Dim3 grid{}, block{};
  if (!parse_dim3(args[0], "grid", grid) || !parse_dim3(args[1], "block", block)) return nullptr;
  return start(def, grid, block, &PyTuple_GET_ITEM(kernel_args, 0), PyTuple_GET_SIZE(kernel_args));
}

PyObject* kernel_name(PyObject* self, void*) { return PyUnicode_FromString(def_of(self).name); }

PyObject* kernel_repr(PyObject* self) {
  const KernelDef& def = def_of(self);
  PyRef names = PyRef::steal(PyList_New(0));
  if (!names) return nullptr;
  for (const ArgSpec& spec : def.layout->args) {
    PyRef name = PyRef::steal(PyUnicode_FromString(spec.name));
    if (!name || PyList_Append(names.get(), name.get()) != 0) return nullptr;
  }
  PyRef separator = PyRef::steal(PyUnicode_FromString(", "));
  if (!separator) return nullptr;
  PyRef signature = PyRef::steal(PyUnicode_Join(separator.get(), names.get()));
  if (!signature) return nullptr;
  return PyUnicode_FromFormat("<host kernel %s(%U)>", def.name, signature.get());
}

void kernel_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kernel_methods[] = {
    {"launch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kernel_launch)),
     METH_FASTCALL | METH_KEYWORDS,
     "launch(*args, grid=(gx, gy, gz))\n--\n\nRun the kernel with blocks of (256, 1, 1) threads; returns None."},
    {"function", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kernel_function)), METH_FASTCALL,
     "function(grid, block, args)\n--\n\nRun the kernel with an explicit block; args is a tuple. Returns None."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kernel_getset[] = {
    {"name", kernel_name, nullptr, "the kernel's registered name", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kernel_slots[] = {
    {Py_tp_doc, const_cast<char*>("A host kernel, obtained from NativeCubinLoader.get_kernel(name).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(kernel_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(kernel_repr)},
    {Py_tp_methods, kernel_methods},
    {Py_tp_getset, kernel_getset},
    {0, nullptr},
};

PyType_Spec kernel_spec = {
    "zek_host._loader.Kernel",
    sizeof(KernelObject),
    0,
    // Made only by get_kernel(), which ties each object to a registry row.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kernel_slots,
};

}  // namespace

bool add_kernel_type(PyObject* module) {
  PyRef type = PyRef::steal(PyType_FromSpec(&kernel_spec));
  if (!type || PyModule_AddObjectRef(module, "Kernel", type.get()) != 0) return false;
  kernel_type = reinterpret_cast<PyTypeObject*>(type.get());
  return true;
}

PyObject* new_kernel(const KernelDef& def) {
  PyObject* self = kernel_type->tp_alloc(kernel_type, 0);
  if (self != nullptr) reinterpret_cast<KernelObject*>(self)->def = &def;
  return self;
}

}  // namespace zek
