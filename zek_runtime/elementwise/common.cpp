#include "elementwise/common.hpp"

#include "bind/kernel.hpp"

namespace zek::elementwise {

void require_cuda(Handle x) {
  if (!x.attr("is_cuda"_n).truthy()) raise(PyExc_RuntimeError, "%s", kCudaRequired);
}

Object collapse_if_zek(const Call& c, Handle x) {
  if (x.isinstance(c.global("ZEKResult"_n))) return x.attr("collapse"_n)();
  return borrow(x);
}

Object device_text(Handle x) { return x.attr("device"_n).str(); }

Object one_limb_result(const Call& c, Handle value, Handle x) {
  Object limbs = make_list(value);
  return c.global("ZEKResult"_n)(limbs, kw("device"_n, device_text(x)));
}

Object flat_float64(Handle x) {
  // A tensor with the negative bit (torch._neg_view, the imaginary part of
  // a conjugate) is its memory negated; kernels read memory, so the
  // negation is applied first.  resolve_neg() returns x itself otherwise.
  return x.attr("double"_n)().attr("resolve_neg"_n)().attr("contiguous"_n)().attr("view"_n)(-1);
}

Object empty_float64(const Call& c, Py_ssize_t n, Handle device) {
  Object torch = c.global("torch"_n);
  return torch.attr("empty"_n)(n, kw("dtype"_n, torch.attr("float64"_n)), kw("device"_n, device));
}

ValueAndError run_value_and_error_kernel(const Call& c, Name kernel, const char* function, Handle x_tensor,
                                         Handle y_tensor) {
  Object x_flat = flat_float64(x_tensor);
  Object y_flat = flat_float64(y_tensor);
  Py_ssize_t n = as_ssize(x_flat.attr("numel"_n)());
  // The kernel pairs element i of x with element i of y for i < n: a shorter
  // y would be read past its end, and a longer one silently cut to x's size.
  // Equal counts in different shapes pair in row-major order.
  Py_ssize_t n_y = as_ssize(y_flat.attr("numel"_n)());
  if (n_y != n)
    raise(PyExc_ValueError,
          "%s(): y has %zd elements but x has %zd; both operands must hold the same number of elements", function, n_y,
          n);
  Object device = x_tensor.attr("device"_n);
  Object value = empty_float64(c, n, device);  // value output first, then its error
  Object error = empty_float64(c, n, device);
  launch_kernel(c, kernel,
                {KernelArg::view(x_flat), KernelArg::view(y_flat), KernelArg::view(value), KernelArg::view(error),
                 KernelArg::value(n)},
                blocks_for(n));
  return {std::move(value), std::move(error)};
}

}  // namespace zek::elementwise
