// Error-free transformations (TwoSum, TwoProduct), the compensated sum, and
// the arithmetic of limb lists [hi, err1, ...] that zek_add and zek_sub carry
// through chains.
//
// Every step is one interpreter operator on the operands as they are, so on
// tensors it is one elementwise torch operation with its own float64
// rounding, in exactly the order written beside the code: the error terms
// are exact only when every step is rounded on its own.  Module globals
// (torch, ZEKResult, _two_sum, _zek_add_limbs) are looked up at call time.
#include <cmath>
#include <utility>

#include "core/core.hpp"

namespace zek {
namespace {

Object make_pair(Handle first, Handle second) { return make_tuple({first, second}); }

Py_ssize_t length(Handle h) {
  Py_ssize_t n = PyObject_Size(h.ptr());
  if (n < 0) throw_error();
  return n;
}

Object two_sum(const Call&, Handle a, Handle b) {
  SumAndError r = two_sum_step(a, b);
  return make_pair(r.sum, r.error);
}

}  // namespace

Object error_limb(const Call& c, Handle s, Handle e) {
  Object torch = c.global("torch"_n);
  Object finite = torch.attr("isfinite"_n)({s});
  Object nonzero = compare(e, to_object(0), Py_NE);
  Object keep = torch.attr("logical_and"_n)({finite, nonzero});
  Object zeros = torch.attr("zeros_like"_n)({s});
  Object signed_zero = torch.attr("copysign"_n)({zeros, s});
  return torch.attr("where"_n)({keep, e, signed_zero});
}

namespace {

// Veltkamp's split overflows in factor*a for |a| above about 2**996, and
// Dekker's ah*bh overflows a little before p does.  An operand above
// kSplitLimit is therefore split scaled down by kScaleDown = 2**-64: the
// product's error is then computed for a*2**-64 (and p*2**-64, exact) and
// scaled back up by 2**64.  The limit is chosen so that the scaling is exact
// and nothing underflows: with |a| > 2**500 and b != 0, |p| >= 2**-574, so
// p*2**-64 stays normal and every partial product's lowest bit is at least
// 2**-690; below the limit factor*a <= 2**528 and ah*bh <= 2**1001 cannot
// overflow.  Operands below the limit are split exactly as they are.
constexpr double kSplitLimit = 0x1p500;
constexpr double kScaleDown = 0x1p-64;
constexpr double kScaleUp = 0x1p64;

// cond ? if_true : if_false, elementwise: torch.where for a tensor condition,
// a plain choice where the operands were Python numbers.
Object select(const Call& c, Handle cond, Handle if_true, Handle if_false) {
  if (PyBool_Check(cond.ptr())) return borrow(cond.ptr() == Py_True ? if_true : if_false);
  return c.global("torch"_n).attr("where"_n)({cond, if_true, if_false});
}

// x * factor where cond holds, else x.
Object scale_where(const Call& c, Handle cond, Handle x, double factor) {
  if (PyBool_Check(cond.ptr()) && cond.ptr() == Py_False) return borrow(x);
  Object scaled = x * to_object(factor);
  return select(c, cond, scaled, x);
}

// The error as the caller adds it back: 0 where p is not finite (an
// overflowed product has no representable error; the arithmetic would give
// inf or NaN there).  `abs(p) < inf` is false for inf and NaN alike.
Object error_where_finite(const Call& c, Handle p, Handle e) {
  Object magnitude = check(PyNumber_Absolute(p.ptr()));
  Object finite = compare(magnitude, to_object(HUGE_VAL), Py_LT);
  return select(c, finite, e, to_object(0.0));
}

// TwoProduct: p = a * b and its exact rounding error e.
//
// With a fused multiply-add, e = fma(a, b, -p) is exact.  Without one,
// Veltkamp's split cuts each operand into a high half of 26 bits and a low
// rest (factor = 2**27 + 1), and Dekker's product recovers the error from the
// four partial products:
//   ah = factor*a - (factor*a - a);  al = a - ah      (the same for b)
//   e  = al*bl - (((p - ah*bh) - al*bh) - ah*bl)
// on operands scaled below kSplitLimit as described there.  The factor is the
// left operand of each of its products, as written.  Either way e is exact
// wherever p is finite and the error representable (tiny products lose the
// error's low bits to underflow), and 0 where p is not finite.
Object two_product(const Call& c, Handle a, Handle b) {
  Object p = a * b;
  // Asked anew on every call: a torch that gains or loses fma is followed.
  if (c.global("torch"_n).has_attr("fma"_n)) {
    Object fma = c.global("torch"_n).attr("fma"_n);
    Object neg_p = -p;
    Object e = fma({a, b, neg_p});
    return make_pair(p, error_where_finite(c, p, e));
  }

  Object limit = to_object(kSplitLimit);
  Object big_a = compare(check(PyNumber_Absolute(a.ptr())), limit, Py_GT);
  Object big_b = compare(check(PyNumber_Absolute(b.ptr())), limit, Py_GT);
  Object a_s = scale_where(c, big_a, a, kScaleDown);
  Object b_s = scale_where(c, big_b, b, kScaleDown);
  Object p_s = scale_where(c, big_a, p, kScaleDown);
  p_s = scale_where(c, big_b, p_s, kScaleDown);

  Object factor = to_object(134217729.0);
  Object outer_a = factor * a_s;
  Object inner_a = factor * a_s;
  Object ah = outer_a - (inner_a - a_s);
  Object al = a_s - ah;
  Object outer_b = factor * b_s;
  Object inner_b = factor * b_s;
  Object bh = outer_b - (inner_b - b_s);
  Object bl = b_s - bh;
  Object low = al * bl;
  Object r = p_s - ah * bh;
  r = r - al * bh;
  r = r - ah * bl;
  Object e = low - r;

  e = scale_where(c, big_a, e, kScaleUp);
  e = scale_where(c, big_b, e, kScaleUp);
  return make_pair(p, error_where_finite(c, p, e));
}

// _compensated_sum(terms): the TwoSum cascade over a list.
//   s = terms[0].clone(); e = zeros_like(s)
//   for t in terms[1:]: s, e_t = _two_sum(s, t); e = e + e_t
// The errors are summed plainly and handed back beside the sum, not added.
Object compensated_sum(const Call& c, List terms) {
  if (terms.size() == 0) {
    Object torch = c.global("torch"_n);
    Object sum = torch.attr("tensor"_n)({0.0});
    Object error = torch.attr("tensor"_n)({0.0});
    return make_pair(sum, error);
  }
  Object s = terms.item(0).method("clone"_n);
  Object e = c.global("torch"_n).attr("zeros_like"_n)({s});
  Object rest = check(PyList_GetSlice(terms.ptr(), 1, PY_SSIZE_T_MAX));  // copied before the loop
  for_each_item(rest, [&](Handle t) {
    auto [s_new, e_new] = unpack_pair(c.global("_two_sum"_n)({s, t}));
    e = e + e_new;
    s = s_new;
  });
  return make_pair(s, e);
}

Object extract_zek_tensor(const Call& c, Handle x) {
  if (x.isinstance(c.global("ZEKResult"_n))) return make_pair(x.method("collapse"_n), Py_True);
  return make_pair(x, Py_False);
}

Object get_zek_limbs(const Call& c, Handle x) {
  if (x.isinstance(c.global("ZEKResult"_n))) return x.attr("limbs"_n);  // the very list it holds
  return make_list({x.method("double"_n)});
}

// The limb key: minus the largest magnitude in the tensor, as a Python float,
// so that an ascending sort puts the largest limbs first.  A limb with no
// elements has no largest magnitude (max() of it raises); it holds nothing,
// so it counts as a zero limb and empty operands add like any others.
Object limb_key(const Call&, Handle t) {
  if (as_ssize(t.method("numel"_n)) == 0) return to_object(-0.0);
  return -t.method("abs"_n).method("max"_n).method("item"_n);
}

const Signature limb_key_sig = define<limb_key>("_zek_add_limbs.<locals>.<lambda>", nullptr, arg<"t">());

// sorted(limbs, key=<limb key>): the built-in stable sort, one key per limb,
// with a key function made afresh for each sort.
Object sort_by_magnitude(const Call& c, Handle limbs) {
  Object sorted = c.global("sorted"_n);
  Object key = make_function(c.module(), limb_key_sig);
  return sorted({limbs, kw("key"_n, key)});
}

// _zek_add_limbs(x_limbs, y_limbs, device)
//
//   all = x_limbs + y_limbs, sorted by decreasing largest magnitude
//   acc = all[0].clone()
//   for limb in all[1:]:
//       s = acc + limb; v = s - acc; e = (acc - (s - v)) + (limb - v)
//       e = error_limb(s, e)        (0 where s is not finite, zeros signed as s)
//       acc = s
//       keep e if any element of it is non-zero
//   limbs = [acc] + kept errors, cut to the four largest when longer
//
// Adding from the largest limb down keeps each error small against the
// running sum.  An element whose sum overflowed (or met an inf or NaN) gets a
// zero error, so it costs the other elements of its tensor nothing: the
// error tensor is kept whenever any element of it is non-zero.  A single
// limb comes back untouched; two empty lists give a ZEKResult with no limbs,
// whose value is 0.
Object zek_add_limbs(const Call& c, Handle x_limbs, Handle y_limbs, Handle device) {
  Object all_limbs = x_limbs + y_limbs;
  Py_ssize_t n = length(all_limbs);
  if (n == 0) return c.global("ZEKResult"_n)({check(PyList_New(0)), device});
  if (n == 1) return c.global("ZEKResult"_n)({all_limbs, device});

  Object sorted_limbs = sort_by_magnitude(c, all_limbs);
  Object result_limbs = check(PyList_New(0));
  Object acc = sorted_limbs.item(0).method("clone"_n);
  Py_ssize_t count = length(sorted_limbs);
  for (Py_ssize_t i = 1; i < count; ++i) {
    Object limb = sorted_limbs.item(i);
    SumAndError step = two_sum_step(acc, limb);
    Object e = error_limb(c, step.sum, step.error);
    acc = std::move(step.sum);
    // All-zero errors (of either sign) carry nothing.
    if (compare(e, to_object(0), Py_NE).method("any"_n).method("item"_n).truthy()) list_append(result_limbs, e);
  }
  check_status(PyList_Insert(result_limbs.ptr(), 0, acc.ptr()));

  if (PyList_GET_SIZE(result_limbs.ptr()) > 4) {
    Object largest = sort_by_magnitude(c, result_limbs);
    result_limbs = check(PySequence_GetSlice(largest.ptr(), 0, 4));
  }
  return c.global("ZEKResult"_n)({result_limbs, device});
}

// _zek_sub_limbs(x_limbs, y_limbs, device): x + (-y), negating each limb of y
// (exact) into a new list.
Object zek_sub_limbs(const Call& c, Handle x_limbs, Handle y_limbs, Handle device) {
  Object neg_y = check(PyList_New(0));
  for_each_item(y_limbs, [&](Handle limb) { list_append(neg_y, -limb); });
  return c.global("_zek_add_limbs"_n)({x_limbs, neg_y, device});
}

constexpr const char* kPairReturn = "Tuple[torch.Tensor, torch.Tensor]";

}  // namespace

SumAndError two_sum_step(Handle a, Handle b) {
  Object s = a + b;
  Object v = s - a;
  Object a_part = a - (s - v);  // one statement per step: C++ leaves the
  Object b_part = b - v;        // order of an operator's operands open
  Object e = a_part + b_part;
  return {std::move(s), std::move(e)};
}

extern const Signature two_sum_sig =
    define<two_sum>("_two_sum", "TwoSum: Error-free addition.\n\nReturns (s, e) where a + b = s + e exactly.",
                    arg<"a", "torch.Tensor">(), arg<"b", "torch.Tensor">(), returns(kPairReturn));

extern const Signature twosum_f64_sig = define<two_sum>("_twosum_f64", "TwoSum in FP64: a + b = s + e EXACTLY.",
                                                        arg<"a", "torch.Tensor">(), arg<"b", "torch.Tensor">());

extern const Signature two_product_sig = define<two_product>(
    "_two_product", "TwoProduct: Error-free multiplication.\n\nReturns (p, e) where a * b = p + e exactly.",
    arg<"a", "torch.Tensor">(), arg<"b", "torch.Tensor">(), returns(kPairReturn));

extern const Signature compensated_sum_sig = define<compensated_sum>(
    "_compensated_sum", "Sum a list of terms with full error tracking.\n\nReturns (sum, accumulated_error).",
    arg<"terms", "List[torch.Tensor]">(), returns(kPairReturn));

extern const Signature extract_zek_tensor_sig = define<extract_zek_tensor>(
    "_extract_zek_tensor", "Extract tensor from ZEKResult or return tensor as-is. Returns (tensor, is_zek).",
    arg<"x">());

extern const Signature get_zek_limbs_sig =
    define<get_zek_limbs>("_get_zek_limbs", "Get all limbs from ZEKResult or wrap tensor as single-limb.", arg<"x">());

extern const Signature zek_add_limbs_sig = define<zek_add_limbs>("_zek_add_limbs",
                                                                 "Add two sets of ZEK limbs using TwoSum cascade.",
                                                                 arg<"x_limbs">(), arg<"y_limbs">(), arg<"device">());

extern const Signature zek_sub_limbs_sig = define<zek_sub_limbs>("_zek_sub_limbs",
                                                                 "Subtract y_limbs from x_limbs using TwoSum cascade.",
                                                                 arg<"x_limbs">(), arg<"y_limbs">(), arg<"device">());

}  // namespace zek
