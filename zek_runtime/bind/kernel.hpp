// Starting a kernel through the loader.
//
// Every kernel-backed operation goes through here, in this order: fetch the
// kernel by name from the module global _NATIVE_LOADER (on every call, never
// cached), make the cp.from_dlpack views of the tensor arguments in argument
// order, start the kernel in its `launch` or `function` form, then wait for the
// default stream (cp.cuda.Stream.null.synchronize()) so that no output is read
// before the kernel has finished.  What the start returns is dropped; every
// exception of the loader, the views or the wait propagates unchanged.
#pragma once

#include <array>
#include <initializer_list>
#include <span>

#include "bind/function.hpp"

namespace zek {

// Threads per block that elementwise and parallel kernels are sized for.
inline constexpr Py_ssize_t kBlock = 256;

// ceil(n / kBlock): the first grid dimension for n elements (0 when n is 0).
constexpr Py_ssize_t blocks_for(Py_ssize_t n) { return (n + kBlock - 1) / kBlock; }

// One kernel argument: a tensor handed over as its cp.from_dlpack view, or a
// value passed as it is (an element count, a scalar parameter).
struct KernelArg {
  bool is_view;
  Object object;
  static KernelArg view(Handle tensor) { return {true, borrow(tensor)}; }
  template <class T>
  static KernelArg value(T&& v) {
    return {false, to_object(std::forward<T>(v))};
  }
};

using Dim3 = std::array<Py_ssize_t, 3>;

// kernel.launch(*args, grid=(blocks, 1, 1)), then the wait.
void launch_kernel(const Call& c, Name kernel, std::span<const KernelArg> args, Py_ssize_t blocks);
inline void launch_kernel(const Call& c, Name kernel, std::initializer_list<KernelArg> args, Py_ssize_t blocks) {
  launch_kernel(c, kernel, std::span<const KernelArg>(args.begin(), args.size()), blocks);
}

// kernel.function(grid, block, (args...)), then the wait.
void start_function(const Call& c, Name kernel, Dim3 grid, Dim3 block, std::initializer_list<KernelArg> args);

}  // namespace zek
