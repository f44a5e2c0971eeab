// The exact accumulator: a sum of float64 values and of products of two
// float64 values held without any rounding, shared by every kernel that adds
// (sums, scans, dot and matrix products).
//
// Interface (all noexcept; an accumulator is a plain value, ~1.1 KB):
//   ExactAccumulator acc;          // the empty sum, +0.0
//   acc.add(x);                    // any float64, finite or not
//   acc.add_range(p, n);           // p[0..n), the same as n add() calls, faster
//   acc.add_product(x, y);         // x * y exactly (as p + e, also where e is
//                                  // below the subnormals or p past overflow)
//   acc.add_integer(m, q);         // m * 2^q, q >= -1074
//   acc.merge(other);              // acc += other, exactly
//   acc.reset();                   // back to the empty sum
//   acc.limbs(out, k);             // the greedy limbs [RN(S), RN(S - out[0]), ...]
//   acc.value();                   // RN(S), the correctly rounded sum
//
// Why it is exact.  Every finite double is an integer multiple of 2^-1074
// (the smallest subnormal): x = M * 2^(p - 1074) with M < 2^53 and
// 0 <= p <= 2045.  A product of two doubles is an integer below 2^106 times
// 2^q with q >= -2148 (two subnormals) and lies below 2^2048: its lowest
// bits can fall far under the subnormals and its value past overflow, yet
// the products around it may cancel both.  The accumulator therefore holds
// N = S * 2^2162, an integer, in kDigits signed 64-bit digits of nominal
// width 32 bits:
//     N = sum_k digit[k] * 2^(32 k).
// 2162 = 1074 + 32 * 34, so a double's bits fall on the same positions
// within a digit as in units of 2^-1074, 34 digits up (kDoubleDigit).
// add(x) shifts M left by p mod 32 (at most 85 bits) and adds its three
// 32-bit pieces to digits kDoubleDigit + p/32 .. + 2; add_product shifts the
// 106-bit product by (q + 2162) mod 32 and adds five pieces.  Integer
// additions are exact, so N is exact for any order of additions, any n and
// any finite inputs: there is no rounding anywhere until limbs() is asked for.
//
// What bounds the carries.  Digits are not carried on every addition (that
// is what makes add() cheap): each one adds at most 2^32 - 1 to, or takes it
// from, a digit.  normalise() propagates carries so that every digit but the
// top one lies in [-2^31, 2^31); from there a digit can take kMaxPending
// further additions before its magnitude could reach 2^63, and the
// accumulator normalises itself when that count is reached (a product adds
// five pieces, each also below 2^32, and counts as one addition).  A merge adds
// two normalised digit vectors and counts as two pending additions.  The
// digits in use are tracked ([low_, high_]), so normalising and rounding
// cost what the sum's span needs, not all kDigits.
//
// Where overflow would start.  Every term is below 2^2048 (a product) and
// |N| < n * 2^(2048 + 2162), so N needs at most 4210 + 63 bits for n < 2^63
// terms: kDigits = 136 digits (4352 bits, up to 2^2190) hold it with the top
// digit far from its limit.  Intermediate sums never overflow (1e308 * 1e308
// - 1e308 * 1e308 is 0); only rounding a final |S| >= 2^1024 - 2^970 to a
// double gives an infinity, as IEEE rounding of S would.
//
// Non-finite inputs are kept apart as flags: the result is NaN if a NaN or
// both infinities were added, else the infinity that was added (what plain
// IEEE addition of the same values gives unless it overflowed on the way),
// and every further limb is then zero.
//
// Rounding (limbs).  After normalisation the top nonzero digit gives the
// sign of N and, once |N| is carried into digits of [0, 2^32), its leading
// bit; a 128-bit window below it holds 53 bits (fewer where the result is
// subnormal: none below 2^-1074 are kept) and a round bit, and every lower
// bit goes into a sticky flag, so round-half-even is decided exactly.  A sum
// of doubles alone has no bits below 2^-1074, so its subnormal results are
// exact.  limbs() then subtracts
// each rounded limb from a copy, exactly, and rounds the rest again: the
// limbs are non-overlapping, and k limbs hold S exactly whenever k doubles
// can.
//
// The fast path of add_range.  Scattering into digits costs several integer
// operations per element; add_range first tries an error-free floating-point
// extraction that runs in SIMD lanes (the "binned" accumulation of Demmel and
// Nguyen; Rump, Ogita and Oishi's ExtractScalar).  For a chunk of kChunk
// elements with max |x| < 2^(e+1), each of kLanes lane accumulators starts at
// sigma = 1.5 * 2^k with k = e + 11, so 2^(k-2) >= (kChunk / kLanes) * max|x|:
// along a lane the running sum stays inside [2^k, 2^(k+1)), where the spacing
// of doubles is the constant 2^(k-52).  Then for a = A + x the difference
// q = a - A is exact (same binade), a multiple of 2^(k-52), and r = x - q is
// exact with |r| <= 2^(k-53): A - sigma is the exact sum of the q's.  A second
// level does the same to the r's with k' = k - 43; if every second-level
// remainder is zero (checked by OR-ing their bits), the chunk's sum is
// exactly the 2 * kLanes values A - sigma (exact by Sterbenz), which go into
// the digits.  Otherwise, or when the chunk holds a non-finite value or a
// magnitude outside [2^-988, 2^1012) (where sigma would overflow or the
// levels reach the subnormals), the chunk is added element by element.
// The two levels cover 85 bits below the chunk's largest exponent, which
// holds the whole of random data of a few binades (randn, rand) at the speed
// of a few SIMD additions per element.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zek {

