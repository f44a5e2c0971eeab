#include "series/reduction.hpp"

#include <cmath>

namespace zek::series {
namespace {

// ---------------------------------------------------------------------------
// Reduction by pi/2.
//
// Moderate arguments (a < 2^20): Cody and Waite's reduction with pi/2 split
// into three pieces of 33 significant bits and a rounded fourth,
//   pi/2 = C1 + C2 + C3 + C4 + O(2^-157),
// so that k*C1, k*C2 and k*C3 are exact for every k < 2^20, and a - k*C1 is
// exact by Sterbenz's lemma (k*C1 lies within a factor 2 of a).  The rest is
// carried with TwoSum; the absolute error of r is below 2^-130, against
// |r| > 2^-60 for every float64 in that range.
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kC1 = 0x1.921fb544p+0;
constexpr double kC2 = 0x1.0b4611a6p-34;
constexpr double kC3 = 0x1.3198a2ep-69;
constexpr double kC4 = 0x1.b839a252049c1p-104;
constexpr double kCodyWaiteLimit = 0x1p20;

// pi/2 as a double-double.
constexpr double kHalfPiHi = 0x1.921fb54442d18p+0;
constexpr double kHalfPiLo = 0x1.1a62633145c07p-54;

// Huge arguments (2^20 <= a, finite): a Payne-Hanek reduction in exact
// integer arithmetic on int64 tensors, after fdlibm's __kernel_rem_pio2.
// a = M * 2^E with M a 53-bit integer, cut into three 24-bit digits X0 X1 X2;
// 2/pi = sum F_i 2^(-24 (i+1)) with F the 24-bit digits below.  Only the
// digits of 2/pi that land between 2^2 and 2^-192 of a * 2/pi are used (the
// ones above contribute multiples of 4, which leave the quadrant alone), so
// each element gathers its own window of F, 11 digits wide, at an offset
// set by its exponent.  The products X_j F_i (< 2^48) and their column sums
// (< 2^50) are exact int64 values; carries then give exact 24-bit digits of
// the fraction of a * 2/pi, to 2^-144 absolute, against a fraction above
// 2^-62 for every float64 (the closest float64 to a multiple of pi/2,
// 6381956970095103 * 2^797, is 2^-60.9 away from it).
//
// 2/pi in 24-bit digits, F_0 first: enough for the largest exponent (1023)
// plus the window (E <= 971, window end 24 * (40 + 1 + 8) + 24 bits).
constexpr long kTwoOverPiDigits[] = {
    10680707, 7228996,  1387004,  2578385, 16069853, 12639074, 9804092,  4427841,  16666979, 11263675, 12935607,
    2387514,  4345298,  14681673, 3074569, 13734428, 16653803, 1880361,  10960616, 8533493,  3062596,  8710556,
    7349940,  6258241,  3772886,  3769171, 3798172,  8675211,  12450088, 3874808,  9961438,  366607,   15675153,
    9132554,  7151469,  3571407,  2607881, 12013382, 4155038,  6285869,  7677882,  13102053, 15825725, 473591,
    9065106,  15363067, 6271263,  9264392, 5636912,  4652155,  7056368,  13614112, 10155062,
};
constexpr long kDigitBits = 24;
constexpr long kDigitMask = (1L << kDigitBits) - 1;
// Column sums D_0 .. D_kColumns of the product, D_0 holding the bits at 2^0
// (and above) once shifted into place; the tail beyond D_8 is below 2^-144.
constexpr int kColumns = 8;
// Three zero digits ahead of F_0, for the windows of the smallest exponents
// (E >= -32 here, so the window starts at most three digits before F_0).
constexpr long kPadding = 3;

Object int64_dtype(const Math& m) { return m.torch().attr("int64"_n); }

// The exact 24-bit fraction digits of a * 2/pi and its integer part mod 4.
struct ProductDigits {
  Object integer;             // int64, 0..3
  Object fraction[kColumns];  // fraction[1 .. kColumns-1]: 24-bit digits after the point
};

ProductDigits two_over_pi_digits(const Math& m, Handle a) {
  Object int64 = int64_dtype(m);
  // a = mantissa * 2^exponent, mantissa in [0.5, 1): M = mantissa * 2^53.
  auto [mantissa, exponent] = unpack_pair(m.fn("frexp"_n, {a}));
  Object mantissa_bits = mantissa * 0x1p53;
  Object big_m = mantissa_bits.attr("to"_n)({int64});
  Object e = exponent.attr("to"_n)({int64});
  e = e - Handle(to_object(53));  // a = M * 2^e

  Object x0 = shift_right(big_m, 2 * kDigitBits);
  Object x1 = bit_and(shift_right(big_m, kDigitBits), kDigitMask);
  Object x2 = bit_and(big_m, kDigitMask);

  // e = 24 g + h, 0 <= h < 24: the product term X_j F_i has weight
  // 2^h * 2^(-24 (i + j - g - 1)), so column p = i + j - g - 1 gathers the
  // digits F_(p + g + 1 - j).
  Object g = m.fn("div"_n, {e, kDigitBits, kw("rounding_mode"_n, "floor")});
  Object h = e - Handle(g * Handle(to_object(kDigitBits)));
  Object window_start = g + Handle(to_object(1 + kPadding));

  Object table_list = check(PyList_New(0));
  for (long i = 0; i < kPadding; ++i) list_append(table_list, to_object(0L));
  for (long d : kTwoOverPiDigits) list_append(table_list, to_object(d));
  Object table = m.fn("tensor"_n, {table_list, kw("dtype"_n, int64), kw("device"_n, a.attr("device"_n))});

  // digit(u) = F_(u + g + 1), for u = -2 .. kColumns.
  Object window[kColumns + 3];
  for (int u = -2; u <= kColumns; ++u) {
    Object index = window_start + Handle(to_object(u));
    window[u + 2] = m.fn("take"_n, {table, index});
  }
  auto digit = [&](int u) -> Handle { return window[u + 2]; };

  Object column[kColumns + 1];
  for (int p = 0; p <= kColumns; ++p) {
    Object sum = x0 * digit(p);
    sum = sum + Handle(x1 * digit(p - 1));
    sum = sum + Handle(x2 * digit(p - 2));
    column[p] = std::move(sum);
  }
  // Carries, from the last column up: afterwards columns 1.. are digits.
  Object carry = m.fn("zeros_like"_n, {big_m});
  for (int p = kColumns; p >= 1; --p) {
    Object with_carry = column[p] + carry;
    carry = shift_right(with_carry, kDigitBits);
    column[p] = bit_and(with_carry, kDigitMask);
  }
  Object column0 = column[0] + carry;

  // Times 2^h: the integer part mod 4 is ((D_0 mod 4) << h) plus the bits of
  // D_1 shifted above the point; each fraction digit takes the low bits of
  // its own column and the high bits of the next.
  Object down = Handle(to_object(kDigitBits)) - h;
  ProductDigits out;
  Object low_bits = shift_left(bit_and(column0, 3L), h);
  out.integer = bit_and(low_bits + Handle(shift_right(column[1], down)), 3L);
  for (int p = 1; p < kColumns; ++p) {
    Object high = bit_and(shift_left(column[p], h), kDigitMask);
    out.fraction[p] = high + Handle(shift_right(column[p + 1], down));  // disjoint bits
  }
  return out;
}

// The Payne-Hanek reduction of the elements a (all 2^20 <= a < inf).
HalfPiReduction reduce_huge(const Math& m, Handle a) {
  ProductDigits d = two_over_pi_digits(m, a);
  // Round to the nearest integer: a fraction of 1/2 or more counts as one
  // more quadrant and leaves r = -(1 - fraction), whose digits are the
  // complements (exactly, with the last digit taking the +1).
  Object up = greater_equal(d.fraction[1], static_cast<double>(1L << (kDigitBits - 1)));
  Object up_int = up.attr("to"_n)({int64_dtype(m)});
  Object quadrant = bit_and(d.integer + up_int, 3L);

  // The magnitude of r / (pi/2) as a double-double: the digits are all
  // non-negative, so adding them from the smallest up loses nothing to
  // cancellation.
  Pair s;
  for (int p = kColumns - 1; p >= 1; --p) {
    long complement_base = p == kColumns - 1 ? 1L << kDigitBits : kDigitMask;
    Object complement = Handle(to_object(complement_base)) - d.fraction[p];
    Object digit = m.where(up, complement, d.fraction[p]);
    Object value = digit.attr("double"_n)() * std::ldexp(1.0, -kDigitBits * p);  // exact
    if (p == kColumns - 1) {
      s.hi = std::move(value);
      s.lo = m.fn("zeros_like"_n, {s.hi});
      continue;
    }
    Pair t = m.two_sum(value, s.hi);
    s.hi = std::move(t.hi);
    s.lo = s.lo + t.lo;
  }
  // r = +-(s_hi + s_lo) * pi/2 in double-double (s_hi < 1: no overflow).
  Pair p = m.two_product(s.hi, Handle(m.with_like(s.hi).full(kHalfPiHi)));
  Object cross = s.hi * kHalfPiLo;
  cross = cross + Handle(s.lo * kHalfPiHi);
  Object tail = p.lo + cross;
  Object hi = p.hi + tail;
  Object lo = tail - Handle(hi - p.hi);
  Object minus_hi = -hi;
  Object minus_lo = -lo;
  return {quadrant.attr("double"_n)(), {m.where(up, minus_hi, hi), m.where(up, minus_lo, lo)}};
}

// obj[mask] = values, on a tensor this reduction made itself.
void set_masked(Handle target, Handle mask, Handle values) {
  check_status(PyObject_SetItem(target.ptr(), mask.ptr(), values.ptr()));
}

}  // namespace

HalfPiReduction reduce_half_pi(const Math& m, Handle a) {
  Object k = m.fn("round"_n, {Handle(a * kTwoOverPi)});
  Object r1 = a - Handle(k * kC1);  // exact
  Object minus_kc2 = -Handle(k * kC2);
  Pair s1 = m.two_sum(r1, minus_kc2);
  Object minus_kc3 = -Handle(k * kC3);
  Pair s2 = m.two_sum(s1.hi, minus_kc3);
  Object tail = s1.lo + s2.lo;
  tail = tail - Handle(k * kC4);
  Object hi = s2.hi + tail;
  Object lo = tail - Handle(hi - s2.hi);
  Object quarter = m.fn("floor"_n, {Handle(k * 0.25)});
  HalfPiReduction out{k - Handle(quarter * 4.0), {std::move(hi), std::move(lo)}};

  // Only the huge elements go the long way; a tensor without any costs one
  // empty selection.
  Object finite = m.fn("isfinite"_n, {a});
  Object huge = m.fn("logical_and"_n, {greater_equal(a, kCodyWaiteLimit), finite});
  Object a_huge = check(PyObject_GetItem(a.ptr(), huge.ptr()));
  HalfPiReduction far = reduce_huge(m.with_like(a_huge), a_huge);
  set_masked(out.quadrant, huge, far.quadrant);
  set_masked(out.r.hi, huge, far.r.hi);
  set_masked(out.r.lo, huge, far.r.lo);
  return out;
}

// ---------------------------------------------------------------------------
// Reduction by ln 2 for 1 <= a <= 720, so k = round(a / ln 2) is 1 .. 1039:
// ln 2 = L1 + L2 + O(2^-97) with L1 of 42 bits, so k*L1 is exact and
// a - k*L1 exact by Sterbenz's lemma; r = (a - k*L1) - k*L2 by TwoSum, with
// an absolute error below 2^-85 (from k*L2's rounding and the split).
constexpr double kInvLn2 = 0x1.71547652b82fep+0;
constexpr double kLn2Hi = 0x1.62e42fefa38p-1;
constexpr double kLn2Lo = 0x1.ef35793c7673p-45;
constexpr double kHyperbolicClamp = 720.0;  // cosh and sinh overflow from 710.5 on

Ln2Reduction reduce_ln2(const Math& m, Handle a) {
  Object clamped = m.fn("clamp"_n, {a, kw("max"_n, kHyperbolicClamp)});  // NaN stays NaN
  Object k = m.fn("round"_n, {Handle(clamped * kInvLn2)});
  Object r1 = clamped - Handle(k * kLn2Hi);  // exact
  Object minus_kl2 = -Handle(k * kLn2Lo);
  Pair r = m.two_sum(r1, minus_kl2);
  return {std::move(k), std::move(r)};
}

}  // namespace zek::series
