// zek_sign, the six comparisons and zek_where: thin calls of the tensor
// library on float64 copies of device tensors.
//
// Each tests one operand (x) for CUDA, converts its value operands with
// double() and returns the library's result unchanged.  Comparing float64
// copies means integers of more than 53 significant bits are rounded first:
// 2**53 and 2**53 + 1 compare equal.  Tensors only: a ZEKResult is not
// collapsed here, and a Python number has no double() to call.
#include "elementwise/elementwise.hpp"

#include "elementwise/common.hpp"

namespace zek {
namespace {

using namespace elementwise;

Object zek_sign(Call& c) {
  Handle x = c.arg(0);
  require_cuda(x);
  Object sign = c.global("torch"_n).attr("sign"_n);
  return sign(x.attr("double"_n)());
}

// torch.<fn>(x.double(), y.double())
Object comparison(Call& c, Name fn) {
  Handle x = c.arg(0), y = c.arg(1);
  require_cuda(x);
  Object library_fn = c.global("torch"_n).attr(fn);
  Object x_f64 = x.attr("double"_n)();
  Object y_f64 = y.attr("double"_n)();
  return library_fn(x_f64, y_f64);
}

Object zek_eq(Call& c) { return comparison(c, "eq"_n); }
Object zek_ne(Call& c) { return comparison(c, "ne"_n); }
Object zek_lt(Call& c) { return comparison(c, "lt"_n); }
Object zek_le(Call& c) { return comparison(c, "le"_n); }
Object zek_gt(Call& c) { return comparison(c, "gt"_n); }
Object zek_ge(Call& c) { return comparison(c, "ge"_n); }

// torch.where(condition, x.double(), y.double()); the condition is passed on
// as it is, so the library decides what it accepts.
Object zek_where(Call& c) {
  Handle condition = c.arg(0), x = c.arg(1), y = c.arg(2);
  require_cuda(x);
  Object where = c.global("torch"_n).attr("where"_n);
  Object x_f64 = x.attr("double"_n)();
  Object y_f64 = y.attr("double"_n)();
  return where(condition, x_f64, y_f64);
}

constexpr Param kSignParams[] = {{"x", "torch.Tensor"}};
constexpr Param kCompareParams[] = {{"x", "torch.Tensor"}, {"y", "torch.Tensor"}};
constexpr Param kWhereParams[] = {{"condition", "torch.Tensor"}, {"x", "torch.Tensor"}, {"y", "torch.Tensor"}};

constexpr const char* kTensor = "torch.Tensor";

}  // namespace

extern const Signature zek_sign_sig{
    .name = "zek_sign",
    .doc = "Sign function (exact).",
    .params = kSignParams,
    .returns = kTensor,
    .body = &zek_sign,
};
extern const Signature zek_eq_sig{
    .name = "zek_eq",
    .doc = "Element-wise equality comparison.",
    .params = kCompareParams,
    .returns = kTensor,
    .body = &zek_eq,
};
extern const Signature zek_ne_sig{
    .name = "zek_ne",
    .doc = "Element-wise not-equal comparison.",
    .params = kCompareParams,
    .returns = kTensor,
    .body = &zek_ne,
};
extern const Signature zek_lt_sig{
    .name = "zek_lt",
    .doc = "Element-wise less-than comparison.",
    .params = kCompareParams,
    .returns = kTensor,
    .body = &zek_lt,
};
extern const Signature zek_le_sig{
    .name = "zek_le",
    .doc = "Element-wise less-than-or-equal comparison.",
    .params = kCompareParams,
    .returns = kTensor,
    .body = &zek_le,
};
extern const Signature zek_gt_sig{
    .name = "zek_gt",
    .doc = "Element-wise greater-than comparison.",
    .params = kCompareParams,
    .returns = kTensor,
    .body = &zek_gt,
};
extern const Signature zek_ge_sig{
    .name = "zek_ge",
    .doc = "Element-wise greater-than-or-equal comparison.",
    .params = kCompareParams,
    .returns = kTensor,
    .body = &zek_ge,
};
extern const Signature zek_where_sig{
    .name = "zek_where",
    .doc = "Element-wise conditional selection.",
    .params = kWhereParams,
    .returns = kTensor,
    .body = &zek_where,
};

}  // namespace zek