class ExactAccumulator {
 public:
  static constexpr int kDigits = 136;
  // Digit k weighs 2^(32 k + kLowExponent); a double's unit 2^-1074 is bit 0
  // of digit kDoubleDigit.
  static constexpr int kLowExponent = -2162;
  static constexpr int kDoubleDigit = 34;
  static_assert(kLowExponent == -1074 - 32 * kDoubleDigit);
  // Additions a normalised digit can take before it could overflow int64
  // (each adds less than 2^32; 2^30 of them stay below 2^62 in magnitude).
  static constexpr std::int64_t kMaxPending = std::int64_t{1} << 30;

  void add(double x) noexcept {
    const std::uint64_t u = std::bit_cast<std::uint64_t>(x);
    any_ = true;
    not_only_negative_zeros_ |= u != kSign;
    if (((u >> 52) & 0x7ff) == 0x7ff) return add_non_finite(u);
    if ((u & ~kSign) == 0) return;  // a zero adds nothing
    const int k = scatter(doubles(), u) + kDoubleDigit;
    low_ = std::min(low_, k);
    high_ = std::max(high_, k + 2);
    if (++pending_ >= kMaxPending) normalise();
  }

  // x[0..n), exactly as n calls of add(); see "the fast path" above.
  [[gnu::always_inline]] inline void add_range(const double* x, std::int64_t n) noexcept;

  // Adds x * y exactly.  With an infinite or NaN factor the product is the
  // IEEE one (inf * 0 is NaN).  A zero product's sign is dropped: a sum of
  // products is +0.0 when it is zero.
  void add_product(double x, double y) noexcept {
    any_ = not_only_negative_zeros_ = true;
    if (!std::isfinite(x) || !std::isfinite(y)) return add_non_finite(std::bit_cast<std::uint64_t>(x * y));
    if (x == 0.0 || y == 0.0) return;
    const Parts px = parts(x);
    const Parts py = parts(y);
    const unsigned __int128 m = static_cast<unsigned __int128>(px.mantissa) * py.mantissa;
    add_wide(m, px.exponent + py.exponent, std::signbit(x) != std::signbit(y));
  }

  // Adds m * 2^exponent exactly, exponent >= -1074 (a window's counts).
  void add_integer(std::int64_t m, int exponent) noexcept {
    any_ = not_only_negative_zeros_ = true;
    if (m == 0) return;
    const std::uint64_t magnitude = m < 0 ? 0 - static_cast<std::uint64_t>(m) : static_cast<std::uint64_t>(m);
    add_wide(magnitude, exponent, m < 0);
  }

