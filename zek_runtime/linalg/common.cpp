/*
 * Carries out Python-level steps such as unpacking, indexing and slicing through the C API,
 * holding each new reference in an Object and leaving by exception on failure, so callers use
 * results without checking them.
 */
#include "linalg/common.hpp"

namespace zek::linalg {

bool assertions_enabled(const Call& c) { return c.global("__debug__"_n).truthy(); }

void assertion_failed() {
  PyErr_SetNone(PyExc_AssertionError);
  throw_error();
}

template <std::size_t N>
std::array<Py_ssize_t, N> unpack_shape(Handle shape) {
  // The tuple accepts any iterable, fixes the count before an entry is converted, and keeps alive
  // the borrowed items read below.
  Object items = check(PySequence_Tuple(shape.ptr()));
  Py_ssize_t found = PyTuple_GET_SIZE(items.ptr());
  constexpr auto expected = static_cast<Py_ssize_t>(N);
  if (found > expected) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
  // The precision in %.1s prints at most one character: "0 values", but "1 value".
  if (found < expected) raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
  std::array<Py_ssize_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = as_ssize(PyTuple_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)));
  return out;
}

// The template body is visible only here, so another N needs its own instantiation or fails to
// link.
template std::array<Py_ssize_t, 2> unpack_shape<2>(Handle);
template std::array<Py_ssize_t, 3> unpack_shape<3>(Handle);
template std::array<Py_ssize_t, 4> unpack_shape<4>(Handle);

Object subscript(Handle obj, Py_ssize_t i) {
  Object index = check(PyLong_FromSsize_t(i));
  return check(PyObject_GetItem(obj.ptr(), index.ptr()));
}

Py_ssize_t ndim(Handle t) { return as_ssize(t.attr("ndim"_n)); }

Object leading_sizes(Handle shape, Py_ssize_t drop) {
  // drop must be positive: 2 turns (5, 3, 4, 4) into (5, 3), but 0 gives shape[:0], which is
  // empty.
  Object stop = to_object(static_cast<long long>(-drop));
  Object slice = check(PySlice_New(nullptr, stop.ptr(), nullptr));
  return check(PyObject_GetItem(shape.ptr(), slice.ptr()));
}

Object zeros_float64(const Call& c, Handle shape, Handle device) {
  Object torch = c.global("torch"_n);
  Object float64 = torch.attr("float64"_n);
  return torch.attr("zeros"_n)({shape, kw("dtype"_n, float64), kw("device"_n, device)});
}

}  // namespace zek::linalg
