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
// Both kernel roads leave their buffers as they found them for n == 0, and
// zeros are the empty sum, so the parallel road starts nothing then: a grid of
// zero blocks is not a valid launch on a GPU.
#include "reductions/reductions.hpp"

#include "bind/kernel.hpp"
#include "core/core.hpp"
#include "reductions/common.hpp"

namespace zek {
namespace {

using namespace reductions;

Object sum(const Call& c, Handle x, Handle dim, bool keepdim, bool return_zek, bool exact) {
  require_cuda(x);
  if (!dim.is_none()) {
    Object x_f64 = x.attr("double"_n)();
    return x_f64.attr("sum"_n)(kw("dim"_n, dim), kw("keepdim"_n, keepdim));
  }

  Object x_flat = flat_float64(x);
  Py_ssize_t n = element_count(x_flat);
  Object device = x.attr("device"_n);
  if (exact) {
    Object out = zeros_float64(c, 4, device);
    start_function(c, "zek_sum_seq_kernel"_n, {1, 1, 1}, {1, 1, 1},
                   {KernelArg::view(x_flat), KernelArg::view(out), KernelArg::value(n)});
    Object limbs = check(PyList_New(0));
    for (int k = 0; k < 4; ++k) list_append(limbs, subscript(out, to_object(k)));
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
    Object value = out.attr("squeeze"_n)();
    Object error = out_err.attr("squeeze"_n)();
    return limb_result(c, make_list(value, error), x);
  }
  return (out + out_err).attr("squeeze"_n)();
}

Object mean(const Call& c, Handle x, Handle dim, bool keepdim, bool return_zek) {
  require_cuda(x);
  Object zek_sum = c.global("zek_sum"_n);
  if (!dim.is_none()) {
    Object n = subscript(x.attr("shape"_n), dim);  // read before any sum starts
    Object total = zek_sum(x, kw("dim"_n, dim), kw("keepdim"_n, keepdim));
    return total / n;
  }

  Object n = x.attr("numel"_n)();
  Object sum_result = zek_sum(x, kw("return_zek"_n, true));
  if (!return_zek) return sum_result.attr("collapse"_n)() / n;
  // Each limb divided on its own: four rounded quotients, no longer an exact
  // split of the mean.
  Object limbs = check(PyList_New(0));
  for_each_item(sum_result.attr("limbs"_n), [&](Handle limb) { list_append(limbs, limb / n); });
  return limb_result(c, limbs, x);
}

constexpr const char* kReductions[] = {"mean", "sum", "none"};

// The loss of pred against target: the squared differences, their mean, or
// their sum.  The reduction is checked first, so a misspelt one costs no work.
Object mse_loss(const Call& c, Handle pred, Handle target, Handle reduction) {
  std::size_t chosen = std::size(kReductions);
  for (std::size_t i = 0; i < std::size(kReductions); ++i)
    if (compare(reduction, to_object(kReductions[i]), Py_EQ).truthy()) chosen = i;
  if (chosen == std::size(kReductions))
    raise(PyExc_ValueError, "zek_mse_loss(): reduction must be 'mean', 'sum' or 'none', got %R", reduction.ptr());

  Object diff = c.global("zek_sub"_n)(pred, target);
  Object zek_mul = c.global("zek_mul"_n);
  Object left = diff.attr("double"_n)();
  Object right = diff.attr("double"_n)();
  Object sq = zek_mul(left, right);  // in pred's shape
  switch (chosen) {
    case 0: return c.global("zek_mean"_n)(sq);
    case 1: return c.global("zek_sum"_n)(sq);
    default: return sq;
  }
}

Object zek_sum(Call& c) { return sum(c, c.arg(0), c.arg(1), c.flag(2), c.flag(3), c.flag(4)); }
Object zek_mean(Call& c) { return mean(c, c.arg(0), c.arg(1), c.flag(2), c.flag(3)); }
Object zek_mse_loss(Call& c) { return mse_loss(c, c.arg(0), c.arg(1), c.arg(2)); }

constexpr Param kSumParams[] = {{"x", "torch.Tensor"},
                                {"dim", "Optional[int]", nullptr},
                                {"keepdim", "bool", false},
                                {"return_zek", "bool", false},
                                {"exact", "bool", true}};
constexpr Param kMeanParams[] = {{"x", "torch.Tensor"},
                                 {"dim", "Optional[int]", nullptr},
                                 {"keepdim", "bool", false},
                                 {"return_zek", "bool", false}};
constexpr Param kMseParams[] = {
    {"pred", "torch.Tensor"}, {"target", "torch.Tensor"}, {"reduction", "str", "mean"}, {"return_zek", "bool", false}};

}  // namespace

extern const Signature zek_sum_sig{
    .name = "zek_sum",
    .doc = "ZEK exact sum using TwoSum cascade (4-limb accumulator).\n"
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
    .params = kSumParams,
    .returns = "torch.Tensor",
    .body = &zek_sum,
};

extern const Signature zek_mean_sig{
    .name = "zek_mean",
    .doc = "ZEK exact mean using TwoSum cascade.",
    .params = kMeanParams,
    .returns = "torch.Tensor",
    .body = &zek_mean,
};

extern const Signature zek_mse_loss_sig{
    .name = "zek_mse_loss",
    .doc = "ZEK MSE loss using ZEK sub and mul.\n"
           "\n"
           "reduction: 'mean' (default) the mean of the squared differences, 'sum' their sum,\n"
           "'none' the squared differences themselves, in pred's shape.",
    .params = kMseParams,
    .returns = "torch.Tensor",
    .body = &zek_mse_loss,
};

}  // namespace zek
