// zek_asin, zek_acos, zek_atan and zek_atan2.
//
// asin: |x| <= 1/2 sums the series at |x|; above, the reflection
//   asin a = pi/2 - 2 asin s,  s = sqrt((1 - a) / 2) <= 1/2,
// where 1 - a and the halving are exact, and the rounding of the square root
// enters through the derivative: s + d with d = (z - s^2) / (2 s) (s^2 exact
// by TwoProduct), asin(s + d) = asin s + d (1 + s^2/2).  NaN outside [-1, 1].
//
// acos: from zek_asin at the same reduced argument, never as pi/2 - asin x
// where that cancels:
//   |x| <= 1/2:  pi/2 - asin x
//   x > 1/2:     2 asin s
//   x < -1/2:    pi - 2 asin s
//
// atan: three ranges of a = |x|, each bringing the series argument t to
// |t| <= tan(pi/8):
//   a <= tan(pi/8):               atan t,        t = a
//   tan(pi/8) < a <= tan(3pi/8):  pi/4 + atan t, t = (a - 1) / (a + 1)
//   a > tan(3pi/8):               pi/2 - atan t, t = 1 / a
// t carried as a double-double (its low part through atan(t + d) =
// atan t + d / (1 + t^2)).
//
// atan2: zek_atan(|y| / |x|), then pi - that for a negative x (sign bit),
// the IEEE special cases (zeros of either sign, infinities, NaN), and the
// sign of y.
//
// The constants pi/4, pi/2 and pi are double-doubles; odd functions work on
// |x| and take the sign bit of x at the end, so they are odd bit for bit.
// Measured against mpmath at 50 digits (tests/series): asin and atan within
// 1 ulp, acos and atan2 within 2 ulp, over the whole float64 range.
#include <cmath>

#include "elementwise/common.hpp"
#include "series/engine.hpp"
#include "series/series.hpp"

