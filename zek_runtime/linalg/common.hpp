// Steps that several linear-algebra operations share, each written once.
//
// Everything module-level (torch, ZEKResult, the loader, the other module
// functions) is read through the Call at the moment of use.
#pragma once

#include <array>

#include "bind/function.hpp"
#include "elementwise/common.hpp"

namespace zek::linalg {

using elementwise::contiguous_float64;
using elementwise::device_text;
using elementwise::flat_float64;
using elementwise::require_cuda;

// An `assert` statement runs only while the interpreter has assertions
// enabled (builtins.__debug__ is false under `python -O`).
bool assertions_enabled(const Call& c);

// A failed `assert cond` with no message (call it only while assertions_enabled).
[[noreturn]] void assertion_failed();

// `n1, ..., nN = shape`: exactly N entries, each read as a size, with the
// messages of a fixed unpacking when the count differs.
template <std::size_t N>
std::array<Py_ssize_t, N> unpack_shape(Handle shape);

// obj[i] for a tensor (or any subscriptable object).
Object subscript(Handle obj, Py_ssize_t i);

// t.ndim, as a size.
Py_ssize_t ndim(Handle t);

// shape[:-drop]: the shape without its last `drop` sizes (a torch.Size).
Object leading_sizes(Handle shape, Py_ssize_t drop);

// torch.zeros(shape, dtype=torch.float64, device=device); `shape` is a size
// or a tuple of sizes.
Object zeros_float64(const Call& c, Handle shape, Handle device);

// A tuple of Python ints from sizes.
template <class... S>
Object sizes(S... s) {
  return make_tuple({static_cast<long long>(s)...});
}

}  // namespace zek::linalg