  // The empty sum again; only the digits in use are cleared.
  void reset() noexcept {
    if (low_ <= high_) std::fill(digit_ + low_, digit_ + high_ + 1, std::int64_t{0});
    low_ = kDigits, high_ = -1;
    pending_ = 0;
    any_ = not_only_negative_zeros_ = nan_ = pos_inf_ = neg_inf_ = false;
  }

  void merge(const ExactAccumulator& other) noexcept {
    normalise();
    ExactAccumulator rhs = other;
    rhs.normalise();
    for (int k = rhs.low_; k <= rhs.high_; ++k) digit_[k] += rhs.digit_[k];
    low_ = std::min(low_, rhs.low_);
    high_ = std::max(high_, rhs.high_);
    pending_ = 2;
    any_ |= rhs.any_;
    not_only_negative_zeros_ |= rhs.not_only_negative_zeros_;
    nan_ |= rhs.nan_;
    pos_inf_ |= rhs.pos_inf_;
    neg_inf_ |= rhs.neg_inf_;
  }

  // out[0..count) = [RN(S), RN(S - out[0]), RN(S - out[0] - out[1]), ...].
  // Returns whether the limbs add up to S exactly with S finite; false for
  // a non-finite result (an infinite or NaN value, then zeros).
  bool limbs(double* out, int count) const noexcept {
    if (count <= 0) return false;
    if (const double special = non_finite_result(); special != 0.0) {
      out[0] = special;
      for (int i = 1; i < count; ++i) out[i] = 0.0;
      return false;
    }
    ExactAccumulator rest = *this;
    bool exact = false;
    for (int i = 0; i < count; ++i) {
      rest.normalise();
      out[i] = rest.round_normalised();
      if (!std::isfinite(out[i]) || out[i] == 0.0) {  // |S| rounds past the largest double, or to zero
        exact = out[i] == 0.0 && rest.is_zero();
        for (int j = i + 1; j < count; ++j) out[j] = 0.0;
        break;
      }
      rest.add_unflagged(-out[i]);
      if (i + 1 == count) {
        rest.normalise();
        exact = rest.is_zero();
      }
    }
    // A zero sum is -0.0 only when every input was -0.0, as in IEEE
    // addition; its limbs are then -0.0 too, so that adding them up in
    // order keeps the sign (-0.0 + +0.0 would be +0.0).
    if (out[0] == 0.0 && any_ && !not_only_negative_zeros_) {
      for (int i = 0; i < count; ++i) out[i] = -0.0;
    }
    return exact;
  }

  double value() const noexcept {
    double v = 0.0;
    limbs(&v, 1);
    return v;
  }

  // RN(S * 2^scale) for finite inputs, so that a sum past the largest
  // double can still be read scaled down (rounded twice only where the
  // scaled result is subnormal); the non-finite result otherwise.
  double value_scaled(int scale) const noexcept {
    if (const double special = non_finite_result(); special != 0.0) return special;
    ExactAccumulator rest = *this;
    rest.normalise();
    return rest.round_normalised(scale);
  }

  // No infinity or NaN was added.
  bool finite_inputs() const noexcept { return !nan_ && !pos_inf_ && !neg_inf_; }

 private:
  static constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  [[gnu::always_inline]] inline bool add_chunk_exactly(const double* chunk, int e) noexcept;
  static constexpr std::uint64_t kImplicit = std::uint64_t{1} << 52;
  static constexpr std::uint64_t kFraction = kImplicit - 1;