namespace zek {
namespace {

using namespace series;

constexpr double kQuarterPiHi = 0x1.921fb54442d18p-1, kQuarterPiLo = 0x1.1a62633145c07p-55;
constexpr double kHalfPiHi = 0x1.921fb54442d18p+0, kHalfPiLo = 0x1.1a62633145c07p-54;
constexpr double kPiHi = 0x1.921fb54442d18p+1, kPiLo = 0x1.1a62633145c07p-53;
constexpr double kThreeQuarterPi = 0x1.2d97c7f3321d2p+1;  // the float64 nearest 3 pi/4
constexpr double kTanEighthPi = 0x1.a827999fcef32p-2;
constexpr double kTanThreeEighthsPi = 0x1.3504f333f9de6p+1;
// Above this the low part of 1/a is far below anything that reaches the
// result, and TwoProduct's split would overflow near 1e300.
constexpr double kReciprocalCorrectionLimit = 0x1p60;

// asin a for 0 <= a (NaN beyond 1).
Object asin_of_magnitude(const Math& m, Handle a, long long n_terms) {
  Object z = (1.0 - a) * 0.5;  // exact for a >= 1/2
  Object s = m.fn("sqrt"_n, {z});
  Pair s_squared = m.two_product(s, s);
  Object residual = z - s_squared.hi;
  residual = residual - s_squared.lo;
  Object s_lo = m.where(greater(z, 0.0), Handle(residual / Handle(s + s)), m.zeros());

  Object reflected = greater(a, 0.5);
  Object t = m.where(reflected, s, a);
  Pair sum = asin_series(m, t, n_terms);

  Object correction = s_lo * Handle((z * 0.5) + 1.0);
  Object twice_hi = sum.hi * 2.0;
  Object twice_lo = sum.lo * 2.0;
  twice_lo = twice_lo + correction * 2.0;
  Object far = m.constant_minus(kHalfPiHi, kHalfPiLo, twice_hi, twice_lo);
  Object value = m.where(reflected, far, sum.value());
  return m.where(greater(a, 1.0), m.full(NAN), value);
}

Object zek_asin(const Call& c, Handle x, Int n_terms, bool return_zek) {
  long long n = term_count(n_terms);
  return symmetric_function(c, x, return_zek, Symmetry::kOdd,
                            [n](const Math& m, Handle a) { return asin_of_magnitude(m, a, n); });
}

Object zek_acos(const Call& c, Handle operand, bool return_zek) {
  Object x = float64_operand(c, operand);
  Math m(c, x);
  Object a = m.abs(x);
  Object z = (1.0 - a) * 0.5;
  Object s = m.fn("sqrt"_n, {z});  // NaN for |x| > 1, and asin passes it on
  Object reflected = greater(a, 0.5);
  Object t = m.where(reflected, s, x);
  Object asin_t = c.global("zek_asin"_n)({t});
  Object zero = m.zeros();

  Object middle = m.constant_minus(kHalfPiHi, kHalfPiLo, asin_t, zero);
  Object twice = asin_t * 2.0;  // exact
  Object negative = m.constant_minus(kPiHi, kPiLo, twice, zero);
  Object far = m.where(greater(x, 0.0), twice, negative);
  Object result = m.where(reflected, far, middle);
  return finish(c, return_zek, result, x);
}

// atan a for 0 <= a.
Object atan_of_magnitude(const Math& m, Handle a, long long n_terms) {
  Object one = m.full(1.0);

  // t = (a - 1) / (a + 1) with its low part: numerator and denominator as
  // double-doubles, then one correction step of the quotient.
  Object minus_one = m.full(-1.0);
  Pair num = m.two_sum(a, minus_one);
  Pair den = m.two_sum(a, one);
  Object q_mid = num.hi / den.hi;
  Pair back = m.two_product(q_mid, den.hi);
  Object rem = num.hi - back.hi;
  rem = rem - back.lo;
  rem = rem + num.lo;
  rem = rem - Handle(q_mid * den.lo);
  Object q_mid_lo = rem / den.hi;

  // t = 1 / a with its low part (1 - t a) / a.
  Object q_far = 1.0 / a;
  Pair unit = m.two_product(q_far, a);
  Object unit_rem = 1.0 - unit.hi;
  unit_rem = unit_rem - unit.lo;
  Object q_far_lo = unit_rem / a;
  q_far_lo = m.where(less_equal(a, kReciprocalCorrectionLimit), q_far_lo, m.zeros());

  Object near_range = less_equal(a, kTanEighthPi);
  Object far_range = greater(a, kTanThreeEighthsPi);
  Object t = m.where(far_range, q_far, q_mid);
  t = m.where(near_range, a, t);
  Object t_lo = m.where(far_range, q_far_lo, q_mid_lo);
  t_lo = m.where(near_range, m.zeros(), t_lo);

  Pair sum = atan_series(m, t, n_terms);
  Object t_squared = t * t;
  Object slope = t_squared + 1.0;
  Object lo = sum.lo + Handle(t_lo / slope);

  Object middle = m.constant_plus(kQuarterPiHi, kQuarterPiLo, sum.hi, lo);
  Object far = m.constant_minus(kHalfPiHi, kHalfPiLo, sum.hi, lo);
  Object near = sum.hi + lo;
  Object value = m.where(far_range, far, middle);
  return m.where(near_range, near, value);
}

Object zek_atan(const Call& c, Handle x, Int n_terms, bool return_zek) {
  long long n = term_count(n_terms);
  return symmetric_function(c, x, return_zek, Symmetry::kOdd,
                            [n](const Math& m, Handle a) { return atan_of_magnitude(m, a, n); });
}

Object zek_atan2(const Call& c, Handle y_in, Handle x_in, bool return_zek) {
  Object y_operand = elementwise::collapse_if_zek(c, y_in);
  Object x_operand = elementwise::collapse_if_zek(c, x_in);
  elementwise::require_cuda(y_operand);
  elementwise::require_cuda(x_operand);
  Object y = y_operand.attr("double"_n)();
  Object x = x_operand.attr("double"_n)();

  Object ay = c.global("torch"_n).attr("abs"_n)({y});
  Object ax = c.global("torch"_n).attr("abs"_n)({x});
  Object base = c.global("zek_atan"_n)({ay / ax});  // in [0, pi/2], NaN for 0/0 and inf/inf
  Math m(c, base);
  Object x_negative = m.signbit(x);
  Object value = m.where(x_negative, m.constant_minus(kPiHi, kPiLo, base, m.zeros()), base);

  // The IEEE special cases, each overriding what came before.
  Object y_inf = m.fn("isinf"_n, {ay});
  Object x_inf = m.fn("isinf"_n, {ax});
  Object x_finite = m.fn("isfinite"_n, {ax});
  value = m.where(m.fn("logical_and"_n, {y_inf, x_finite}), m.full(kHalfPiHi), value);
  Object both_inf = m.fn("logical_and"_n, {y_inf, x_inf});
  Object diagonal = m.where(x_negative, m.full(kThreeQuarterPi), m.full(kQuarterPiHi));
  value = m.where(both_inf, diagonal, value);
  Object y_zero = equal(ay, 0.0);
  Object axis = m.where(x_negative, m.full(kPiHi), m.zeros());
  value = m.where(y_zero, axis, value);
  Object x_zero_only = m.fn("logical_and"_n, {equal(ax, 0.0), m.fn("logical_not"_n, {y_zero})});
  value = m.where(x_zero_only, m.full(kHalfPiHi), value);
  Object any_nan = m.fn("logical_or"_n, {m.fn("isnan"_n, {ay}), m.fn("isnan"_n, {ax})});
  value = m.where(any_nan, m.full(NAN), value);
  Object final = m.with_sign_of(value, y);
  return finish(c, return_zek, final, y);
}

}  // namespace

extern const Signature zek_asin_sig =
    define<zek_asin>("zek_asin",
                     "TRUE ZEK arcsine using compensated Taylor series.\n"
                     "\n"
                     "    asin(x) = x + x³/6 + 3x⁵/40 + 15x⁷/336 + ...\n"
                     "            = sum over n >= 0 of (2n)! / (4ⁿ (n!)² (2n+1)) · x^(2n+1)\n"
                     "\n"
                     "    For |x| > 1/2 the series runs at s = sqrt((1 - |x|)/2) and\n"
                     "    asin(x) = sign(x) (pi/2 - 2 asin(s)); n_terms counts the terms summed\n"
                     "    at |x| or s (both at most 1/2). NaN outside [-1, 1]. Accuracy: within\n"
                     "    1 ulp at the default 25 terms.\n"
                     "    ",
                     arg<"x", "torch.Tensor">(), arg<"n_terms", "int">(25), arg<"return_zek", "bool">(false));

extern const Signature zek_acos_sig =
    define<zek_acos>("zek_acos",
                     "TRUE ZEK arccosine: acos(x) = π/2 - asin(x).\n"
                     "\n"
                     "    Computed without cancellation: pi/2 - asin(x) for |x| <= 1/2, and\n"
                     "    2 asin(s) or pi - 2 asin(s) with s = sqrt((1 - |x|)/2) beyond.\n"
                     "    NaN outside [-1, 1]. Accuracy: within 2 ulp.\n"
                     "    ",
                     arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false));

