#include "bind/kernel.hpp"

#include <memory>

namespace zek {
namespace {

Object fetch(const Call& c, Name kernel) {
  Object loader = c.global("_NATIVE_LOADER"_n);
  return loader.method("get_kernel"_n, {kernel});
}

// The argument of a start: a tensor's cp.from_dlpack view (cp looked up for
// each view, as `cp.from_dlpack(t)` written per argument would), or the value.
Object kernel_value(const Call& c, const KernelArg& a) {
  if (!a.is_view) return a.object;
  Object from_dlpack = c.global("cp"_n).attr("from_dlpack"_n);
  return from_dlpack({a.object});
}

Object dim3(Dim3 d) {
  return make_tuple({static_cast<long long>(d[0]), static_cast<long long>(d[1]), static_cast<long long>(d[2])});
}

void wait_for_default_stream(const Call& c) {
  c.global("cp"_n).attr("cuda"_n).attr("Stream"_n).attr("null"_n).method("synchronize"_n);
}

}  // namespace

void launch_kernel(const Call& c, Name kernel, std::span<const KernelArg> args, Py_ssize_t blocks) {
  Object k = fetch(c, kernel);
  Object launch = k.attr("launch"_n);
  // kernel.launch(view, ..., n, grid=(blocks, 1, 1)) in one vectorcall: the
  // views go straight into the argument array, no tuple or dict is built.
  constexpr std::size_t kInline = 11;
  Object inline_values[kInline];
  std::unique_ptr<Object[]> heap;
  Object* values = inline_values;
  if (args.size() > kInline) {
    heap.reset(new Object[args.size()]);
    values = heap.get();
  }
  for (std::size_t i = 0; i < args.size(); ++i) values[i] = kernel_value(c, args[i]);
  Object grid = dim3({blocks, 1, 1});
  call_vector(launch, std::span<const Object>(values, args.size()), {kw("grid"_n, grid)});
  wait_for_default_stream(c);
}

void start_function(const Call& c, Name kernel, Dim3 grid, Dim3 block, std::initializer_list<KernelArg> args) {
  Object k = fetch(c, kernel);
  Object function = k.attr("function"_n);
  Object arguments = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (const KernelArg& a : args) PyTuple_SET_ITEM(arguments.ptr(), i++, kernel_value(c, a).release());
  Object grid_tuple = dim3(grid);
  Object block_tuple = dim3(block);
  function({grid_tuple, block_tuple, arguments});
  wait_for_default_stream(c);
}

}  // namespace zek
