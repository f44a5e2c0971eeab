// Reductions and scans of a whole tensor, each one kernel on one block:
//
//   zek_var      zek_var_kernel(x, out_mean, out_var, n)  the n - 1 variance
//   zek_std      torch.sqrt(zek_var(x, unbiased=...))
//   zek_norm     zek_norm_kernel(x, out, n)               the L2 norm
//   zek_prod     zek_prod_kernel(x, out, out_err, n)      value + error
//   zek_cumsum   zek_cumsum_kernel(x, out, out_err, n)    running sums, two limbs
//   zek_logsumexp  zek_logsumexp_kernel(x, out, n)
//   _placeholder_rms_norm  zek_rms_norm_kernel(x, out, n, eps)
//
// x is the input as a flat contiguous float64 tensor (the caller's own memory
// when it already is one; the kernels only read it).  Scalar outputs are
// zero-filled one-element buffers, per-position outputs uninitialised n-element
// buffers that the kernel writes completely.  Every kernel starts even for
// n == 0: on one block that is a valid launch, and the kernel writes the empty
// result (NaN variance, zero norm, product 1, log-sum-exp -inf).
#include "reductions/reductions.hpp"

#include <limits>

#include "bind/kernel.hpp"
#include "reductions/common.hpp"

namespace zek {
namespace {

using namespace reductions;

// kernel(x_flat, out, n) on one block, out a zero-filled one-element
// buffer: the scalar it writes, as a 0-d tensor.
Object one_scalar_kernel(const Call& c, Name kernel, Handle x) {
  Object x_flat = flat_float64(x);
  Py_ssize_t n = element_count(x_flat);
  Object out = zeros_float64(c, 1, x.attr("device"_n));
  launch_kernel(c, kernel, {KernelArg::view(x_flat), KernelArg::view(out), KernelArg::value(n)}, 1);
  return out.attr("squeeze"_n)();
}

// kernel(x_flat, first, second, n) on one block, both outputs zero-filled
// one-element buffers (first allocated first).
struct TwoScalars {
  Object x_flat;
  Py_ssize_t n;
  Object first, second;
};
TwoScalars two_scalar_kernel(const Call& c, Name kernel, Handle x) {
  TwoScalars r;
  r.x_flat = flat_float64(x);
  r.n = element_count(r.x_flat);
  Object device = x.attr("device"_n);
  r.first = zeros_float64(c, 1, device);
  r.second = zeros_float64(c, 1, device);
  launch_kernel(c, kernel,
                {KernelArg::view(r.x_flat), KernelArg::view(r.first), KernelArg::view(r.second), KernelArg::value(r.n)},
                1);
  return r;
}

// The kernel's variance divides by n - 1.  The biased one divides by n:
//   n >= 2  the kernel's result times (n - 1) / n; the factor is below 1, so
//           the product cannot overflow where the result would not, and the
//           two roundings (factor, product) keep it within about an ulp;
//   n == 1  (x - x)^2: zero for a finite element, NaN for inf or NaN, as the
//           definition gives;
//   n == 0  the kernel's NaN: there is no mean to deviate from.
Object zek_var(const Call& c, Handle x, bool unbiased, bool /*return_zek*/) {
  require_cuda(x);
  TwoScalars r = two_scalar_kernel(c, "zek_var_kernel"_n, x);  // the mean, then the variance
  Object result = r.second.attr("squeeze"_n)();
  if (unbiased || r.n == 0) return result;
  if (r.n == 1) {
    Object deviation = r.x_flat - r.x_flat;
    return (deviation * deviation).attr("squeeze"_n)();
  }
  double factor = static_cast<double>(r.n - 1) / static_cast<double>(r.n);
  if (PyFloat_AsDouble(result.attr("item"_n)().ptr()) == std::numeric_limits<double>::infinity()) {
    // The n - 1 variance overflowed, but the biased one is smaller by the
    // factor and may not: ([1e154, -1e154] has 2e308 and 1e308).  The
    // variance of x / 2 is a quarter of it (halving is exact wherever
    // values this large are concerned), and times 4 is exact or overflows
    // only where the biased variance itself does.
    Object half = r.x_flat * to_object(0.5);
    TwoScalars quarter = two_scalar_kernel(c, "zek_var_kernel"_n, half);
    Object scaled = quarter.second.attr("squeeze"_n)() * to_object(factor);
    return scaled * to_object(4.0);
  }
  return result * to_object(factor);
}

Object zek_std(const Call& c, Handle x, bool unbiased, bool /*return_zek*/) {
  require_cuda(x);
  Object sqrt = c.global("torch"_n).attr("sqrt"_n);  // torch.sqrt(zek_var(...)): sqrt is read first
  Object variance = c.global("zek_var"_n)({x, kw("unbiased"_n, unbiased)});
  return sqrt({variance});
}

Object zek_norm(const Call& c, Handle x, Int p, bool /*return_zek*/) {
  require_p_is_2("zek_norm", p);
  require_cuda(x);
  return one_scalar_kernel(c, "zek_norm_kernel"_n, x);
}

Object zek_prod(const Call& c, Handle x, bool return_zek) {
  TwoScalars r = two_scalar_kernel(c, "zek_prod_kernel"_n, x);  // the value, then its error
  if (!return_zek) return (r.first + r.second).attr("squeeze"_n)();
  Object limbs = make_list({r.first.attr("squeeze"_n)(), r.second.attr("squeeze"_n)()});
  return limb_result(c, limbs, x);
}

// The plain result is the value output alone: the kernel keeps every pair
// normalised, so adding the error in float64 would change nothing.
Object zek_cumsum(const Call& c, Handle x, bool return_zek) {
  Object x_flat = flat_float64(x);
  Py_ssize_t n = element_count(x_flat);
  Object device = x.attr("device"_n);
  Object out = empty_float64(c, n, device);
  Object out_err = empty_float64(c, n, device);
  launch_kernel(c, "zek_cumsum_kernel"_n,
                {KernelArg::view(x_flat), KernelArg::view(out), KernelArg::view(out_err), KernelArg::value(n)}, 1);
  Object shape = x.attr("shape"_n);
  Object value = out.attr("view"_n)({shape});
  if (!return_zek) return value;
  Object limbs = make_list({value, out_err.attr("view"_n)({shape})});
  return limb_result(c, limbs, x);
}

Object zek_logsumexp(const Call& c, Handle x, bool /*return_zek*/) {
  return one_scalar_kernel(c, "zek_logsumexp_kernel"_n, x);
}

Object placeholder_rms_norm(const Call& c, Handle x, double eps) {
  Object x_f64 = flat_float64(x);
  Py_ssize_t n = element_count(x_f64);
  Object out = empty_float64(c, n, x.attr("device"_n));
  launch_kernel(c, "zek_rms_norm_kernel"_n,
                {KernelArg::view(x_f64), KernelArg::view(out), KernelArg::value(n), KernelArg::value(eps)}, 1);
  Object shape = x.attr("shape"_n);
  return out.attr("view"_n)({shape});
}

}  // namespace

extern const Signature zek_var_sig = define<zek_var>("zek_var", "ZEK exact variance using TwoSum/TwoProduct.",
                                                     arg<"x", "torch.Tensor">(), arg<"unbiased", "bool">(true),
                                                     arg<"return_zek", "bool">(false), returns("torch.Tensor"));

extern const Signature zek_std_sig = define<zek_std>("zek_std", "ZEK exact standard deviation using TwoSum/TwoProduct.",
                                                     arg<"x", "torch.Tensor">(), arg<"unbiased", "bool">(true),
                                                     arg<"return_zek", "bool">(false), returns("torch.Tensor"));

extern const Signature zek_norm_sig = define<zek_norm>("zek_norm", "ZEK exact L2 norm using TwoSum/TwoProduct.",
                                                       arg<"x", "torch.Tensor">(), arg<"p", "int">(2),
                                                       arg<"return_zek", "bool">(false), returns("torch.Tensor"));

extern const Signature zek_prod_sig = define<zek_prod>("zek_prod", "ZEK exact product using native CUDA kernel.",
                                                       arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false),
                                                       returns("torch.Tensor"));

extern const Signature zek_cumsum_sig =
    define<zek_cumsum>("zek_cumsum", "ZEK exact cumulative sum using native CUDA kernel.", arg<"x", "torch.Tensor">(),
                       arg<"return_zek", "bool">(false), returns("torch.Tensor"));

extern const Signature zek_logsumexp_sig =
    define<zek_logsumexp>("zek_logsumexp", "ZEK exact logsumexp using native CUDA kernel.", arg<"x", "torch.Tensor">(),
                          arg<"return_zek", "bool">(false), returns("torch.Tensor"));

extern const Signature placeholder_rms_norm_sig =
    define<placeholder_rms_norm>("_placeholder_rms_norm", "Placeholder - removed AI function.",
                                 arg<"x", "torch.Tensor">(), arg<"eps", "float">(1e-06), returns("torch.Tensor"));

}  // namespace zek
