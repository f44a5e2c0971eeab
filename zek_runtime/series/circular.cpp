// zek_sin, zek_cos and zek_tan.
//
// sin and cos reduce |x| to r in [-pi/4, pi/4] and a quadrant (exactly, for
// every float64: reduction.hpp), and sum at r the series the quadrant asks for:
//   quadrant   0        1        2        3
//   sin |x|    sin r    cos r   -sin r   -cos r
//   cos |x|    cos r   -sin r   -cos r    sin r
// then sin(x) = -sin|x| where x carries a sign bit, so both functions are
// odd/even bit for bit.  Arguments below pi/4 are not reduced at all, so no
// result loses relative accuracy near a zero of the function.  The low part
// d of r enters through the derivative: sin(r + d) = sin r + d cos r, and
// cos(r + d) = cos r - d sin r.
//
// Measured against mpmath at 50 digits over the whole float64 range
// (tests/series): within 1 ulp for sin and cos at the default 20 terms, and
// within 2 ulp for tan.
#include "series/engine.hpp"
#include "series/reduction.hpp"
#include "series/series.hpp"

namespace zek {
namespace {

using namespace series;

// sin |x| (sine) or cos |x| of a = |x|: the one series each element needs,
// its sign, and the low part of r through the series' derivative.
Object circular_of_magnitude(const Math& m, Handle a, long long n_terms, bool sine) {
  HalfPiReduction red = reduce_half_pi(m, a);
  Object odd_quadrant = equal(m.fn("fmod"_n, {red.quadrant, 2.0}), 1.0);
  Object sine_row = sine ? m.fn("logical_not"_n, {odd_quadrant}) : odd_quadrant;
  Pair f = circular_series(m, red.r.hi, sine_row, n_terms);
  // d/dr sin r = cos r ~ 1 - r^2/2, d/dr cos r = -sin r ~ -r: enough for a
  // low part below one ulp of r.
  Object r_squared = red.r.hi * red.r.hi;
  Object cos_slope = 1.0 - Handle(r_squared * 0.5);
  Object sin_slope = -red.r.hi;
  Object slope = m.where(sine_row, cos_slope, sin_slope);
  Object lo = f.lo + Handle(red.r.lo * slope);
  Object value = f.hi + lo;
  // sin |x| is negative in quadrants 2 and 3, cos |x| in quadrants 1 and 2.
  Object negative = sine ? greater_equal(red.quadrant, 2.0)
                         : m.fn("logical_or"_n, {equal(red.quadrant, 1.0), equal(red.quadrant, 2.0)});
  Object minus_value = -value;
  return m.where(negative, minus_value, value);
}

Object zek_sin(const Call& c, Handle x, Int n_terms, bool return_zek) {
  long long n = term_count(n_terms);
  return symmetric_function(c, x, return_zek, Symmetry::kOdd,
                            [n](const Math& m, Handle a) { return circular_of_magnitude(m, a, n, true); });
}
Object zek_cos(const Call& c, Handle x, Int n_terms, bool return_zek) {
  long long n = term_count(n_terms);
  return symmetric_function(c, x, return_zek, Symmetry::kEven,
                            [n](const Math& m, Handle a) { return circular_of_magnitude(m, a, n, false); });
}

// sin(x) / cos(x) with both at their default term counts, through the
// module's own zek_sin and zek_cos.  Each is accurate relative to its own
// value, also where the other one vanishes, so the quotient is accurate near
// the zeros and the poles alike.
Object zek_tan(const Call& c, Handle operand, bool return_zek) {
  Object x = collapsed_on_device(c, operand);
  Object sin_x = c.global("zek_sin"_n)({x});
  Object cos_x = c.global("zek_cos"_n)({x});
  Object result = sin_x / cos_x;
  return finish(c, return_zek, result, x);
}

}  // namespace

extern const Signature zek_sin_sig =
    define<zek_sin>("zek_sin",
                    "TRUE ZEK sine using compensated Taylor series.\n"
                    "\n"
                    "    sin(x) = x - x³/3! + x⁵/5! - x⁷/7! + ...\n"
                    "\n"
                    "    Each term is computed with TwoProduct and accumulated with TwoSum.\n"
                    "    x is first reduced exactly to r in [-pi/4, pi/4] and a quadrant; n_terms\n"
                    "    counts the terms of the sine or cosine series summed at r (the default\n"
                    "    20 is beyond what float64 needs). Accuracy: one float64 per element,\n"
                    "    within 1 ulp over the whole float64 range, against about 1e-16 relative\n"
                    "    for plain float64 evaluation.\n"
                    "    ",
                    arg<"x", "torch.Tensor">(), arg<"n_terms", "int">(20), arg<"return_zek", "bool">(false));

extern const Signature zek_cos_sig =
    define<zek_cos>("zek_cos",
                    "TRUE ZEK cosine using compensated Taylor series.\n"
                    "\n"
                    "    cos(x) = 1 - x²/2! + x⁴/4! - x⁶/6! + ...\n"
                    "\n"
                    "    Each term is computed with TwoProduct and accumulated with TwoSum.\n"
                    "    x is first reduced exactly to r in [-pi/4, pi/4] and a quadrant; n_terms\n"
                    "    counts the terms of the cosine or sine series summed at r (the default\n"
                    "    20 is beyond what float64 needs). Accuracy: within 1 ulp over the whole\n"
                    "    float64 range.\n"
                    "    ",
                    arg<"x", "torch.Tensor">(), arg<"n_terms", "int">(20), arg<"return_zek", "bool">(false));

extern const Signature zek_tan_sig = define<zek_tan>("zek_tan",
                                                     "TRUE ZEK tangent: sin(x)/cos(x) using compensated series.",
                                                     arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false));

}  // namespace zek
