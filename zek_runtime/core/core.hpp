// The core runtime's functions and classes, as the module's start-up makes them.
#pragma once

#include "bind/function.hpp"

namespace zek {

extern const Signature get_backend_info_sig;

// ZEKResult (zek_result.cpp); its Decimal members live in decimal.cpp.
Object make_zek_result_class(Handle module);
// The context to_decimal adds limbs in (decimal.cpp): the largest precision
// and exponent range, so an exact sum is never rounded.  A new one per call.
Object exact_sum_context();
extern const Signature zek_result_to_decimal_sig;
extern const Signature zek_result_fp64_to_decimal_sig;

// Error-free transformations and limb lists (limbs.cpp).
extern const Signature extract_zek_tensor_sig;
extern const Signature get_zek_limbs_sig;
extern const Signature zek_add_limbs_sig;
extern const Signature zek_sub_limbs_sig;
extern const Signature twosum_f64_sig;
extern const Signature two_sum_sig;
extern const Signature two_product_sig;
extern const Signature compensated_sum_sig;

// The TwoSum error e of s = a + b as a limb beside s: e itself where s is
// finite and e non-zero, else a zero of s's sign, so that s + e is s bit for
// bit (-0.0 kept) and an overflowed sum carries no NaN error (inf - inf).
// The value-and-error kernels write their error limbs by the same rule.
Object error_limb(const Call& c, Handle s, Handle e);

// Reproducibility checksums and ZEKVerifiedResult (checksum.cpp).
extern const Signature zek_checksum_sig;
extern const Signature zek_checksum_hex_sig;
extern const Signature zek_verify_sig;
Object make_zek_verified_result_class(Handle module);

// The step-13 functions of the core runtime, for the module's start-up (which
// orders them); get_backend_info and the checksums are made later, at step 14.
inline constexpr const Signature* kCoreFunctions[] = {
    &extract_zek_tensor_sig, &get_zek_limbs_sig, &zek_add_limbs_sig, &zek_sub_limbs_sig,
    &twosum_f64_sig,         &two_sum_sig,       &two_product_sig,   &compensated_sum_sig,
};

// Knuth's TwoSum, for operands in either order of magnitude:
//   s = a + b
//   v = s - a
//   e = (a - (s - v)) + (b - v)
// so that a + b == s + e exactly (for finite float64 operands) while nothing
// overflows.  Each step is one interpreter operator, so on tensors one
// elementwise torch operation with its own rounding, in the order written:
// the error is exact only when every step is rounded on its own.
struct SumAndError {
  Object sum;
  Object error;
};
SumAndError two_sum_step(Handle a, Handle b);

// ---------------------------------------------------------------------------
// Small pieces of the interpreter's own semantics that the core files share.

// obj[key], the interpreter's subscription (tensors, lists, strings alike).
inline Object subscript(Handle obj, Handle key) { return check(PyObject_GetItem(obj.ptr(), key.ptr())); }

// `for item in iterable: f(item)`, with the iteration protocol's errors.
template <class F>
void for_each_item(Handle iterable, F&& f) {
  Object it = check(PyObject_GetIter(iterable.ptr()));
  while (true) {
    Object item = Object::steal(PyIter_Next(it.ptr()));
    if (!item.valid()) break;
    f(item);
  }
  if (PyErr_Occurred()) throw_error();
}

}  // namespace zek