  // Adds the finite, nonzero double with bits u to digits[k], digits[k+1]
  // and digits[k+2] of digits counted from 2^-1074 (doubles()) and returns k.
  // Subnormals (biased exponent 0) have no implicit bit and the
  // scale of biased exponent 1.
  static int scatter(std::int64_t* digits, std::uint64_t u) noexcept {
    const std::uint64_t biased = (u >> 52) & 0x7ff;
    const std::uint64_t fraction = u & kFraction;
    const std::uint64_t mantissa = biased != 0 ? fraction | kImplicit : fraction;
    const std::uint64_t position = biased != 0 ? biased - 1 : 0;
    const unsigned __int128 shifted = static_cast<unsigned __int128>(mantissa) << (position & 31);
    const auto lo = static_cast<std::int64_t>(static_cast<std::uint64_t>(shifted) & 0xffffffffu);
    const auto mid = static_cast<std::int64_t>(static_cast<std::uint64_t>(shifted >> 32) & 0xffffffffu);
    const auto hi = static_cast<std::int64_t>(static_cast<std::uint64_t>(shifted >> 64));
    // Negated without a branch (signs of data are often random): with s = 0
    // or -1, (v ^ s) - s is v or -v.
    const std::int64_t s = -static_cast<std::int64_t>(u >> 63);
    const int k = static_cast<int>(position >> 5);
    std::int64_t* d = digits + k;
    d[0] += (lo ^ s) - s;
    d[1] += (mid ^ s) - s;
    d[2] += (hi ^ s) - s;
    return k;
  }

  // The digits from 2^-1074 up, where scatter() puts doubles.
  std::int64_t* doubles() noexcept { return digit_ + kDoubleDigit; }

  struct Parts {
    std::uint64_t mantissa;  // v = +-mantissa * 2^exponent
    int exponent;
  };

  static Parts parts(double v) noexcept {
    const std::uint64_t u = std::bit_cast<std::uint64_t>(v);
    const int biased = static_cast<int>((u >> 52) & 0x7ff);
    const std::uint64_t fraction = u & kFraction;
    if (biased == 0) return {fraction, -1074};
    return {fraction | kImplicit, biased - 1075};
  }

  // Adds +-m * 2^exponent, m < 2^106 and exponent >= -2148 (a product), or
  // m < 2^64 and exponent >= -1074: five 32-bit pieces from the digit of
  // 2^exponent up, the last within digit 132 for products below 2^2048.
  void add_wide(unsigned __int128 m, int exponent, bool negative) noexcept {
    const int position = exponent - kLowExponent;
    const int first = position >> 5;
    const int shift = position & 31;
    const unsigned __int128 low = m << shift;  // the bits of m << shift below 2^128
    const std::uint64_t high = shift == 0 ? 0 : static_cast<std::uint64_t>(m >> (128 - shift));
    const std::uint64_t pieces[5] = {
        static_cast<std::uint64_t>(low) & 0xffffffffu,
        static_cast<std::uint64_t>(low) >> 32,
        static_cast<std::uint64_t>(low >> 64) & 0xffffffffu,
        static_cast<std::uint64_t>(low >> 96),
        high,
    };
    const std::int64_t s = -static_cast<std::int64_t>(negative);  // as in scatter
    for (int k = 0; k < 5; ++k) digit_[first + k] += (static_cast<std::int64_t>(pieces[k]) ^ s) - s;
    low_ = std::min(low_, first);
    high_ = std::max(high_, first + 4);
    if (++pending_ >= kMaxPending) normalise();
  }

