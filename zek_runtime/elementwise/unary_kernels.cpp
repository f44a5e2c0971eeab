// The one-operand functions that each run one kernel: zek_relu, zek_neg,
// zek_exp, zek_log, zek_sqrt, zek_sigmoid, zek_tanh, zek_leaky_relu.
//
// One body serves all eight:
//   x      <- x.collapse() when x is a ZEKResult
//   x_flat =  x.double().contiguous().view(-1)         (n elements)
//   out    =  torch.empty(n, float64, on x's device)
//   kernel(x_flat, [slope,] out, n), grid (ceil(n/256), 1, 1), then the wait
//   result =  out.view(x.shape), or ZEKResult([result]) with return_zek
// The kernels deliver one value per element and no error term, so the
// ZEKResult form always has one limb.  `terms` and `iterations` are accepted
// (and converted on entry like any int parameter) but the kernels fix their
// own series length and Newton steps, so they do not reach the kernel.
#include "elementwise/elementwise.hpp"

#include "bind/kernel.hpp"
#include "elementwise/common.hpp"

namespace zek {
namespace {

using namespace elementwise;

// What a function takes besides x and return_zek.
enum class Extra {
  None,    // (x, return_zek)
  Unused,  // (x, terms | iterations, return_zek)
  Slope,   // (x, negative_slope, return_zek): handed to the kernel after x
};

Object run_unary_kernel(Call& c, Name kernel, Extra extra) {
  std::size_t return_zek = extra == Extra::None ? 1 : 2;
  Object x = collapse_if_zek(c, c.arg(0));
  Object x_flat = flat_float64(x);
  Py_ssize_t n = as_ssize(x_flat.attr("numel"_n)());
  Object out = empty_float64(c, n, x.attr("device"_n));
  if (extra == Extra::Slope)
    launch_kernel(c, kernel,
                  {KernelArg::view(x_flat), KernelArg::value(c.real(1)), KernelArg::view(out), KernelArg::value(n)},
                  blocks_for(n));
  else
    launch_kernel(c, kernel, {KernelArg::view(x_flat), KernelArg::view(out), KernelArg::value(n)}, blocks_for(n));
  Object result = out.attr("view"_n)(x.attr("shape"_n));
  if (c.flag(return_zek)) return one_limb_result(c, result, x);
  return result;
}

Object zek_relu(Call& c) { return run_unary_kernel(c, "zek_relu_kernel"_n, Extra::None); }
Object zek_neg(Call& c) { return run_unary_kernel(c, "zek_neg_kernel"_n, Extra::None); }
Object zek_exp(Call& c) { return run_unary_kernel(c, "zek_exp_kernel"_n, Extra::Unused); }
Object zek_log(Call& c) { return run_unary_kernel(c, "zek_log_kernel"_n, Extra::Unused); }
Object zek_sqrt(Call& c) { return run_unary_kernel(c, "zek_sqrt_kernel"_n, Extra::Unused); }
Object zek_sigmoid(Call& c) { return run_unary_kernel(c, "zek_sigmoid_kernel"_n, Extra::None); }
Object zek_tanh(Call& c) { return run_unary_kernel(c, "zek_tanh_kernel"_n, Extra::None); }
Object zek_leaky_relu(Call& c) { return run_unary_kernel(c, "zek_leaky_relu_kernel"_n, Extra::Slope); }

constexpr Param kPlainParams[] = {{"x", "torch.Tensor"}, {"return_zek", "bool", false}};
constexpr Param kTermsParams[] = {{"x", "torch.Tensor"}, {"terms", "int", 30}, {"return_zek", "bool", false}};
constexpr Param kIterationsParams[] = {{"x", "torch.Tensor"}, {"iterations", "int", 5}, {"return_zek", "bool", false}};
constexpr Param kSlopeParams[] = {
    {"x", "torch.Tensor"}, {"negative_slope", "float", 0.01}, {"return_zek", "bool", false}};

}  // namespace

extern const Signature zek_relu_sig{
    .name = "zek_relu",
    .doc = "ZEK ReLU using native CUDA kernel.",
    .params = kPlainParams,
    .body = &zek_relu,
};
extern const Signature zek_neg_sig{
    .name = "zek_neg",
    .doc = "ZEK negation using native CUDA kernel.",
    .params = kPlainParams,
    .body = &zek_neg,
};
extern const Signature zek_exp_sig{
    .name = "zek_exp",
    .doc = "ZEK exp using native CUDA kernel with Taylor series + ZEK accumulation.",
    .params = kTermsParams,
    .body = &zek_exp,
};
extern const Signature zek_log_sig{
    .name = "zek_log",
    .doc = "ZEK log using native CUDA kernel with series + ZEK accumulation.",
    .params = kTermsParams,
    .body = &zek_log,
};
extern const Signature zek_sqrt_sig{
    .name = "zek_sqrt",
    .doc = "ZEK sqrt using native CUDA kernel with Newton-Raphson + ZEK.",
    .params = kIterationsParams,
    .body = &zek_sqrt,
};
extern const Signature zek_sigmoid_sig{
    .name = "zek_sigmoid",
    .doc = "ZEK sigmoid using native CUDA kernel.",
    .params = kPlainParams,
    .body = &zek_sigmoid,
};
extern const Signature zek_tanh_sig{
    .name = "zek_tanh",
    .doc = "ZEK tanh using native CUDA kernel.",
    .params = kPlainParams,
    .body = &zek_tanh,
};
extern const Signature zek_leaky_relu_sig{
    .name = "zek_leaky_relu",
    .doc = "ZEK leaky ReLU using native CUDA kernel.",
    .params = kSlopeParams,
    .body = &zek_leaky_relu,
};

}  // namespace zek
