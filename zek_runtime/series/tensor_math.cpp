/*
 * Carries out the elementwise float64 steps of the series functions as Python operators and torch
 * calls on whole tensors. An operand is collapsed, checked for CUDA and converted to float64 on
 * entry, and the finished value is wrapped on exit. In between, rounding errors travel beside the
 * values they belong to and are folded in by a last addition.
 */
#include "series/tensor_math.hpp"

#include "elementwise/common.hpp"

namespace zek::series {

Object shift_right(Handle a, Handle bits) { return check(PyNumber_Rshift(a.ptr(), bits.ptr())); }
Object shift_left(Handle a, Handle bits) { return check(PyNumber_Lshift(a.ptr(), bits.ptr())); }
Object bit_and(Handle a, Handle mask) { return check(PyNumber_And(a.ptr(), mask.ptr())); }
// The temporary Python int lives until the full expression ends, so the borrowed Handle stays
// valid during the call.
Object shift_right(Handle a, long bits) { return shift_right(a, Handle(to_object(bits))); }
Object bit_and(Handle a, long mask) { return bit_and(a, Handle(to_object(mask))); }

Object less(Handle a, double b) { return compare(a, to_object(b), Py_LT); }
Object less_equal(Handle a, double b) { return compare(a, to_object(b), Py_LE); }
Object greater(Handle a, double b) { return compare(a, to_object(b), Py_GT); }
Object greater_equal(Handle a, double b) { return compare(a, to_object(b), Py_GE); }
Object equal(Handle a, double b) { return compare(a, to_object(b), Py_EQ); }

Object Math::with_sign_of(Handle v, Handle x) const {
  // Testing the sign bit, not x < 0, lets -0.0 select -v.
  Object negative = signbit(x);
  Object minus_v = -v;
  return where(negative, minus_v, v);
}

Pair Math::two_sum(Handle a, Handle b) const {
  auto [s, e] = unpack_pair(c_.global("_two_sum"_n)({a, b}));
  return {std::move(s), std::move(e)};
}

Pair Math::two_product(Handle a, Handle b) const {
  auto [p, e] = unpack_pair(c_.global("_two_product"_n)({a, b}));
  return {std::move(p), std::move(e)};
}

// (hi - v) by TwoSum, then its error, lo and -v_lo added plainly: the
// result's error is about one rounding of the result plus v_lo's own.
Object Math::constant_minus(double hi, double lo, Handle v, Handle v_lo) const {
  // Negation is exact, so the TwoSum error is the only one to carry.
  Object minus_v = -v;
  Pair d = two_sum(full(hi), minus_v);
  // Small terms are summed before meeting d.hi: with hi = 1, lo = 2^-60 and v = 1 - 2^-53, d.hi is
  // 2^-53 and lo survives, whereas hi + lo first would round to 1.
  Object tail = d.lo + lo;
  tail = tail - v_lo;
  return d.hi + tail;
}

Object Math::constant_plus(double hi, double lo, Handle v, Handle v_lo) const {
  Pair d = two_sum(full(hi), v);
  Object tail = d.lo + lo;
  tail = tail + v_lo;
  return d.hi + tail;
}

Object collapsed_on_device(const Call& c, Handle x) {
  // Collapsing comes first so that the device test sees the collapsed operand.
  Object t = elementwise::collapse_if_zek(c, x);
  elementwise::require_cuda(t);
  return t;
}

Object float64_operand(const Call& c, Handle x) {
  Object operand = collapsed_on_device(c, x);
  return operand.attr("double"_n)();
}

Object finish(const Call& c, bool return_zek, Handle value, Handle x) {
  return elementwise::result_or_one_limb(c, return_zek, borrow(value), x);
}

}  // namespace zek::series
