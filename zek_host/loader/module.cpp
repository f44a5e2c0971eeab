// zek_host._loader: host kernels behind the interface of the GPU kernel
// loader, plus the HostArray views they run on.
#include <Python.h>

#include <cstdint>
#include <string_view>

#include "fixed_blocks.hpp"
#include "host_array.hpp"
#include "kernel.hpp"
#include "loader.hpp"
#include "parallel.hpp"
#include "py_ref.hpp"
#include "registry.hpp"

namespace zek {
namespace {

PyObject* py_set_num_threads(PyObject*, PyObject* count) {
  // Accepts ints and objects with __index__; a float such as 2.0 raises TypeError here.
  PyRef index = PyRef::steal(PyNumber_Index(count));
  if (!index) return nullptr;
  int overflow = 0;
  const long value = PyLong_AsLongAndOverflow(index.get(), &overflow);
  // -1 is both the error result and a possible input, so only a pending exception tells them
  // apart. A plain -1 goes on to the range check.
  if (value == -1 && PyErr_Occurred()) return nullptr;
  // A huge value such as 2**100 sets overflow without raising, so it gets the same ValueError as 0
  // or 1025. This is the only range check on the path, since set_num_threads stores whatever it is
  // given.
  if (overflow != 0 || value < 1 || value > kMaxThreads) {
    PyErr_Format(PyExc_ValueError, "set_num_threads() needs a count in [1, %d], got %R", kMaxThreads, index.get());
    return nullptr;
  }
  set_num_threads(static_cast<int>(value));
  Py_RETURN_NONE;
}

PyObject* py_get_num_threads(PyObject*, PyObject*) { return PyLong_FromLong(num_threads()); }

PyObject* py_kernel_names(PyObject*, PyObject*) {
  const std::span<const KernelDef> kernels = all_kernels();
  PyRef names = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(kernels.size())));
  if (!names) return nullptr;
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    PyObject* name = PyUnicode_FromString(kernels[i].name);
    // The early return drops a partly filled tuple, which is fine because tuple deallocation skips
    // slots that are still null.
    if (name == nullptr) return nullptr;
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);  // steals name
  }
  return names.release();
}

PyObject* py_set_view_probe(PyObject*, PyObject* probe) {
  if (!set_view_probe(probe)) return nullptr;
  Py_RETURN_NONE;
}

// A diagnostic for the fixed-block helper: the plain float64 sum of a
// buffer of doubles, summed in order within each block and the block sums
// added in block order.  Plain addition is not associative, so equal bits
// at every thread count show that the blocks, not the threads, fix the
// order of the additions.
PyObject* py_plain_block_sum(PyObject*, PyObject* object) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return nullptr;
  // Decided while the view is held, since the format string may not outlive the release. Only the
  // exact native code "d" passes, so a prefixed "<d" is refused.
  const bool doubles = view.format != nullptr && std::string_view(view.format) == "d" && view.itemsize == 8;
  double sum = 0.0;
  if (doubles) {
    const double* x = static_cast<const double*>(view.buf);
    // len counts bytes, so a 24-byte buffer gives n = 3.
    const std::int64_t n = view.len / 8;
    // The summing touches only raw doubles and no Python objects, so it can run without the GIL.
    // The held view keeps the memory exported meanwhile. The macro opens a scope, which is why sum
    // is declared before it.
    Py_BEGIN_ALLOW_THREADS
    sum = reduce_blocks<double>(
        n,
        [x](std::int64_t begin, std::int64_t end) noexcept {
          double s = 0.0;
          for (std::int64_t i = begin; i < end; ++i) s += x[i];
          return s;
        },
        [](double& acc, const double& next) noexcept { acc += next; });
    Py_END_ALLOW_THREADS
  }
  // Runs with the GIL held again and on both paths, so a buffer of the wrong type is released
  // before the error is raised.
  PyBuffer_Release(&view);
  if (!doubles) {
    PyErr_SetString(PyExc_TypeError, "_plain_block_sum() needs a contiguous buffer of doubles (format 'd')");
    return nullptr;
  }
  return PyFloat_FromDouble(sum);
}

PyMethodDef module_methods[] = {
    {"set_num_threads", py_set_num_threads, METH_O,
     "set_num_threads(k)\n--\n\nUse up to k threads per kernel (1 <= k <= 1024). Results do not depend on k."},
    {"get_num_threads", py_get_num_threads, METH_NOARGS,
     "get_num_threads()\n--\n\nThreads a kernel may use; starts at the hardware thread count."},
    {"kernel_names", py_kernel_names, METH_NOARGS,
     "kernel_names()\n--\n\nNames get_kernel() accepts, in registry order."},
    {"_set_view_probe", py_set_view_probe, METH_O,
     "_set_view_probe(probe)\n--\n\nprobe(tensors) returns (data_ptr, numel, available_bytes) of each tensor, "
     "flat;\nkernel starts call it to re-read the tensors behind HostArray(..., source=...) views."},
    {"_plain_block_sum", py_plain_block_sum, METH_O,
     "_plain_block_sum(buffer)\n--\n\nDiagnostic: the plain float64 sum of a buffer of doubles in fixed blocks "
     "(block sums added in block order)."},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 says the module keeps its state in globals, as with the process-wide thread count,
// and so does not support sub-interpreters.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zek_host._loader",
    "Host (CPU) kernels behind the GPU kernel loader's interface.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zek

// The import system looks this symbol up by name: PyInit_ followed by the module's last component,
// _loader, hence the double underscore. The types are added in turn and the first failure stops
// the chain; the module reference is then dropped and null reports the failed import. On success
// release() passes the reference to the interpreter.
PyMODINIT_FUNC PyInit__loader() {
  zek::PyRef module = zek::PyRef::steal(PyModule_Create(&zek::module_def));
  if (!module || !zek::add_host_array_type(module.get()) || !zek::add_kernel_type(module.get()) ||
      !zek::add_loader_type(module.get())) {
    return nullptr;
  }
  return module.release();
}
