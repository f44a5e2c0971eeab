// The Decimal forms of the reductions.
//
// Each runs a reduction with its limbs kept (return_zek=True) and turns them
// into one Decimal with ZEKResult.to_decimal: every limb converted to its
// exact value and the limbs added without rounding.  What is rounded, and
// where:
//   division by a count, sqrt()      the calling thread's decimal context
//                                    (1000 digits on the importing thread)
//   float(mean) in the variance      to the nearest float64
//   deviations, squares              float64 tensor arithmetic, per element
//   the limbs themselves             what the kernel's contract gives: the
//                                    exact total when four doubles (the sum)
//                                    or two (product, running sums) hold it
// None starts a kernel itself; each calls the module's functions by name.
#include "reductions/reductions.hpp"

#include "core/core.hpp"
#include "reductions/common.hpp"

namespace zek {
namespace {

using namespace reductions;

// Control passes to zek_sum with dim left None and exact left True, which selects the sequential
// four-limb kernel. If those defaults changed in zek_sum's signature, this sum would change with
// them. zek_sum also brings its own CUDA check and flattening, so x may have any shape here.
Object zek_sum_exact(const Call& c, Handle x) {
  // return_zek=True keeps the low limbs; the plain call would collapse them into one tensor. For
  // [1e16, 1.0] the first limb is 1e16 and the second 1, so the Decimal is 10000000000000001,
  // while a single float64 could only say 10000000000000000.
  Object result = c.global("zek_sum"_n)({x, kw("return_zek"_n, true)});
  return result.attr("to_decimal"_n)();
}

// The limbs are joined before the division, so the quotient is rounded once. zek_mean with
// return_zek=True would not do here: it divides each limb on its own and rounds every quotient.
Object zek_mean_exact(const Call& c, Handle x) {
  Object sum_result = c.global("zek_sum"_n)({x, kw("return_zek"_n, true)});
  // A Decimal built from an int is exact in any context, so the count adds no rounding of its own.
  Object n = c.global("Decimal"_n)({x.attr("numel"_n)()});
  Object total = sum_result.attr("to_decimal"_n)();
  return total / n;
}

// Two passes over the data: the exact mean first, then the exact sum of squared deviations from
// it. For [1, 2, 3, 6] the mean is 3, the deviations are -2, -1, 0, 3 and the squares sum to 14,
// giving 14/3 unbiased and 14/4 = 3.5 biased.
Object zek_var_exact(const Call& c, Handle x, bool unbiased) {
  Object x_f64 = x.attr("double"_n)().attr("flatten"_n)();
  Py_ssize_t n = element_count(x_f64);
  // An empty x already divides zero by zero here, so where the context traps that, the exception
  // leaves from this call and no deviation is computed.
  Object mean_dec = c.global("zek_mean_exact"_n)({x});
  // torch.tensor(float(mean_dec), dtype=torch.float64, device=x.device), in
  // that order.
  Object tensor = c.global("torch"_n).attr("tensor"_n);
  // The deviations are float64 tensor arithmetic, so the long Decimal must shrink to one float64
  // first. If that moves the mean by e, the sum of squares grows by n * e * e in exact arithmetic,
  // which is tiny for a nearest-float64 e.
  Object mean_float = check(PyNumber_Float(mean_dec.ptr()));
  // The dtype has to be given: torch.tensor makes a Python float float32 by default, which would
  // cut the mean to 24 significant bits before the subtraction.
  Object mean_tensor =
      tensor({mean_float, kw("dtype"_n, c.global("torch"_n).attr("float64"_n)), kw("device"_n, x.attr("device"_n))});
  // The mean is a 0-d tensor, so it broadcasts over the flat copy and gives one deviation per
  // element.
  Object diff = x_f64 - mean_tensor;
  Object diff_sq = diff * diff;
  Object sum_sq = c.global("zek_sum_exact"_n)({diff_sq});
  // With one finite element and unbiased=True both the sum and this divisor are 0. Decimal treats
  // 0 / 0 as InvalidOperation, not as DivisionByZero.
  Object divisor = c.global("Decimal"_n)({unbiased ? n - 1 : n});
  return sum_sq / divisor;
}

// The variance's division and the root are rounded one after the other in the same thread's
// context. For [2, 4, 4, 4, 5, 5, 7, 9] with unbiased=False the squares sum to 32, the variance is
// 4 and the result 2.
Object zek_std_exact(const Call& c, Handle x, bool unbiased) {
  Object variance = c.global("zek_var_exact"_n)({x, kw("unbiased"_n, unbiased)});
  return variance.attr("sqrt"_n)();
}

// This does not go through zek_norm, whose kernel returns one float64; it squares here and sums
// through zek_sum_exact. For [3, 4] the sum is 25 and the norm 5.
Object zek_norm_exact(const Call& c, Handle x, Int p) {
  // Checked before any tensor work, so an unsupported p costs nothing.
  require_p_is_2("zek_norm_exact", p);
  Object x_f64 = x.attr("double"_n)().attr("flatten"_n)();
  // The elements are not scaled first, so the range of the squares limits the input: [1e200]
  // squares past the largest float64 and gives Infinity, although its norm would fit.
  Object x_sq = x_f64 * x_f64;
  Object sum_sq = c.global("zek_sum_exact"_n)({x_sq});
  return sum_sq.attr("sqrt"_n)();
}

Object zek_prod_exact(const Call& c, Handle x) {
  // Both limbs are needed: 134217729 * 134217729 is 18014398777917441, held as the value
  // 18014398777917440 and the error 1. Without return_zek=True zek_prod adds the two in float64
  // and the 1 is lost.
  Object result = c.global("zek_prod"_n)({x, kw("return_zek"_n, true)});
  return result.attr("to_decimal"_n)();
}

// One Decimal per position: the exact value of the value limb plus that of
// the error limb there, as result.to_decimal(index=position) gives it.  Both
// limbs are read back once (tolist) rather than one element per position,
// and each pair is added as to_decimal adds: from Decimal(0), value first, in
// its never-rounding context, so every Decimal is the same, digit for digit.
Object zek_cumsum_exact(const Call& c, Handle x) {
  Object result = c.global("zek_cumsum"_n)({x, kw("return_zek"_n, true)});
  // Flattened only for its count, which must match the length of both limb lists below.
  Object x_flat = x.attr("flatten"_n)();
  Py_ssize_t n = element_count(x_flat);
  Object limbs = result.attr("limbs"_n);
  // zek_cumsum gives its limbs x's shape, and tolist would nest the rows of a matrix and return a
  // bare float for a 0-d tensor. Flattening first makes it one flat list of Python floats, each
  // holding its float64 unchanged.
  Object values = subscript(limbs, to_object(0)).attr("flatten"_n)().attr("tolist"_n)();
  Object errors = subscript(limbs, to_object(1)).attr("flatten"_n)().attr("tolist"_n)();
  Object to_exact = c.global("ZEKResult"_n).attr("_fp64_to_decimal"_n);
  Object zero = c.global("Decimal"_n)({0});
  Object add = exact_sum_context().attr("add"_n);
  // The new list has n empty slots, so it must not reach other code until the loop has filled them
  // all. For n == 0 it is returned as it is, an empty list.
  Object decimals = check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Object value = to_exact({values.item(i)});
    Object error = to_exact({errors.item(i)});
    // For [9007199254740992, 1] the second position has value 9007199254740992 and error 1, since
    // float64 cannot hold their sum; the Decimal is 9007199254740993.
    Object total = add({add({zero, value}), error});
    // PyList_SET_ITEM takes over the reference it is given, so release() must hand it on; passing
    // ptr() would leave two owners for one reference. It also does not free an earlier entry, so
    // each slot is set once.
    PyList_SET_ITEM(decimals.ptr(), i, total.release());
  }
  return decimals;
}

// A vector is summed as it is: its diagonal matrix would hold n * n elements
// to contribute the same n (zeros add nothing to a Decimal sum).
Object zek_trace_exact(const Call& c, Handle x) {
  if (as_ssize(x.attr("dim"_n)()) == 1) return c.global("zek_sum_exact"_n)({x.attr("double"_n)()});
  // torch.diag takes the main diagonal of a matrix that need not be square: [[1, 2, 3], [4, 5, 6]]
  // gives [1, 5] and a trace of 6. It raises for a 0-d tensor or for three or more dimensions.
  Object diag = c.global("torch"_n).attr("diag"_n)({x.attr("double"_n)()});
  return c.global("zek_sum_exact"_n)({diag});
}

// Digits past about the sixteenth describe the float64, not the logarithm. For [0, 0] the true
// value is 0.69314718055994530941..., while the nearest float64 is 0.69314718055994528622... For
// an empty x the kernel's result is minus infinity.
Object zek_logsumexp_exact(const Call& c, Handle x) {
  Object result = c.global("zek_logsumexp"_n)({x, kw("return_zek"_n, false)});
  return c.global("ZEKResult"_n).attr("_fp64_to_decimal"_n)({result.attr("item"_n)()});
}

}  // namespace