  // x[0..count) one by one, count <= kChunk: add() with its state kept in
  // locals, which the compiler cannot keep in registers across the stores
  // to digits it cannot prove apart from the members.
  void add_scalar(const double* x, int count) noexcept {
    // Digit positions relative to doubles(), so that the loop adds no offset.
    int low = low_ - kDoubleDigit, high = high_ - kDoubleDigit;
    std::int64_t* const digits = doubles();
    bool not_only_negative_zeros = not_only_negative_zeros_;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t u = std::bit_cast<std::uint64_t>(x[i]);
      not_only_negative_zeros |= u != kSign;
      if (((u >> 52) & 0x7ff) == 0x7ff) {
        add_non_finite(u);
        continue;
      }
      if ((u & ~kSign) == 0) continue;
      const int k = scatter(digits, u);
      low = std::min(low, k);
      high = std::max(high, k + 2);
    }
    low_ = low + kDoubleDigit, high_ = high + kDoubleDigit;
    any_ |= count > 0;
    not_only_negative_zeros_ = not_only_negative_zeros;
    pending_ += count;
    if (pending_ >= kMaxPending) normalise();
  }

  void add_non_finite(std::uint64_t u) noexcept {
    if (u & kFraction) {
      nan_ = true;
    } else if (u & kSign) {
      neg_inf_ = true;
    } else {
      pos_inf_ = true;
    }
  }

  // add() without touching the zero-sign flags (limbs() subtracting a limb).
  void add_unflagged(double x) noexcept {
    const bool any = any_, other = not_only_negative_zeros_;
    add(x);
    any_ = any, not_only_negative_zeros_ = other;
  }

  // NaN, +inf or -inf when a non-finite value was added, else 0.
  double non_finite_result() const noexcept {
    if (nan_ || (pos_inf_ && neg_inf_)) return std::nan("");
    if (pos_inf_) return INFINITY;
    if (neg_inf_) return -INFINITY;
    return 0.0;
  }

  // Brings every digit into [-2^31, 2^31) (the top one excepted, which
  // keeps the rest) and trims [low_, high_] to the nonzero ones.  Balanced
  // digits, unlike digits in [0, 2^32), keep a negative sum as short as a
  // positive one: a carry stops at the first digit that can take it, so
  // the work is proportional to the digits in use, not to kDigits.
  void normalise() noexcept {
    pending_ = 0;
    if (low_ > high_) return;
    std::int64_t carry = 0;
    int k = low_;
    for (; k < kDigits - 1 && (k <= high_ || carry != 0); ++k) {
      const std::int64_t d = digit_[k] + carry;
      carry = (d + kHalfDigit) >> 32;  // floor((d + 2^31) / 2^32)
      digit_[k] = d - carry * kDigitBase;
    }
    if (k == kDigits - 1) digit_[k] += carry, ++k;  // never needed for n < 2^63 terms
    high_ = k - 1;
    while (high_ >= low_ && digit_[high_] == 0) --high_;
    while (low_ <= high_ && digit_[low_] == 0) ++low_;
    if (low_ > high_) low_ = kDigits, high_ = -1;
  }

  bool is_zero() const noexcept { return low_ > high_; }  // after normalise()

  // RN(N * 2^(scale + kLowExponent)) of a normalised accumulator, as a
  // double or an infinity, rounded to the subnormal grid 2^-1074 before the
  // scale is applied; a zero of N's sign when |N| rounds to 0 (+0.0 for N = 0).
  double round_normalised(int scale = 0) const noexcept {
    if (low_ > high_) return 0.0;
    // The sign of N is the top digit's: the balanced digits below it add up
    // to less than half a unit of it.
    int top = high_;
    const bool negative = digit_[top] < 0;
    std::int64_t mag[kDigits];  // |N| in digits [low_, top], each in [0, 2^32) but the top
    for (int k = low_; k <= top; ++k) mag[k] = negative ? -digit_[k] : digit_[k];
    for (int k = low_; k < top; ++k) {
      const std::int64_t c = mag[k] >> 32;  // floors, so a negative digit borrows
      mag[k] -= c * kDigitBase;
      mag[k + 1] += c;
    }
    while (mag[top] == 0) --top;  // |N| > 0, so a nonzero digit remains
    // The top digit is < 2^32 for any n < 2^63 (it never reaches kDigits - 1).
    const int top_bit = 32 * top + 63 - std::countl_zero(static_cast<std::uint64_t>(mag[top]));
    constexpr int kSubnormalBit = 32 * kDoubleDigit;  // the bit of 2^-1074
    double magnitude;
    if (top_bit < kSubnormalBit) {
      // |S| < 2^-1074 (only products get here): 2^-1074 when above half of
      // it, else 0 (a tie goes to the even 0).
      bool above_half = false;
      if (top_bit == kSubnormalBit - 1) {
        above_half = mag[top] != std::int64_t{1} << (top_bit & 31);
        for (int k = low_; k < top; ++k) above_half |= mag[k] != 0;
      }
      magnitude = above_half ? std::ldexp(1.0, scale - 1074) : 0.0;
    } else {
      // A 128-bit window of digits top .. top-3 and a sticky bit for every
      // digit below it.  The lowest bit kept is 52 below the top one, or
      // 2^-1074: with top >= kDoubleDigit that is 44 to 96 bits above the
      // window's bit 0, so the shifts below stay inside it.
      unsigned __int128 window = 0;
      for (int k = top; k > top - 4; --k) {
        window = (window << 32) | static_cast<std::uint64_t>(k >= low_ ? mag[k] : 0);
      }
      bool sticky = false;
      for (int k = top - 4; k >= low_; --k) sticky |= mag[k] != 0;
      const int window_low = 32 * (top - 3);  // bit position of the window's bit 0 in N
      const int drop = std::max(top_bit - 52, kSubnormalBit) - window_low;
      std::uint64_t m = static_cast<std::uint64_t>(window >> drop);
      const unsigned __int128 rest = window & ((static_cast<unsigned __int128>(1) << drop) - 1);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
      if (rest > half || (rest == half && (sticky || (m & 1)))) ++m;  // 2^53 at most: still exact
      magnitude = std::ldexp(static_cast<double>(m), window_low + drop + kLowExponent + scale);  // inf past 2^1024
    }
    return negative ? -magnitude : magnitude;
  }

  static int clz128(unsigned __int128 v) noexcept {
    const auto hi = static_cast<std::uint64_t>(v >> 64);
    return hi != 0 ? std::countl_zero(hi) : 64 + std::countl_zero(static_cast<std::uint64_t>(v));
  }

  static constexpr std::int64_t kDigitBase = std::int64_t{1} << 32;
  static constexpr std::int64_t kHalfDigit = std::int64_t{1} << 31;

  std::int64_t digit_[kDigits] = {};
  int low_ = kDigits, high_ = -1;  // digits outside [low_, high_] are zero
  std::int64_t pending_ = 0;
  bool any_ = false;                      // something was added
  bool not_only_negative_zeros_ = false;  // something other than -0.0 was added
  bool nan_ = false, pos_inf_ = false, neg_inf_ = false;
};

