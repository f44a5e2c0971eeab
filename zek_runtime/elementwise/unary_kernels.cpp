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

#include "elementwise/common.hpp"

namespace zek {
namespace {

using namespace elementwise;

// kernel(x_flat, [scalars,] out, n) over the collapsed x, in x's shape.
Object run_unary_kernel(const Call& c, const char* function, Name kernel, Handle x_in, bool return_zek,
                        std::initializer_list<Arg> scalars = {}) {
  Object x = collapse_if_zek(c, x_in);
  KernelOutputs out = run_elementwise_kernel(c, kernel, function, {x}, scalars, 1);
  Object shape = x.attr("shape"_n);
  Object result = out.value.method("view"_n, {shape});
  return result_or_one_limb(c, return_zek, result, x);
}

Object zek_relu(const Call& c, Handle x, bool return_zek) {
  return run_unary_kernel(c, "zek_relu", "zek_relu_kernel"_n, x, return_zek);
}
Object zek_neg(const Call& c, Handle x, bool return_zek) {
  return run_unary_kernel(c, "zek_neg", "zek_neg_kernel"_n, x, return_zek);
}
Object zek_sigmoid(const Call& c, Handle x, bool return_zek) {
  return run_unary_kernel(c, "zek_sigmoid", "zek_sigmoid_kernel"_n, x, return_zek);
}
Object zek_tanh(const Call& c, Handle x, bool return_zek) {
  return run_unary_kernel(c, "zek_tanh", "zek_tanh_kernel"_n, x, return_zek);
}
// `terms` and `iterations` are converted on entry and go no further.
Object zek_exp(const Call& c, Handle x, Int, bool return_zek) {
  return run_unary_kernel(c, "zek_exp", "zek_exp_kernel"_n, x, return_zek);
}
Object zek_log(const Call& c, Handle x, Int, bool return_zek) {
  return run_unary_kernel(c, "zek_log", "zek_log_kernel"_n, x, return_zek);
}
Object zek_sqrt(const Call& c, Handle x, Int, bool return_zek) {
  return run_unary_kernel(c, "zek_sqrt", "zek_sqrt_kernel"_n, x, return_zek);
}
// The slope reaches the kernel as a new Python float, after x's view.
Object zek_leaky_relu(const Call& c, Handle x, double negative_slope, bool return_zek) {
  return run_unary_kernel(c, "zek_leaky_relu", "zek_leaky_relu_kernel"_n, x, return_zek, {negative_slope});
}

}  // namespace

extern const Signature zek_relu_sig = define<zek_relu>("zek_relu", "ZEK ReLU using native CUDA kernel.",
                                                       arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false));
extern const Signature zek_neg_sig = define<zek_neg>("zek_neg", "ZEK negation using native CUDA kernel.",
                                                     arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false));
extern const Signature zek_exp_sig =
    define<zek_exp>("zek_exp", "ZEK exp using native CUDA kernel with Taylor series + ZEK accumulation.",
                    arg<"x", "torch.Tensor">(), arg<"terms", "int">(30), arg<"return_zek", "bool">(false));
extern const Signature zek_log_sig =
    define<zek_log>("zek_log", "ZEK log using native CUDA kernel with series + ZEK accumulation.",
                    arg<"x", "torch.Tensor">(), arg<"terms", "int">(30), arg<"return_zek", "bool">(false));
extern const Signature zek_sqrt_sig =
    define<zek_sqrt>("zek_sqrt", "ZEK sqrt using native CUDA kernel with Newton-Raphson + ZEK.",
                     arg<"x", "torch.Tensor">(), arg<"iterations", "int">(5), arg<"return_zek", "bool">(false));
extern const Signature zek_sigmoid_sig = define<zek_sigmoid>("zek_sigmoid", "ZEK sigmoid using native CUDA kernel.",
                                                             arg<"x", "torch.Tensor">(),
                                                             arg<"return_zek", "bool">(false));
extern const Signature zek_tanh_sig = define<zek_tanh>("zek_tanh", "ZEK tanh using native CUDA kernel.",
                                                       arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false));
extern const Signature zek_leaky_relu_sig =
    define<zek_leaky_relu>("zek_leaky_relu", "ZEK leaky ReLU using native CUDA kernel.", arg<"x", "torch.Tensor">(),
                           arg<"negative_slope", "float">(0.01), arg<"return_zek", "bool">(false));

}  // namespace zek
