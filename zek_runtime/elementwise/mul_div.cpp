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

Object mul_or_div(const Call& c, const char* name, Name kernel, Handle x, Handle y, bool return_zek) {
  auto [x_tensor, x_is_zek] = unpack_pair(c.global("_extract_zek_tensor"_n)({x}));
  auto [y_tensor, y_is_zek] = unpack_pair(c.global("_extract_zek_tensor"_n)({y}));
  bool propagate_zek = x_is_zek.truthy() || y_is_zek.truthy() || return_zek;

  KernelOutputs out = run_elementwise_kernel(c, kernel, name, {x_tensor, y_tensor}, {}, 2);
  Object shape = x_tensor.attr("shape"_n);
  return value_and_error_result(c, propagate_zek, out, shape, x_tensor);
}

Object zek_mul(const Call& c, Handle x, Handle y, bool return_zek) {
  return mul_or_div(c, "zek_mul", "zek_mul_kernel"_n, x, y, return_zek);
}
Object zek_div(const Call& c, Handle x, Handle y, bool return_zek) {
  return mul_or_div(c, "zek_div", "zek_div_kernel"_n, x, y, return_zek);
}

constexpr const char* kMulDoc =
    "ZEK exact multiplication using native CUDA kernel.\n"
    "Accepts tensors or ZEKResult and propagates precision through chains: the result is a\n"
    "ZEKResult [product, error] when an operand is a ZEKResult or return_zek is true.";

constexpr const char* kDivDoc =
    "ZEK exact division using native CUDA kernel.\n"
    "Accepts tensors or ZEKResult and propagates precision through chains: the result is a\n"
    "ZEKResult [quotient, correction] when an operand is a ZEKResult or return_zek is true.";

}  // namespace

extern const Signature zek_mul_sig =
    define<zek_mul>("zek_mul", kMulDoc, arg<"x">(), arg<"y">(), arg<"return_zek", "bool">(false));

extern const Signature zek_div_sig =
    define<zek_div>("zek_div", kDivDoc, arg<"x">(), arg<"y">(), arg<"return_zek", "bool">(false));

}  // namespace zek
