// Error-free transformations (TwoSum, TwoProduct), the compensated sum, and
// the arithmetic of limb lists [hi, err1, ...] that zek_add and zek_sub carry
// through chains.
//
// Every step is one interpreter operator on the operands as they are, so on
// tensors it is one elementwise torch operation with its own float64
// rounding, in exactly the order written beside the code: the error terms
// are exact only when every step is rounded on its own.  Module globals
// (torch, ZEKResult, _two_sum, _zek_add_limbs) are looked up at call time.
#include <utility>

#include "core/core.hpp"

namespace zek {
namespace {

Object make_pair(Handle first, Handle second) { return make_tuple(first, second); }

Py_ssize_t length(Handle h) {
  Py_ssize_t n = PyObject_Size(h.ptr());
  if (n < 0) throw_error();
  return n;
}

// Knuth's TwoSum, for operands in either order of magnitude:
//   s = a + b
//   v = s - a
//   e = (a - (s - v)) + (b - v)
// so that a + b == s + e exactly while nothing overflows.
Object two_sum_pair(Handle a, Handle b) {
  Object s = a + b;
  Object v = s - a;
  Object a_part = a - (s - v);  // one statement per step: C++ leaves the
  Object b_part = b - v;        // order of an operator's operands open
  Object e = a_part + b_part;
  return make_pair(s, e);
}

Object two_sum(Call& c) { return two_sum_pair(c.arg(0), c.arg(1)); }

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

// TwoProduct: p = a * b and its exact rounding error e.
//
// With a fused multiply-add, e = fma(a, b, -p) is exact.  Without one,
// Veltkamp's split cuts each operand into a high half of 26 bits and a low
// rest (factor = 2**27 + 1), and Dekker's product recovers the error from the
// four partial products:
//   ah = factor*a - (factor*a - a);  al = a - ah      (the same for b)
//   e  = al*bl - (((p - ah*bh) - al*bh) - ah*bl)
// factor*a overflows for |a| above about 1.34e300, which makes e NaN there.
// The factor is the left operand of each of its products, as written.
Object two_product(Call& c) {
  Handle a = c.arg(0), b = c.arg(1);
  Object p = a * b;
  // Asked anew on every call: a torch that gains or loses fma is followed.
  if (c.global("torch"_n).has_attr("fma"_n)) {
    Object fma = c.global("torch"_n).attr("fma"_n);
    Object neg_p = -p;
    return make_pair(p, fma(a, b, neg_p));
  }

  Object factor = to_object(134217729.0);
  Object outer_a = factor * a;
  Object inner_a = factor * a;
  Object ah = outer_a - (inner_a - a);
  Object al = a - ah;
  Object outer_b = factor * b;
  Object inner_b = factor * b;
  Object bh = outer_b - (inner_b - b);
  Object bl = b - bh;
  Object low = al * bl;
  Object r = p - ah * bh;
  r = r - al * bh;
  r = r - ah * bl;
  return make_pair(p, low - r);
}

// _compensated_sum(terms): the TwoSum cascade over a list.
//   s = terms[0].clone(); e = zeros_like(s)
//   for t in terms[1:]: s, e_t = _two_sum(s, t); e = e + e_t
// The errors are summed plainly and handed back beside the sum, not added.
Object compensated_sum(Call& c) {
  Handle terms = c.arg(0);  // exactly a list: the function layer saw to that
  if (PyList_GET_SIZE(terms.ptr()) == 0) {
    Object torch = c.global("torch"_n);
    return make_pair(torch.attr("tensor"_n)(0.0), torch.attr("tensor"_n)(0.0));
  }
  Object s = terms.item(0).attr("clone"_n)();
  Object e = c.global("torch"_n).attr("zeros_like"_n)(s);
  Object rest = check(PyList_GetSlice(terms.ptr(), 1, PY_SSIZE_T_MAX));  // copied before the loop
  for_each_item(rest, [&](Handle t) {
    auto [s_new, e_new] = unpack_pair(c.global("_two_sum"_n)(s, t));
    e = e + e_new;
    s = s_new;
  });
  return make_pair(s, e);
}

Object extract_zek_tensor(Call& c) {
  Handle x = c.arg(0);
  if (x.isinstance(c.global("ZEKResult"_n))) return make_pair(x.attr("collapse"_n)(), Py_True);
  return make_pair(x, Py_False);
}

Object get_zek_limbs(Call& c) {
  Handle x = c.arg(0);
  if (x.isinstance(c.global("ZEKResult"_n))) return x.attr("limbs"_n);  // the very list it holds
  return make_list(x.attr("double"_n)());
}

// The limb key: minus the largest magnitude in the tensor, as a Python float,
// so that an ascending sort puts the largest limbs first.
Object limb_key(Call& c) { return -c.arg(0).attr("abs"_n)().attr("max"_n)().attr("item"_n)(); }

constexpr Param kKeyParams[] = {{"t"}};
const Signature limb_key_sig{
    .name = "<lambda>", .qualname = "_zek_add_limbs.<locals>.<lambda>", .params = kKeyParams, .body = &limb_key};

// sorted(limbs, key=<limb key>): the built-in stable sort, one key per limb,
// with a key function made afresh for each sort.
Object sort_by_magnitude(Call& c, Handle limbs) {
  Object key = make_function(c.module(), limb_key_sig);
  return c.global("sorted"_n)(limbs, kw("key"_n, key));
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
Object zek_add_limbs(Call& c) {
  Handle device = c.arg(2);
  Object all_limbs = c.arg(0) + c.arg(1);
  Py_ssize_t n = length(all_limbs);
  if (n == 0) return c.global("ZEKResult"_n)(check(PyList_New(0)), device);
  if (n == 1) return c.global("ZEKResult"_n)(all_limbs, device);

  Object sorted_limbs = sort_by_magnitude(c, all_limbs);
  Object result_limbs = check(PyList_New(0));
  Object acc = sorted_limbs.item(0).attr("clone"_n)();
  Py_ssize_t count = length(sorted_limbs);
  for (Py_ssize_t i = 1; i < count; ++i) {
    Object limb = sorted_limbs.item(i);
    Object s = acc + limb;
    Object v = s - acc;
    Object acc_part = acc - (s - v);
    Object limb_part = limb - v;
    Object e = error_limb(c, s, acc_part + limb_part);
    acc = s;
    // All-zero errors (of either sign) carry nothing.
    if (compare(e, to_object(0), Py_NE).attr("any"_n)().attr("item"_n)().truthy()) list_append(result_limbs, e);
  }
  check_status(PyList_Insert(result_limbs.ptr(), 0, acc.ptr()));

  if (PyList_GET_SIZE(result_limbs.ptr()) > 4) {
    Object largest = sort_by_magnitude(c, result_limbs);
    result_limbs = check(PySequence_GetSlice(largest.ptr(), 0, 4));
  }
  return c.global("ZEKResult"_n)(result_limbs, device);
}

// _zek_sub_limbs(x_limbs, y_limbs, device): x + (-y), negating each limb of y
// (exact) into a new list.
Object zek_sub_limbs(Call& c) {
  Object neg_y = check(PyList_New(0));
  for_each_item(c.arg(1), [&](Handle limb) { list_append(neg_y, -limb); });
  return c.global("_zek_add_limbs"_n)(c.arg(0), neg_y, c.arg(2));
}

constexpr Param kPairParams[] = {{"a", "torch.Tensor"}, {"b", "torch.Tensor"}};
constexpr Param kTermsParams[] = {{"terms", "List[torch.Tensor]"}};
constexpr Param kXParams[] = {{"x"}};
constexpr Param kLimbListParams[] = {{"x_limbs"}, {"y_limbs"}, {"device"}};

constexpr const char* kPairReturn = "Tuple[torch.Tensor, torch.Tensor]";

}  // namespace

extern const Signature two_sum_sig{
    .name = "_two_sum",
    .doc = "TwoSum: Error-free addition.\n\nReturns (s, e) where a + b = s + e exactly.",
    .params = kPairParams,
    .returns = kPairReturn,
    .body = &two_sum,
};

extern const Signature twosum_f64_sig{
    .name = "_twosum_f64",
    .doc = "TwoSum in FP64: a + b = s + e EXACTLY.",
    .params = kPairParams,
    .body = &two_sum,
};

extern const Signature two_product_sig{
    .name = "_two_product",
    .doc = "TwoProduct: Error-free multiplication.\n\nReturns (p, e) where a * b = p + e exactly.",
    .params = kPairParams,
    .returns = kPairReturn,
    .body = &two_product,
};

extern const Signature compensated_sum_sig{
    .name = "_compensated_sum",
    .doc = "Sum a list of terms with full error tracking.\n\nReturns (sum, accumulated_error).",
    .params = kTermsParams,
    .returns = kPairReturn,
    .body = &compensated_sum,
};

extern const Signature extract_zek_tensor_sig{
    .name = "_extract_zek_tensor",
    .doc = "Extract tensor from ZEKResult or return tensor as-is. Returns (tensor, is_zek).",
    .params = kXParams,
    .body = &extract_zek_tensor,
};

extern const Signature get_zek_limbs_sig{
    .name = "_get_zek_limbs",
    .doc = "Get all limbs from ZEKResult or wrap tensor as single-limb.",
    .params = kXParams,
    .body = &get_zek_limbs,
};

extern const Signature zek_add_limbs_sig{
    .name = "_zek_add_limbs",
    .doc = "Add two sets of ZEK limbs using TwoSum cascade.",
    .params = kLimbListParams,
    .body = &zek_add_limbs,
};

extern const Signature zek_sub_limbs_sig{
    .name = "_zek_sub_limbs",
    .doc = "Subtract y_limbs from x_limbs using TwoSum cascade.",
    .params = kLimbListParams,
    .body = &zek_sub_limbs,
};

}  // namespace zek
