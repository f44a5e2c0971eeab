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

// The result, or its one-limb ZEKResult with x's device text.
Object finish(const Call& c, std::size_t return_zek, Object result, Handle x) {
  if (c.flag(return_zek)) return one_limb_result(c, result, x);
  return result;
}

// torch.<fn>(x.double()), for floor, ceil, round, trunc and abs.
Object one_operand(Call& c, Name fn, bool needs_cuda) {
  Object x = collapse_if_zek(c, c.arg(0));
  if (needs_cuda) require_cuda(x);
  Object library_fn = c.global("torch"_n).attr(fn);
  Object result = library_fn(x.attr("double"_n)());
  return finish(c, 1, result, x);
}

Object zek_floor(Call& c) { return one_operand(c, "floor"_n, true); }
Object zek_ceil(Call& c) { return one_operand(c, "ceil"_n, true); }
Object zek_round(Call& c) { return one_operand(c, "round"_n, true); }
Object zek_trunc(Call& c) { return one_operand(c, "trunc"_n, true); }
Object zek_abs(Call& c) { return one_operand(c, "abs"_n, false); }

Object zek_fmod(Call& c) {
  Object x = collapse_if_zek(c, c.arg(0));
  Object y = collapse_if_zek(c, c.arg(1));
  require_cuda(x);  // y is left to the tensor library
  Object fmod = c.global("torch"_n).attr("fmod"_n);
  Object x_f64 = x.attr("double"_n)();
  Object result = fmod(x_f64, y.attr("double"_n)());
  return finish(c, 2, result, x);
}

Object zek_clamp(Call& c) {
  Object x = collapse_if_zek(c, c.arg(0));
  Object clamp = c.global("torch"_n).attr("clamp"_n);
  // New floats, so an integer bound reaches the library as a float.
  Object result = clamp(x.attr("double"_n)(), c.real(1), c.real(2));
  return finish(c, 3, result, x);
}

Object zek_rsqrt(Call& c) {
  Object x = collapse_if_zek(c, c.arg(0));
  Object s = c.global("zek_sqrt"_n)(x);
  Object result = to_object(1.0) / s;
  return finish(c, 1, result, x);
}

Object zek_pow(Call& c) {
  Object x = collapse_if_zek(c, c.arg(0));
  // The order of `zek_exp(exponent * zek_log(x))`: zek_exp is looked up first.
  Object exp = c.global("zek_exp"_n);
  Object exponent = to_object(c.real(1));
  Object log_x = c.global("zek_log"_n)(x);
  Object result = exp(exponent * log_x);
  return finish(c, 2, result, x);
}

constexpr Param kXParams[] = {{"x", "torch.Tensor"}, {"return_zek", "bool", false}};
constexpr Param kFmodParams[] = {{"x", "torch.Tensor"}, {"y", "torch.Tensor"}, {"return_zek", "bool", false}};
constexpr Param kClampParams[] = {
    {"x", "torch.Tensor"}, {"min_val", "float"}, {"max_val", "float"}, {"return_zek", "bool", false}};
constexpr Param kPowParams[] = {{"x", "torch.Tensor"}, {"exponent", "float"}, {"return_zek", "bool", false}};

}  // namespace

extern const Signature zek_floor_sig{
    .name = "zek_floor",
    .doc = "Floor function (exact).",
    .params = kXParams,
    .body = &zek_floor,
};
extern const Signature zek_ceil_sig{
    .name = "zek_ceil",
    .doc = "Ceiling function (exact).",
    .params = kXParams,
    .body = &zek_ceil,
};
extern const Signature zek_round_sig{
    .name = "zek_round",
    .doc = "Round to nearest integer (exact).\n"
           "\n"
           "Halfway cases go to the even neighbour: 0.5 -> 0.0, 1.5 -> 2.0, 2.5 -> 2.0.",
    .params = kXParams,
    .body = &zek_round,
};
extern const Signature zek_trunc_sig{
    .name = "zek_trunc",
    .doc = "Truncate toward zero (exact).",
    .params = kXParams,
    .body = &zek_trunc,
};
extern const Signature zek_fmod_sig{
    .name = "zek_fmod",
    .doc = "Floating-point modulo (exact).\n"
           "\n"
           "The remainder of x / y truncated toward zero; it has the sign of x.",
    .params = kFmodParams,
    .body = &zek_fmod,
};
extern const Signature zek_abs_sig{
    .name = "zek_abs",
    .doc = "ZEK abs (exact - no rounding).",
    .params = kXParams,
    .body = &zek_abs,
};
extern const Signature zek_clamp_sig{
    .name = "zek_clamp",
    .doc = "ZEK clamp (exact - comparison only).",
    .params = kClampParams,
    .body = &zek_clamp,
};
extern const Signature zek_rsqrt_sig{
    .name = "zek_rsqrt",
    .doc = "ZEK rsqrt using ZEK sqrt then reciprocal.",
    .params = kXParams,
    .body = &zek_rsqrt,
};
extern const Signature zek_pow_sig{
    .name = "zek_pow",
    .doc = "ZEK pow using ZEK exp and log: x^a = exp(a * log(x)).",
    .params = kPowParams,
    .body = &zek_pow,
};

}  // namespace zek
