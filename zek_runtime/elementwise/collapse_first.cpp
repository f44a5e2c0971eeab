// Elementwise operations on one float64 value per element: a ZEKResult
// operand is first replaced by its collapse(), and no error limb is carried
// through.
//
//   zek_floor, zek_ceil, zek_round, zek_trunc   torch.<fn>(x.double())      CUDA test on x
//   zek_fmod                                    torch.fmod(x.double(), y.double())  CUDA test on x
//   zek_abs                                     torch.abs(x.double())
//   zek_clamp                                   torch.clamp(x.double(), min_val, max_val)
//   zek_rsqrt                                   1.0 / zek_sqrt(x)
//   zek_pow                                     zek_exp(exponent * zek_log(x))
//
// zek_rsqrt and zek_pow are built on the module's kernel functions (looked up
// by name at call time) rather than the tensor library's rsqrt/pow, so every
// element, zero and negative ones included, gets what those kernels give.
// Each returns the float64 tensor, or with return_zek a one-limb ZEKResult.
#include "elementwise/elementwise.hpp"

#include "elementwise/common.hpp"

namespace zek {
namespace {

using namespace elementwise;

// torch.<fn>(x.double()), for floor, ceil, round, trunc and abs.
Object one_operand(const Call& c, Name fn, bool needs_cuda, Handle x_in, bool return_zek) {
  Object x = collapse_if_zek(c, x_in);
  if (needs_cuda) require_cuda(x);
  Object library_fn = c.global("torch"_n).attr(fn);
  Object result = library_fn({x.method("double"_n)});
  return result_or_one_limb(c, return_zek, result, x);
}

Object zek_floor(const Call& c, Handle x, bool return_zek) { return one_operand(c, "floor"_n, true, x, return_zek); }
Object zek_ceil(const Call& c, Handle x, bool return_zek) { return one_operand(c, "ceil"_n, true, x, return_zek); }
Object zek_round(const Call& c, Handle x, bool return_zek) { return one_operand(c, "round"_n, true, x, return_zek); }
Object zek_trunc(const Call& c, Handle x, bool return_zek) { return one_operand(c, "trunc"_n, true, x, return_zek); }
Object zek_abs(const Call& c, Handle x, bool return_zek) { return one_operand(c, "abs"_n, false, x, return_zek); }

Object zek_fmod(const Call& c, Handle x_in, Handle y_in, bool return_zek) {
  Object x = collapse_if_zek(c, x_in);
  Object y = collapse_if_zek(c, y_in);
  require_cuda(x);  // y is left to the tensor library
  Object fmod = c.global("torch"_n).attr("fmod"_n);
  Object result = fmod({x.method("double"_n), y.method("double"_n)});
  return result_or_one_limb(c, return_zek, result, x);
}

Object zek_clamp(const Call& c, Handle x_in, double min_val, double max_val, bool return_zek) {
  Object x = collapse_if_zek(c, x_in);
  Object clamp = c.global("torch"_n).attr("clamp"_n);
  // New floats, so an integer bound reaches the library as a float.
  Object result = clamp({x.method("double"_n), min_val, max_val});
  return result_or_one_limb(c, return_zek, result, x);
}

Object zek_rsqrt(const Call& c, Handle x_in, bool return_zek) {
  Object x = collapse_if_zek(c, x_in);
  Object s = c.global("zek_sqrt"_n)({x});
  Object result = to_object(1.0) / s;
  return result_or_one_limb(c, return_zek, result, x);
}

Object zek_pow(const Call& c, Handle x_in, double exponent, bool return_zek) {
  Object x = collapse_if_zek(c, x_in);
  // The order of `zek_exp(exponent * zek_log(x))`: zek_exp is looked up first.
  Object exp = c.global("zek_exp"_n);
  Object exponent_value = to_object(exponent);
  Object log_x = c.global("zek_log"_n)({x});
  Object result = exp({exponent_value * log_x});
  return result_or_one_limb(c, return_zek, result, x);
}

}  // namespace

extern const Signature zek_floor_sig = define<zek_floor>("zek_floor", "Floor function (exact).",
                                                         arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false));
extern const Signature zek_ceil_sig = define<zek_ceil>("zek_ceil", "Ceiling function (exact).",
                                                       arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false));
extern const Signature zek_round_sig =
    define<zek_round>("zek_round",
                      "Round to nearest integer (exact).\n"
                      "\n"
                      "Halfway cases go to the even neighbour: 0.5 -> 0.0, 1.5 -> 2.0, 2.5 -> 2.0.",
                      arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false));
extern const Signature zek_trunc_sig = define<zek_trunc>("zek_trunc", "Truncate toward zero (exact).",
                                                         arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false));
extern const Signature zek_fmod_sig =
    define<zek_fmod>("zek_fmod",
                     "Floating-point modulo (exact).\n"
                     "\n"
                     "The remainder of x / y truncated toward zero; it has the sign of x.",
                     arg<"x", "torch.Tensor">(), arg<"y", "torch.Tensor">(), arg<"return_zek", "bool">(false));
extern const Signature zek_abs_sig = define<zek_abs>("zek_abs", "ZEK abs (exact - no rounding).",
                                                     arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false));
extern const Signature zek_clamp_sig = define<zek_clamp>("zek_clamp", "ZEK clamp (exact - comparison only).",
                                                         arg<"x", "torch.Tensor">(), arg<"min_val", "float">(),
                                                         arg<"max_val", "float">(), arg<"return_zek", "bool">(false));
extern const Signature zek_rsqrt_sig = define<zek_rsqrt>("zek_rsqrt", "ZEK rsqrt using ZEK sqrt then reciprocal.",
                                                         arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false));
extern const Signature zek_pow_sig = define<zek_pow>("zek_pow", "ZEK pow using ZEK exp and log: x^a = exp(a * log(x)).",
                                                     arg<"x", "torch.Tensor">(), arg<"exponent", "float">(),
                                                     arg<"return_zek", "bool">(false));

}  // namespace zek
