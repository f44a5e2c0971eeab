// Double-double evaluation of exp, tanh and the logistic sigmoid: each
// value is carried as an unevaluated sum hi + lo (about 106 bits) built
// from error-free steps (TwoSum, TwoProduct via fma), and rounded to double
// once at the end.  The carried error stays near 2^-75 relative (exp_dd: an
// exact table 2^(j/128), a three-part ln 2 reduction, a degree-7 polynomial
// on |r| <= ln(2)/256 whose truncation is below 2^-83), so the final
// rounding is correct unless the exact result lies within about 2^-22 ulp
// of a rounding boundary: far below 1 ulp everywhere, correctly rounded in
// all but a few cases per million (bench/accuracy.py measures it).
//
// Inline so the kernels' FMA clones (target_clones) inline them too; with
// -ffp-contract=off only the explicit std::fma calls are fused.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "exp2_table.hpp"

namespace zek::dd {

struct DD {
  double hi, lo;
};

// hi + lo == a + b exactly, hi = RN(a + b); needs |a| >= |b| (or a == 0).
inline DD fast_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

inline DD two_sum(double a, double b) {
  const double s = a + b;
  const double v = s - a;
  return {s, (a - (s - v)) + (b - v)};
}

// hi + lo == a * b exactly unless the product under- or overflows.
inline DD two_prod(double a, double b) {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}

inline DD add(DD a, DD b) {
  const DD s = two_sum(a.hi, b.hi);
  return fast_two_sum(s.hi, s.lo + (a.lo + b.lo));
}

// a / b with about 2^-104 relative error: the remainder a - q1 * b is
// exact to that level (TwoProduct), and divided by b it gives q's low part.
inline DD div(DD a, DD b) {
  const double q1 = a.hi / b.hi;
  const DD p = two_prod(q1, b.hi);
  const double r = (((a.hi - p.hi) - p.lo) + a.lo) - q1 * b.lo;
  return fast_two_sum(q1, r / b.hi);
}

// 2^n for n in [-1022, 1023], exactly.
inline double pow2(int n) { return std::bit_cast<double>(static_cast<std::uint64_t>(n + 1023) << 52); }

// 2^k * (hi + lo) with hi in about [0.99, 2.01]: what exp_dd returns, so
// that results far outside the double range stay representable until the
// final rounding.
struct Scaled {
  DD m;
  int k;
};

// expm1(r) for r = rh + rl, |r| <= about ln(2)/256.  r^2 / 2 is kept exact
// (TwoProduct), the terms from r^3/6 on are summed in double: they are
// below 2^-26 relative, so their rounding is below 2^-79.
inline DD expm1_small(double rh, double rl) {
  const DD sq = two_prod(rh, rh);
  const double tail = rh * sq.hi *
                      (1.0 / 6 + rh * (1.0 / 24 + rh * (1.0 / 120 + rh * (1.0 / 720 + rh * (1.0 / 5040)))));
  const DD lead = fast_two_sum(rh, 0.5 * sq.hi);
  // d/dr expm1(r) = e^r, so rl enters as rl * (1 + rh).
  return fast_two_sum(lead.hi, lead.lo + (0.5 * sq.lo + tail + (rl + rl * rh)));
}

// e^x for finite x with |x| <= 1000.  x = m ln(2)/128 + r, m = 128 k + j,
// e^x = 2^k * 2^(j/128) * (1 + expm1(r)).
inline Scaled exp_dd(double x) {
  // Round to the nearest integer by adding and removing 1.5 * 2^52, which
  // leaves no fraction bits (one add, where nearbyint may be a libm call).
  constexpr double kShift = 0x1.8p52;
  const double m_real = (x * kInvStep + kShift) - kShift;
  const auto m = static_cast<std::int64_t>(m_real);
  // m * kStep1 is exact (35-bit constant, |m| < 2^18) and so is x minus it
  // (the two are within a factor of 2 of each other unless m is 0).
  const double a = x - m_real * kStep1;
  const DD p = two_prod(m_real, kStep2);
  const DD r0 = two_sum(a, -p.hi);
  const DD r = fast_two_sum(r0.hi, (r0.lo - p.lo) - m_real * kStep3);
  const DD e = expm1_small(r.hi, r.lo);
  const double* t = kExp2Table[m & ((1 << kExpTableBits) - 1)];
  const DD te = two_prod(t[0], e.hi);
  const DD lead = fast_two_sum(t[0], te.hi);
  const double low = te.lo + t[1] + t[1] * e.hi + t[0] * e.lo;
  return {fast_two_sum(lead.hi, lead.lo + low), static_cast<int>(m >> kExpTableBits)};
}

// 2^k * (hi + lo) as a dd, for k in [-1000, 1000] and a result far from
// under- and overflow (the scaling is then exact).
inline DD unscale(Scaled s) {
  const double f = pow2(s.k);
  return {s.m.hi * f, s.m.lo * f};
}

// RN(2^k * (hi + lo)), including overflow to inf and gradual underflow.
// A subnormal result is rounded once, at its own precision: its value
// scaled by 2^1022 is below 1, so adding 1 makes double rounding round it
// to a multiple of 2^-52, i.e. the result to a multiple of 2^-1074.
inline double round_scaled(Scaled s) {
  if (s.k > -1022) {
    const double v = s.m.hi + s.m.lo;
    if (s.k > 1000) return v * pow2(1000) * pow2(s.k - 1000);
    return v * pow2(s.k);
  }
  if (s.k < -1100) return 0.0;
  const double f = pow2(s.k + 1022);
  const double a = s.m.hi * f;
  const double b = s.m.lo * f;
  if (a >= 1.0) return (a + b) * pow2(-1022);
  const DD one_a = fast_two_sum(1.0, a);
  const double shifted = one_a.hi + (one_a.lo + b);
  return (shifted - 1.0) * pow2(-1022);
}

// e^x correctly rounded but for about one case per million.
inline double exp(double x) {
  if (!(x > -746.0)) return x != x ? x : 0.0;  // NaN, or below half the smallest subnormal
  if (x > 710.0) return HUGE_VAL;
  return round_scaled(exp_dd(x));
}

// tanh(x) = (e^2x - 1) / (e^2x + 1), odd.
inline double tanh(double x) {
  const double ax = std::fabs(x);
  // Below 2^-27, tanh(x) = x (1 - x^2/3 + ...) is x after rounding (also
  // for x = 0, -0 and subnormals); above 20 it is 1 after rounding
  // (1 - tanh(20) < 2^-55).  NaN fails both and the comparisons below.
  if (ax < 0x1p-27) return x;
  if (!(ax <= 20.0)) return ax == ax ? std::copysign(1.0, x) : x;
  DD num, den;
  if (ax < 0x1.62e42fefa39efp-9) {  // 2|x| <= ln(2)/256: no reduction
    num = expm1_small(2 * ax, 0.0);
    den = add(num, {2.0, 0.0});
  } else {
    const DD e = unscale(exp_dd(2 * ax));
    // e >= 1.0027 here, so e - 1 loses at most 9 of the carried bits.
    num = add(e, {-1.0, 0.0});
    den = add(e, {1.0, 0.0});
  }
  const DD q = div(num, den);
  return std::copysign(q.hi + q.lo, x);
}

// 1 / (1 + e^-x), written as e^x / (1 + e^x) for x < 0 so that no
// intermediate overflows.
inline double sigmoid(double x) {
  if (x != x) return x;
  if (x >= 40.0) return 1.0;  // 1 - sigmoid(40) < 2^-57
  if (x <= -746.0) return 0.0;
  if (x >= 0.0) {
    const DD e = unscale(exp_dd(-x));
    const DD q = div({1.0, 0.0}, add({1.0, 0.0}, e));
    return q.hi + q.lo;
  }
  const Scaled e = exp_dd(x);
  // Below 2^-110, e / (1 + e) = e (1 - e + ...) is e to the dd's precision,
  // and e may be subnormal: it is rounded as exp's result is.
  if (e.k < -110) return round_scaled(e);
  const DD small = unscale(e);
  const DD q = div(small, add({1.0, 0.0}, small));
  return q.hi + q.lo;
}

}  // namespace zek::dd
