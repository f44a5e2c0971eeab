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

Object zek_sign(const Call& c, Handle x) {
  require_cuda(x);
  Object sign = c.global("torch"_n).attr("sign"_n);
  return sign({x.method("double"_n)});
}

// torch.<fn>(x.double(), y.double())
Object comparison(const Call& c, Name fn, Handle x, Handle y) {
  require_cuda(x);
  Object library_fn = c.global("torch"_n).attr(fn);
  return library_fn({x.method("double"_n), y.method("double"_n)});
}

Object zek_eq(const Call& c, Handle x, Handle y) { return comparison(c, "eq"_n, x, y); }
Object zek_ne(const Call& c, Handle x, Handle y) { return comparison(c, "ne"_n, x, y); }
Object zek_lt(const Call& c, Handle x, Handle y) { return comparison(c, "lt"_n, x, y); }
Object zek_le(const Call& c, Handle x, Handle y) { return comparison(c, "le"_n, x, y); }
Object zek_gt(const Call& c, Handle x, Handle y) { return comparison(c, "gt"_n, x, y); }
Object zek_ge(const Call& c, Handle x, Handle y) { return comparison(c, "ge"_n, x, y); }

// torch.where(condition, x.double(), y.double()); the condition is passed on
// as it is, so the library decides what it accepts.
Object zek_where(const Call& c, Handle condition, Handle x, Handle y) {
  require_cuda(x);
  Object where = c.global("torch"_n).attr("where"_n);
  return where({condition, x.method("double"_n), y.method("double"_n)});
}

template <auto Fn>
constexpr Signature comparison_sig(const char* name, const char* doc) {
  return define<Fn>(name, doc, arg<"x", "torch.Tensor">(), arg<"y", "torch.Tensor">(), returns("torch.Tensor"));
}

}  // namespace

extern const Signature zek_sign_sig =
    define<zek_sign>("zek_sign", "Sign function (exact).", arg<"x", "torch.Tensor">(), returns("torch.Tensor"));
extern const Signature zek_eq_sig = comparison_sig<zek_eq>("zek_eq", "Element-wise equality comparison.");
extern const Signature zek_ne_sig = comparison_sig<zek_ne>("zek_ne", "Element-wise not-equal comparison.");
extern const Signature zek_lt_sig = comparison_sig<zek_lt>("zek_lt", "Element-wise less-than comparison.");
extern const Signature zek_le_sig = comparison_sig<zek_le>("zek_le", "Element-wise less-than-or-equal comparison.");
extern const Signature zek_gt_sig = comparison_sig<zek_gt>("zek_gt", "Element-wise greater-than comparison.");
extern const Signature zek_ge_sig = comparison_sig<zek_ge>("zek_ge", "Element-wise greater-than-or-equal comparison.");
extern const Signature zek_where_sig = define<zek_where>("zek_where", "Element-wise conditional selection.",
                                                         arg<"condition", "torch.Tensor">(), arg<"x", "torch.Tensor">(),
                                                         arg<"y", "torch.Tensor">(), returns("torch.Tensor"));

}  // namespace zek
