// zek_add and zek_sub: the one body behind both, on three roads.
//
// Which road a call takes depends on its operands and on return_zek:
//
//   limb road    x or y is a ZEKResult: the two limb lists are combined by
//                _zek_add_limbs (_zek_sub_limbs), which keeps every rounding
//                error as a further limb; the result is that ZEKResult with
//                return_zek, else its collapse().
//   TwoSum road  two plain operands and return_zek: s, e = TwoSum(x, y) with
//                the tensor library's arithmetic, returned as ZEKResult([s, e])
//                with e written as the kernels write it (error_limb).
//                Python numbers are accepted here (made tensors on "cuda").
//   kernel road  two plain operands, no flag: zek_add_kernel (zek_sub_kernel)
//                writes the rounded value and its TwoSum error per element;
//                the caller gets their float64 sum in x's shape.
//
// Subtraction differs only where the sign of y enters: the limb road negates
// y's limbs inside _zek_sub_limbs, the TwoSum road passes -y (negation is
// exact in float64), and the kernel forms x - y itself from y unchanged.
#include "elementwise/elementwise.hpp"

#include "core/core.hpp"
#include "elementwise/common.hpp"

namespace zek {
namespace {

using namespace elementwise;

struct AddOrSub {
  const char* name;
  Name combine_limbs;  // _zek_add_limbs or _zek_sub_limbs
  Name kernel;
  bool negate_y;  // on the TwoSum road
};

constexpr AddOrSub kAdd{"zek_add", "_zek_add_limbs"_n, "zek_add_kernel"_n, false};
constexpr AddOrSub kSub{"zek_sub", "_zek_sub_limbs"_n, "zek_sub_kernel"_n, true};

Object limb_road(const Call& c, const AddOrSub& op, Handle x, Handle y, bool return_zek) {
  Object x_limbs = c.global("_get_zek_limbs"_n)({x});
  Object y_limbs = c.global("_get_zek_limbs"_n)({y});
  // The device text comes from x alone: a ZEKResult passes its stored text
  // on unchanged, a tensor gives str() of its device.  Only a ZEKResult
  // stripped of its `device` falls back to its first limb.
  Object device = x.attr_if_present("device"_n);
  if (!device.valid()) device = x_limbs.item(0).attr("device"_n);
  Object result = c.global(op.combine_limbs)({x_limbs, y_limbs, device.str()});
  if (return_zek) return result;
  return result.method("collapse"_n);
}

// The operand as a float64 tensor; an object without `double` (a Python
// number, a nested list) is made a tensor on the current CUDA device.
Object as_float64_tensor(const Call& c, Handle v) {
  Object to_double = v.attr_if_present("double"_n);
  if (to_double.valid()) return to_double();
  Object torch = c.global("torch"_n);
  return torch.attr("tensor"_n)({v, kw("dtype"_n, torch.attr("float64"_n)), kw("device"_n, "cuda")});
}

Object twosum_road(const Call& c, const AddOrSub& op, Handle x, Handle y) {
  Object x_tensor = as_float64_tensor(c, x);
  Object y_tensor = as_float64_tensor(c, y);
  if (op.negate_y) y_tensor = -y_tensor;
  auto [s, e] = unpack_pair(c.global("_twosum_f64"_n)({x_tensor, y_tensor}));
  // As the kernels write it: no NaN error beside an overflowed sum, and a
  // zero error of the sum's sign, so that collapsing [s, e] gives s itself.
  Object error = error_limb(c, s, e);
  Object limbs = make_list({s, error});
  return c.global("ZEKResult"_n)({limbs, device_text(x_tensor)});
}

Object kernel_road(const Call& c, const AddOrSub& op, Handle x, Handle y) {
  Object x_tensor = x.method("double"_n);
  Object y_tensor = y.method("double"_n);
  KernelOutputs out = run_elementwise_kernel(c, op.kernel, op.name, {x_tensor, y_tensor}, {}, 2);
  Object original_shape = x_tensor.attr("shape"_n);
  return value_and_error_result(c, false, out, original_shape, x_tensor);
}

Object add_or_sub(const Call& c, const AddOrSub& op, Handle x, Handle y, bool return_zek) {
  bool x_is_zek = x.isinstance(c.global("ZEKResult"_n));
  bool y_is_zek = y.isinstance(c.global("ZEKResult"_n));
  if (x_is_zek || y_is_zek) return limb_road(c, op, x, y, return_zek);
  if (return_zek) return twosum_road(c, op, x, y);
  return kernel_road(c, op, x, y);
}

Object zek_add(const Call& c, Handle x, Handle y, bool return_zek) { return add_or_sub(c, kAdd, x, y, return_zek); }
Object zek_sub(const Call& c, Handle x, Handle y, bool return_zek) { return add_or_sub(c, kSub, x, y, return_zek); }

}  // namespace

extern const Signature zek_add_sig =
    define<zek_add>("zek_add",
                    "ZEK exact addition using TwoSum.\n"
                    "\n"
                    "With a ZEKResult operand the limb lists are added and every rounding error is kept\n"
                    "as a limb; return_zek=True returns the ZEKResult, otherwise its collapsed value.\n"
                    "Two plain operands give a two-limb ZEKResult [sum, error] with return_zek=True and\n"
                    "the float64 tensor sum + error, in x's shape, otherwise.",
                    arg<"x">(), arg<"y">(), arg<"return_zek", "bool">(false));

extern const Signature zek_sub_sig = define<zek_sub>("zek_sub",
                                                     "ZEK exact subtraction using TwoSum.\n"
                                                     "\n"
                                                     "Computes x - y; operands, roads and results as in zek_add.",
                                                     arg<"x">(), arg<"y">(), arg<"return_zek", "bool">(false));

}  // namespace zek
