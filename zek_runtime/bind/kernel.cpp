#include "bind/kernel.hpp"

namespace zek {
namespace {

Object fetch(const Call& c, Name kernel) { return c.global("_NATIVE_LOADER"_n).attr("get_kernel"_n)(kernel); }

Object argument_tuple(const Call& c, std::initializer_list<KernelArg> args) {
  Object tuple = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (const KernelArg& a : args) {
    Object item = a.is_view ? c.global("cp"_n).attr("from_dlpack"_n)(a.object) : a.object;
    PyTuple_SET_ITEM(tuple.ptr(), i++, item.release());
  }
  return tuple;
}

Object dim3(Dim3 d) {
  return make_tuple(static_cast<long long>(d[0]), static_cast<long long>(d[1]), static_cast<long long>(d[2]));
}

void wait_for_default_stream(const Call& c) {
  c.global("cp"_n).attr("cuda"_n).attr("Stream"_n).attr("null"_n).attr("synchronize"_n)();
}

}  // namespace

void launch_kernel(const Call& c, Name kernel, std::initializer_list<KernelArg> args, Py_ssize_t blocks) {
  Object k = fetch(c, kernel);
  Object launch = k.attr("launch"_n);
  Object positional = argument_tuple(c, args);
  Object keywords = check(PyDict_New());
  check_status(PyDict_SetItem(keywords.ptr(), *"grid"_n, dim3({blocks, 1, 1}).ptr()));
  check(PyObject_Call(launch.ptr(), positional.ptr(), keywords.ptr()));
  wait_for_default_stream(c);
}

void start_function(const Call& c, Name kernel, Dim3 grid, Dim3 block, std::initializer_list<KernelArg> args) {
  Object k = fetch(c, kernel);
  Object function = k.attr("function"_n);
  Object arguments = argument_tuple(c, args);
  function(dim3(grid), dim3(block), arguments);
  wait_for_default_stream(c);
}

}  // namespace zek
