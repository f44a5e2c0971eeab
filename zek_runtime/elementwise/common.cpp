#include "elementwise/common.hpp"

#include <array>

namespace zek::elementwise {

void require_cuda(Handle x) {
  if (!x.attr("is_cuda"_n).truthy()) raise(PyExc_RuntimeError, "%s", kCudaRequired);
}

Object collapse_if_zek(const Call& c, Handle x) {
  if (x.isinstance(c.global("ZEKResult"_n))) return x.method("collapse"_n);
  return borrow(x);
}

Object device_text(Handle x) { return x.attr("device"_n).str(); }

Object result_or_one_limb(const Call& c, bool return_zek, Object result, Handle x) {
  if (!return_zek) return result;
  Object limbs = make_list({result});
  Object zek_result = c.global("ZEKResult"_n);
  return zek_result({limbs, kw("device"_n, device_text(x))});
}

Object contiguous_float64(Handle x) {
  // A tensor with the negative bit (torch._neg_view, the imaginary part of
  // a conjugate) is its memory negated; kernels read memory, so the
  // negation is applied first.  resolve_neg() returns x itself otherwise.
  return x.method("double"_n).method("resolve_neg"_n).method("contiguous"_n);
}

Object flat_float64(Handle x) { return contiguous_float64(x).method("view"_n, {-1}); }

Object empty_float64(const Call& c, Handle n, Handle device) {
  Object torch = c.global("torch"_n);
  Object empty = torch.attr("empty"_n);
  return empty({n, kw("dtype"_n, torch.attr("float64"_n)), kw("device"_n, device)});
}

Object empty_float64(const Call& c, Py_ssize_t n, Handle device) { return empty_float64(c, to_object(n), device); }

KernelOutputs run_elementwise_kernel(const Call& c, Name kernel, const char* function,
                                     std::initializer_list<Handle> operands, std::initializer_list<Arg> scalars,
                                     int n_outputs) {
  constexpr std::size_t kMaxOperands = 2;
  std::array<Object, kMaxOperands> flat;
  std::size_t n_operands = 0;
  for (Handle operand : operands) flat[n_operands++] = flat_float64(operand);
  // numel()'s own int goes on to the allocations and the start.
  Object n_object = flat[0].method("numel"_n);
  Py_ssize_t n = as_ssize(n_object);
  if (n_operands > 1) {
    // The kernel pairs element i of x with element i of y for i < n: a shorter
    // y would be read past its end, and a longer one silently cut to x's size.
    // Equal counts in different shapes pair in row-major order.
    Py_ssize_t n_y = as_ssize(flat[1].method("numel"_n));
    if (n_y != n)
      raise(PyExc_ValueError,
            "%s(): y has %zd elements but x has %zd; both operands must hold the same number of elements", function,
            n_y, n);
  }
  Object device = operands.begin()->attr("device"_n);
  KernelOutputs out;
  out.value = empty_float64(c, n_object, device);  // value output first, then its error
  if (n_outputs > 1) out.error = empty_float64(c, n_object, device);

  std::array<KernelArg, kMaxOperands + 2 + 2 + 1> args;
  std::size_t k = 0;
  for (std::size_t i = 0; i < n_operands; ++i) args[k++] = KernelArg::view(flat[i]);
  for (const Arg& s : scalars) args[k++] = KernelArg::value(Handle(s.ptr()));
  args[k++] = KernelArg::view(out.value);
  if (n_outputs > 1) args[k++] = KernelArg::view(out.error);
  args[k++] = KernelArg::value(n_object);
  launch_kernel(c, kernel, std::span<const KernelArg>(args.data(), k), blocks_for(n));
  return out;
}

Object value_and_error_result(const Call& c, bool as_zek, const KernelOutputs& out, Handle shape, Handle x) {
  if (!as_zek) return (out.value + out.error).method("view"_n, {shape});
  Object value = out.value.method("view"_n, {shape});
  Object error = out.error.method("view"_n, {shape});
  Object limbs = make_list({value, error});
  Object text = device_text(x);
  Object zek_result = c.global("ZEKResult"_n);
  return zek_result({limbs, text});
}

}  // namespace zek::elementwise