namespace exact_detail {

// SIMD width of the fast path: two vectors of four lanes per level; more
// lanes would hide more latency but spill the lane sums out of the sixteen
// vector registers.
using Vec = double __attribute__((vector_size(32)));
using Bits = std::uint64_t __attribute__((vector_size(32)));
inline constexpr int kVectors = 2;
inline constexpr int kLanes = 4 * kVectors;
// Elements per chunk: each lane takes kChunk / kLanes = 256 = 2^8 of them
// (the 8 in k = e + 11 = e + 8 + 3).  Larger chunks give fewer bits per
// level; smaller ones spend more on the per-chunk pass over the 2 * kLanes
// level sums.  2048 doubles (16 KB) also stay in L1 between the two passes.
inline constexpr int kChunk = 2048;
inline constexpr int kLogPerLane = 8;
static_assert(kChunk / kLanes == 1 << kLogPerLane);
// Level two starts 43 bits below level one: its lanes take remainders of at
// most 2^(k-53), and 2^(k'-2) >= 2^8 * 2^(k-53) needs k' >= k - 43.
inline constexpr int kLevelStep = 53 - kLogPerLane - 2;
// Chunk maxima for which sigma is finite and both levels stay normal.
inline constexpr double kFastMax = 0x1p1012;
inline constexpr double kFastMin = 0x1p-988;

// Loads are written out with memcpy where they are used: no function here
// takes or returns a vector, which would change the calling convention
// between the SIMD and the plain builds of a kernel.

}  // namespace exact_detail