// The header declares this object and lists its address in kReductionsFunctions, which the
// start-up reads. A further Decimal form needs its definition here and both entries there.
extern const Signature zek_sum_exact_sig =
    define<zek_sum_exact>("zek_sum_exact",
                          "TRUE ZERO COMPUTATIONAL ERROR sum.\n"
                          "\n"
                          "Returns the sum of the float64 values stored in x as a Decimal, free of\n"
                          "computational error: the sequential zek_sum accumulates them exactly and\n"
                          "rounds the total greedily into four float64 limbs, and each limb is converted\n"
                          "to its exact Decimal value and the four are added without rounding.  The\n"
                          "Decimal is the exact sum whenever four float64 limbs can hold it (they hold it\n"
                          "to within half a unit in the last place of the fourth limb otherwise).  An inf\n"
                          "or NaN element, or a sum beyond the largest float64, gives Decimal's Infinity\n"
                          "or NaN.  The inputs keep their representation error: 0.1 has no exact\n"
                          "float64 form.\n"
                          "\n"
                          "Example:\n"
                          "    >>> x = torch.tensor([0.1] * 10, dtype=torch.float64).cuda()\n"
                          "    >>> zek_sum_exact(x).normalize()  # ten times float64(0.1), exactly\n"
                          "    Decimal('1.000000000000000055511151231257827021181583404541015625')",
                          arg<"x", "torch.Tensor">(), returns("Decimal"));

