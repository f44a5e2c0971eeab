// zek_mul and zek_div: one body, two kernels.
//
// A ZEKResult operand enters the kernel as its collapsed float64 value.  The
// kernel writes, per element, the rounded result and an error limb:
//   zek_mul_kernel  p = fl(x*y), e = fma(x, y, -p)        (p + e == x*y exactly)
//   zek_div_kernel  q = fl(x/y), e = fma(-q, y, x) / y    (the remainder's share)
// What propagates is the form of the result: once an operand is a ZEKResult
// (or return_zek is given) the two limbs come back as a ZEKResult, so that a
// chain of operations keeps the error; otherwise their float64 sum does.
#include "elementwise/elementwise.hpp"

#include "elementwise/common.hpp"

namespace zek {
namespace {

using namespace elementwise;

constexpr std::size_t kX = 0, kY = 1, kReturnZek = 2;

Object mul_or_div(Call& c, const char* name, Name kernel) {
  auto [x_tensor, x_is_zek] = unpack_pair(c.global("_extract_zek_tensor"_n)(c.arg(kX)));
  auto [y_tensor, y_is_zek] = unpack_pair(c.global("_extract_zek_tensor"_n)(c.arg(kY)));
  bool propagate_zek = x_is_zek.truthy() || y_is_zek.truthy() || c.flag(kReturnZek);

  auto [out, out_err] = run_value_and_error_kernel(c, kernel, name, x_tensor, y_tensor);
  Object shape = x_tensor.attr("shape"_n);
  if (!propagate_zek) return (out + out_err).attr("view"_n)(shape);
  Object value = out.attr("view"_n)(shape);
  Object error = out_err.attr("view"_n)(shape);
  Object limbs = make_list(value, error);
  return c.global("ZEKResult"_n)(limbs, device_text(x_tensor));
}

Object zek_mul(Call& c) { return mul_or_div(c, "zek_mul", "zek_mul_kernel"_n); }
Object zek_div(Call& c) { return mul_or_div(c, "zek_div", "zek_div_kernel"_n); }

constexpr Param kParams[] = {{"x"}, {"y"}, {"return_zek", "bool", false}};

}  // namespace

extern const Signature zek_mul_sig{
    .name = "zek_mul",
    .doc = "ZEK exact multiplication using native CUDA kernel.\n"
           "Accepts tensors or ZEKResult and propagates precision through chains: the result is a\n"
           "ZEKResult [product, error] when an operand is a ZEKResult or return_zek is true.",
    .params = kParams,
    .body = &zek_mul,
};

extern const Signature zek_div_sig{
    .name = "zek_div",
    .doc = "ZEK exact division using native CUDA kernel.\n"
           "Accepts tensors or ZEKResult and propagates precision through chains: the result is a\n"
           "ZEKResult [quotient, correction] when an operand is a ZEKResult or return_zek is true.",
    .params = kParams,
    .body = &zek_div,
};

}  // namespace zek