extern const Signature zek_atan_sig =
    define<zek_atan>("zek_atan",
                     "TRUE ZEK arctangent using compensated Taylor series.\n"
                     "\n"
                     "    atan(x) = x - x³/3 + x⁵/5 - x⁷/7 + ...   for |x| <= 1\n"
                     "    atan(x) = sign(x) π/2 - atan(1/x)         for |x| > 1\n"
                     "\n"
                     "    The series runs at t with |t| <= tan(pi/8): t = |x| below tan(pi/8),\n"
                     "    t = (|x| - 1)/(|x| + 1) up to tan(3pi/8) (atan = pi/4 + atan t), and\n"
                     "    t = 1/|x| beyond (atan = pi/2 - atan t); n_terms counts the terms summed\n"
                     "    at t. Accuracy: within 1 ulp at the default 30 terms.\n"
                     "    ",
                     arg<"x", "torch.Tensor">(), arg<"n_terms", "int">(30), arg<"return_zek", "bool">(false));

extern const Signature zek_atan2_sig =
    define<zek_atan2>("zek_atan2",
                      "TRUE ZEK atan2 using zek_atan with quadrant handling.\n"
                      "\n"
                      "    The angle of (x, y) in [-pi, pi], with the IEEE rules for signed zeros,\n"
                      "    infinities and NaN. Accuracy: within 2 ulp.\n"
                      "    ",
                      arg<"y", "torch.Tensor">(), arg<"x", "torch.Tensor">(), arg<"return_zek", "bool">(false));

}  // namespace zek
