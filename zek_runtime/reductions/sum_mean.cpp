// zek_sum, zek_mean and zek_mse_loss.
//
// zek_sum has three roads:
//   exact=True (default)  zek_sum_seq_kernel on grid (1,1,1), block (1,1,1):
//                         the exact sum rounded greedily into four limbs
//                         [RN(S), RN(S - hi), ...] in a zero-filled buffer;
//   exact=False           zek_sum_kernel over ceil(n / 256) blocks: the value
//                         RN(S) and its error RN(S - RN(S)) in two zero-filled
//                         one-element buffers;
//   dim given             the tensor library's float64 sum along dim, no kernel.
// For n == 0 the parallel road starts nothing: ceil(0 / 256) is a grid of
// zero blocks, which a GPU refuses, and its zero-filled buffers already hold
// the empty sum.  The sequential road's one-thread grid is valid for any n.
#include "reductions/reductions.hpp"

#include "bind/kernel.hpp"
#include "core/core.hpp"
#include "reductions/common.hpp"

namespace zek {
namespace {

using namespace reductions;

Object zek_sum(const Call& c, Handle x, Optional<Int> dim, bool keepdim, bool return_zek, bool exact) {
  require_cuda(x);
  if (dim.has_value()) {
    Object x_f64 = x.attr("double"_n)();
    return x_f64.attr("sum"_n)({kw("dim"_n, *dim), kw("keepdim"_n, keepdim)});
  }

  Object x_flat = flat_float64(x);
  Py_ssize_t n = element_count(x_flat);
  Object device = x.attr("device"_n);
  if (exact) {
    Object out = zeros_float64(c, 4, device);
    start_function(c, "zek_sum_seq_kernel"_n, {1, 1, 1}, {1, 1, 1},
                   {KernelArg::view(x_flat), KernelArg::view(out), KernelArg::value(n)});
    Object limbs = make_list({subscript(out, to_object(0)), subscript(out, to_object(1)), subscript(out, to_object(2)),
                              subscript(out, to_object(3))});
    Object result = limb_result(c, limbs, x);
    if (return_zek) return result;
    return result.attr("collapse"_n)();
  }

  Object out = zeros_float64(c, 1, device);
  Object out_err = zeros_float64(c, 1, device);
  if (n > 0)
    launch_kernel(c, "zek_sum_kernel"_n,
                  {KernelArg::view(x_flat), KernelArg::view(out), KernelArg::view(out_err), KernelArg::value(n)},
                  blocks_for(n));
  if (return_zek) {
    Object limbs = make_list({out.attr("squeeze"_n)(), out_err.attr("squeeze"_n)()});
    return limb_result(c, limbs, x);
  }
  return (out + out_err).attr("squeeze"_n)();
}

Object zek_mean(const Call& c, Handle x, Optional<Int> dim, bool keepdim, bool return_zek) {
  require_cuda(x);
  if (dim.has_value()) {
    Object n = subscript(x.attr("shape"_n), *dim);  // read before any sum starts
    Object total = c.global("zek_sum"_n)({x, kw("dim"_n, *dim), kw("keepdim"_n, keepdim)});
    return total / n;
  }

  Object n = x.attr("numel"_n)();
  Object sum_result = c.global("zek_sum"_n)({x, kw("return_zek"_n, true)});
  if (!return_zek) return sum_result.attr("collapse"_n)() / n;
  // Each limb divided on its own: four rounded quotients, no longer an exact
  // split of the mean.  ZEKResult is read before the divisions, as in
  // ZEKResult([limb / n for limb in sum_result.limbs], str(x.device)).
  Object zek_result = c.global("ZEKResult"_n);
  Object limbs = check(PyList_New(0));
  for_each_item(sum_result.attr("limbs"_n), [&](Handle limb) { list_append(limbs, limb / n); });
  Object device = device_text(x);
  return zek_result({limbs, device});
}

constexpr const char* kReductions[] = {"mean", "sum", "none"};

// The loss of pred against target: the squared differences, their mean, or
// their sum.  The reduction is checked first, so a misspelt one costs no work.
Object zek_mse_loss(const Call& c, Handle pred, Handle target, Str reduction, bool /*return_zek*/) {
  std::size_t chosen = std::size(kReductions);
  for (std::size_t i = 0; i < std::size(kReductions); ++i)
    if (compare(reduction, to_object(kReductions[i]), Py_EQ).truthy()) chosen = i;
  if (chosen == std::size(kReductions))
    raise(PyExc_ValueError, "zek_mse_loss(): reduction must be 'mean', 'sum' or 'none', got %R", reduction.ptr());

  Object diff = c.global("zek_sub"_n)({pred, target});
  Object zek_mul = c.global("zek_mul"_n);
  Object sq = zek_mul({diff.attr("double"_n)(), diff.attr("double"_n)()});  // in pred's shape
  switch (chosen) {
    case 0: return c.global("zek_mean"_n)({sq});
    case 1: return c.global("zek_sum"_n)({sq});
    default: return sq;
  }
}

}  // namespace

extern const Signature zek_sum_sig =
    define<zek_sum>("zek_sum",
                    "ZEK exact sum using TwoSum cascade (4-limb accumulator).\n"
                    "\n"
                    "Uses a native CUDA kernel with the TwoSum error-free transformation:\n"
                    "TRUE ZERO ACCUMULATED ERROR.\n"
                    "\n"
                    "Args:\n"
                    "    x: input tensor (on a CUDA device)\n"
                    "    dim: reduce along this dimension with torch's float64 sum (no kernel)\n"
                    "    keepdim: keep the reduced dimension (with dim)\n"
                    "    return_zek: return the ZEKResult of the limbs instead of one tensor\n"
                    "    exact: True selects the sequential kernel (four limbs, the exact sum);\n"
                    "           False the parallel kernel, faster but ~1e-14 error from atomicAdd\n"
                    "           (value and error, two limbs)",
                    arg<"x", "torch.Tensor">(), arg<"dim", "Optional[int]">(none), arg<"keepdim", "bool">(false),
                    arg<"return_zek", "bool">(false), arg<"exact", "bool">(true), returns("torch.Tensor"));

extern const Signature zek_mean_sig = define<zek_mean>(
    "zek_mean", "ZEK exact mean using TwoSum cascade.", arg<"x", "torch.Tensor">(), arg<"dim", "Optional[int]">(none),
    arg<"keepdim", "bool">(false), arg<"return_zek", "bool">(false), returns("torch.Tensor"));

extern const Signature zek_mse_loss_sig =
    define<zek_mse_loss>("zek_mse_loss",
                         "ZEK MSE loss using ZEK sub and mul.\n"
                         "\n"
                         "reduction: 'mean' (default) the mean of the squared differences, 'sum' their sum,\n"
                         "'none' the squared differences themselves, in pred's shape.",
                         arg<"pred", "torch.Tensor">(), arg<"target", "torch.Tensor">(),
                         arg<"reduction", "str">("mean"), arg<"return_zek", "bool">(false), returns("torch.Tensor"));

}  // namespace zek