// A quotient that does not terminate, such as 1/3 for [0, 0, 1], fills whatever precision the
// context has, so the same call can return different Decimals on two threads.
extern const Signature zek_mean_exact_sig =
    define<zek_mean_exact>("zek_mean_exact",
                           "TRUE ZERO COMPUTATIONAL ERROR mean.\n"
                           "\n"
                           "The exact Decimal sum of zek_sum_exact divided by n, the element count; the\n"
                           "division is rounded to the calling thread's decimal context (1000 digits on\n"
                           "the thread that imported the module, 28 by default elsewhere).  An empty x\n"
                           "divides its zero sum by zero: decimal.InvalidOperation where the context\n"
                           "traps it (as by default), else Decimal('NaN').",
                           arg<"x", "torch.Tensor">(), returns("Decimal"));

extern const Signature zek_var_exact_sig =
    define<zek_var_exact>("zek_var_exact",
                          "TRUE ZERO COMPUTATIONAL ERROR variance.\n"
                          "\n"
                          "The squared differences are accumulated exactly, as zek_sum_exact sums: their\n"
                          "Decimal sum divided by n - 1 (unbiased, the default) or n, the division rounded\n"
                          "to the calling thread's decimal context.  Rounded before the sum: the Decimal\n"
                          "mean is made the nearest float64, and each deviation from it and each square is\n"
                          "one float64 operation (a square, or their sum, beyond the largest float64 gives\n"
                          "Infinity).  An empty x, or one element with unbiased=True, divides by zero\n"
                          "(decimal.InvalidOperation).",
                          arg<"x", "torch.Tensor">(), arg<"unbiased", "bool">(true), returns("Decimal"));