inline void ExactAccumulator::add_range(const double* x, std::int64_t n) noexcept {
  using namespace exact_detail;
  const Bits abs_mask = {~kSign, ~kSign, ~kSign, ~kSign};
  // The binade of the largest magnitude seen so far: chunk after chunk of
  // the same data usually has the same one, so the chunk's own maximum is
  // looked for only when that guess fails.  Data whose chunks keep bits
  // below both levels (a range of magnitudes wider than ~85 bits) goes
  // element by element; the shortcut is tried again every kRetry chunks.
  constexpr int kRetry = 16;
  int e = 0;
  bool guessed = false;
  int skip = 0;
  std::int64_t i = 0;
  for (; i + kChunk <= n; i += kChunk) {
    const double* c = x + i;
    if (skip > 0) {
      --skip;
      add_scalar(c, kChunk);
      continue;
    }
    if (guessed && add_chunk_exactly(c, e)) continue;
    // The chunk's largest magnitude; NaN fails every comparison, so it is
    // never taken as the maximum and counts as outside the fast range.
    Vec max = {0.0, 0.0, 0.0, 0.0};
    Bits outside = {0, 0, 0, 0};
    const Vec fast_max = {kFastMax, kFastMax, kFastMax, kFastMax};
    for (int j = 0; j < kChunk; j += 4) {
      Bits bits;
      std::memcpy(&bits, c + j, sizeof bits);
      const Vec a = reinterpret_cast<Vec>(bits & abs_mask);
      max = a > max ? a : max;
      outside |= ~reinterpret_cast<Bits>(a < fast_max);
    }
    const double m = std::fmax(std::fmax(max[0], max[1]), std::fmax(max[2], max[3]));
    guessed = false;
    if ((outside[0] | outside[1] | outside[2] | outside[3]) == 0 && m == 0.0) {  // all zeros: only their signs matter
      any_ = true;
      for (int j = 0; j < kChunk; ++j) not_only_negative_zeros_ |= std::bit_cast<std::uint64_t>(c[j]) != kSign;
      continue;
    }
    if ((outside[0] | outside[1] | outside[2] | outside[3]) == 0 && m >= kFastMin) {
      std::frexp(m, &e);  // m < 2^e
      guessed = true;
      if (add_chunk_exactly(c, e)) continue;
      skip = kRetry;
    }
    add_scalar(c, kChunk);
  }
  if (i < n) add_scalar(x + i, static_cast<int>(n - i));
}

// One chunk by the two-level extraction, for a chunk whose magnitudes are
// all below 2^e (checked here: false, and nothing added, when one is not, or
// when bits remain below the second level).
inline bool ExactAccumulator::add_chunk_exactly(const double* c, int e) noexcept {
  using namespace exact_detail;
  const Bits abs_mask = {~kSign, ~kSign, ~kSign, ~kSign};
  // max |x| < 2^e: k = (e - 1) + log2(elements per lane) + 3.
  const double sigma1 = std::ldexp(1.5, e - 1 + kLogPerLane + 3);
  const double sigma2 = std::ldexp(1.5, e - 1 + kLogPerLane + 3 - kLevelStep);
  const double bound = std::ldexp(1.0, e);
  const Vec limit = {bound, bound, bound, bound};
  Vec level1[kVectors], level2[kVectors];
#pragma GCC unroll 2
  for (int v = 0; v < kVectors; ++v)
    level1[v] = Vec{sigma1, sigma1, sigma1, sigma1}, level2[v] = Vec{sigma2, sigma2, sigma2, sigma2};
  Bits failed = {0, 0, 0, 0};
  for (int j = 0; j < kChunk; j += kLanes) {
#pragma GCC unroll 2  // unrolled, the lane sums stay in registers
    for (int v = 0; v < kVectors; ++v) {
      Vec p;
      std::memcpy(&p, c + j + 4 * v, sizeof p);
      failed |= ~reinterpret_cast<Bits>(reinterpret_cast<Vec>(reinterpret_cast<Bits>(p) & abs_mask) < limit);
      const Vec a = level1[v] + p;
      const Vec q = a - level1[v];
      level1[v] = a;
      const Vec r = p - q;
      const Vec b = level2[v] + r;
      const Vec q2 = b - level2[v];
      level2[v] = b;
      failed |= reinterpret_cast<Bits>(r - q2) & abs_mask;  // a remainder; -0.0 (from x = -0.0) is none
    }
  }
  if ((failed[0] | failed[1] | failed[2] | failed[3]) != 0) return false;
  for (int v = 0; v < kVectors; ++v) {
    for (int l = 0; l < 4; ++l) {
      add(level1[v][l] - sigma1);
      add(level2[v][l] - sigma2);
    }
  }
  return true;
}

}  // namespace zek
