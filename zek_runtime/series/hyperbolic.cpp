// zek_sinh and zek_cosh.
//
// |x| <= 1: the series at x itself (every term has the sign of x, so the sum
// is well conditioned).  |x| > 1: from a = k ln 2 + r, |r| <= ln(2)/2
// (reduction.hpp), with S = sinh r and C = cosh r from the series,
//   e^r = C + S,  e^-r = C - S,
//   sinh a = 2^(k-1) (e^r - 2^-2k e^-r),  cosh a = 2^(k-1) (e^r + 2^-2k e^-r),
// everything up to the last scaling carried as double-doubles, so the one
// value rounded is the bracket, and the power of two (applied in two halves,
// as 2^(k-1) itself may overflow) is exact or overflows to +inf, exactly
// where the true value overflows.  sinh is odd and cosh even bit for bit:
// both work on |x|.
//
// Measured against mpmath at 50 digits (tests/series): within 1 ulp at the
// default 20 terms over the whole float64 range.
#include "series/engine.hpp"
#include "series/reduction.hpp"
#include "series/series.hpp"

namespace zek {
namespace {

using namespace series;

// sinh a or cosh a for a = |x|: one sinh and one cosh series per element,
// at a itself up to 1 and at the reduced argument beyond.
Object hyperbolic_of_magnitude(const Math& m, Handle a, long long n_terms, bool cosh) {
  Object far = greater(a, 1.0);
  Ln2Reduction red = reduce_ln2(m, a);
  Object r = m.where(far, red.r.hi, a);
  Pair s = sinh_series(m, r, n_terms);
  Pair c = cosh_series(m, r, n_terms);
  Object near = cosh ? c.value() : s.value();

  Object s_lo = s.lo + Handle(red.r.lo * c.hi);  // sinh(r + d) = S + d C
  Object c_lo = c.lo + Handle(red.r.lo * s.hi);  // cosh(r + d) = C + d S
  Pair grow = m.two_sum(c.hi, s.hi);             // e^r
  Object grow_lo = grow.lo + Handle(c_lo + s_lo);
  Object minus_s = -s.hi;
  Pair decay = m.two_sum(c.hi, minus_s);  // e^-r
  Object decay_lo = decay.lo + Handle(c_lo - s_lo);

  Object weight = m.fn("pow"_n, {2.0, Handle(red.k * -2.0)});  // 2^-2k, exact or 0
  Object b_hi = decay.hi * weight;
  Object b_lo = decay_lo * weight;
  if (!cosh) {
    b_hi = -b_hi;
    b_lo = -b_lo;
  }
  Pair bracket = m.two_sum(grow.hi, b_hi);
  Object tail = bracket.lo + Handle(grow_lo + b_lo);
  Object value = bracket.hi + tail;

  Object scale = red.k - 1.0;
  Object half = m.fn("floor"_n, {Handle(scale * 0.5)});
  Object rest = scale - half;
  value = value * m.fn("pow"_n, {2.0, half});
  value = value * m.fn("pow"_n, {2.0, rest});
  return m.where(far, value, near);
}

Object zek_sinh(const Call& c, Handle x, Int n_terms, bool return_zek) {
  long long n = term_count(n_terms);
  return symmetric_function(c, x, return_zek, Symmetry::kOdd,
                            [n](const Math& m, Handle a) { return hyperbolic_of_magnitude(m, a, n, false); });
}
Object zek_cosh(const Call& c, Handle x, Int n_terms, bool return_zek) {
  long long n = term_count(n_terms);
  return symmetric_function(c, x, return_zek, Symmetry::kEven,
                            [n](const Math& m, Handle a) { return hyperbolic_of_magnitude(m, a, n, true); });
}

}  // namespace

extern const Signature zek_sinh_sig =
    define<zek_sinh>("zek_sinh",
                     "TRUE ZEK hyperbolic sine using compensated Taylor series.\n"
                     "\n"
                     "    sinh(x) = x + x³/3! + x⁵/5! + x⁷/7! + ...\n"
                     "\n"
                     "    Each term is computed with TwoProduct and accumulated with TwoSum.\n"
                     "    For |x| <= 1 the series runs at x; beyond, at r = |x| - k ln 2\n"
                     "    (|r| <= ln(2)/2), with sinh x rebuilt from e^r and e^-r and overflowing\n"
                     "    to +-inf exactly where the true value does. n_terms counts the terms\n"
                     "    summed at x or r. Accuracy: within 1 ulp over the whole float64 range.\n"
                     "    ",
                     arg<"x", "torch.Tensor">(), arg<"n_terms", "int">(20), arg<"return_zek", "bool">(false));

extern const Signature zek_cosh_sig =
    define<zek_cosh>("zek_cosh",
                     "TRUE ZEK hyperbolic cosine using compensated Taylor series.\n"
                     "\n"
                     "    cosh(x) = 1 + x²/2! + x⁴/4! + x⁶/6! + ...\n"
                     "\n"
                     "    Each term is computed with TwoProduct and accumulated with TwoSum.\n"
                     "    For |x| <= 1 the series runs at x; beyond, at r = |x| - k ln 2\n"
                     "    (|r| <= ln(2)/2), with cosh x rebuilt from e^r and e^-r and overflowing\n"
                     "    to +inf exactly where the true value does. n_terms counts the terms\n"
                     "    summed at x or r. Accuracy: within 1 ulp over the whole float64 range.\n"
                     "    ",
                     arg<"x", "torch.Tensor">(), arg<"n_terms", "int">(20), arg<"return_zek", "bool">(false));

}  // namespace zek