// zek_std_exact passes unbiased on explicitly, so this default is independent of the one in
// zek_var_exact's signature. Change them together, or the default deviation will no longer be the
// root of the default variance.
extern const Signature zek_std_exact_sig =
    define<zek_std_exact>("zek_std_exact",
                          "TRUE ZERO COMPUTATIONAL ERROR standard deviation.\n"
                          "\n"
                          "The Decimal square root of zek_var_exact: the square root is approximate\n"
                          "(rounded to the calling thread's decimal context), its input the variance as\n"
                          "zek_var_exact gives it (float64 mean and squares, their exact sum, one rounded\n"
                          "division).",
                          arg<"x", "torch.Tensor">(), arg<"unbiased", "bool">(true), returns("Decimal"));

extern const Signature zek_norm_exact_sig =
    define<zek_norm_exact>("zek_norm_exact",
                           "TRUE ZERO COMPUTATIONAL ERROR L2 norm.\n"
                           "\n"
                           "The square root of the exactly accumulated sum of squares: each square is one\n"
                           "rounded float64 multiplication, their sum is exact as in zek_sum_exact, and the\n"
                           "Decimal square root is rounded to the calling thread's decimal context.  So a\n"
                           "square below the smallest float64 counts as 0, and a square or a sum beyond the\n"
                           "largest gives Infinity.  Only p=2 is supported; any other p raises ValueError.",
                           arg<"x", "torch.Tensor">(), arg<"p", "int">(2), returns("Decimal"));

extern const Signature zek_prod_exact_sig =
    define<zek_prod_exact>("zek_prod_exact",
                           "TRUE ZERO COMPUTATIONAL ERROR product.\n"
                           "\n"
                           "The product of all elements with all precision its two limbs keep: the exact\n"
                           "Decimal sum of zek_prod's value and error limbs.  The product kernel is\n"
                           "compensated, not exact: the two limbs' sum is within about 2 n**2 2**-106 of\n"
                           "the true product, relatively; where the value is zero, infinite or NaN the\n"
                           "error limb is zero.  The empty product is 1.",
                           arg<"x", "torch.Tensor">(), returns("Decimal"));

// The list is flat whatever the shape of x: [[1, 2], [3, 4]] gives 1, 3, 6, 10.
extern const Signature zek_cumsum_exact_sig =
    define<zek_cumsum_exact>("zek_cumsum_exact",
                             "TRUE ZERO COMPUTATIONAL ERROR cumulative sum.\n"
                             "\n"
                             "One Decimal for each position of x in row-major order: the exact Decimal sum of\n"
                             "zek_cumsum's two limbs there, the running sum up to and including that\n"
                             "position.  It is the exact running sum whenever two float64 limbs can hold it\n"
                             "(otherwise within half a unit in the last place of the error limb).",
                             arg<"x", "torch.Tensor">(), returns("List[Decimal]"));

extern const Signature zek_trace_exact_sig =
    define<zek_trace_exact>("zek_trace_exact",
                            "TRUE ZERO COMPUTATIONAL ERROR matrix trace.\n"
                            "\n"
                            "The Decimal sum of the diagonal, as zek_sum_exact sums it: the main diagonal of\n"
                            "a matrix; a vector stands for its diagonal matrix, so its own elements.",
                            arg<"x", "torch.Tensor">(), returns("Decimal"));

extern const Signature zek_logsumexp_exact_sig =
    define<zek_logsumexp_exact>("zek_logsumexp_exact",
                                "TRUE ZERO COMPUTATIONAL ERROR logsumexp.\n"
                                "\n"
                                "The exact Decimal value of the one float64 that zek_logsumexp returns.  The\n"
                                "sum of the shifted exponentials is exact, while the exponentials are\n"
                                "approximate (each within about an ulp) and the result is one float64, within\n"
                                "a few ulp of the true log-sum-exp; only its conversion to Decimal is exact.",
                                arg<"x", "torch.Tensor">(), returns("Decimal"));

}  // namespace zek
