// The exact sum of float64 products and values, rounded greedily into limbs.
//
// A product of two doubles is an integer of at most 106 bits times 2^q with
// q >= -2148 (two subnormals) and a top bit below 2^2048, so it is not always
// a pair of doubles: its error can fall below the subnormal range or its
// value past overflow, though the products around it may cancel that.  This
// keeps every bit: a fixed-point number with 32-bit digits from 2^-2176 up,
// each digit in an int64 so that additions carry lazily (a digit gains less
// than 2^32 per addition; carries are propagated every 2^30 additions).
// Additions touch only a few digits and the digits in use are tracked, so a
// sum that stays within a few exponents is cleared, carried and rounded in a
// handful of words.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zek {

class ProductSum {
 public:
  ProductSum() noexcept { std::memset(digits_, 0, sizeof digits_); }

  // Empties the sum (only the digits in use are cleared).
  void reset() noexcept {
    if (lo_ <= hi_) std::memset(digits_ + lo_, 0, sizeof(std::int64_t) * static_cast<std::size_t>(hi_ - lo_ + 1));
    lo_ = kDigits;
    hi_ = -1;
    additions_ = 0;
    nan_ = pos_inf_ = neg_inf_ = false;
  }

  // Adds v exactly; an infinity or NaN makes the sum follow IEEE addition.
  void add(double v) noexcept {
    if (v == 0.0) return;
    if (!std::isfinite(v)) return add_special(v);
    const Parts p = parts(v);
    add_magnitude(p.mantissa, p.exponent, std::signbit(v));
  }

  // Adds x * y exactly.  With an infinite or NaN factor the product is the
  // IEEE one (inf * 0 is NaN).
  void add_product(double x, double y) noexcept {
    if (!std::isfinite(x) || !std::isfinite(y)) return add_special(x * y);
    if (x == 0.0 || y == 0.0) return;
    const Parts px = parts(x);
    const Parts py = parts(y);
    const unsigned __int128 m = static_cast<unsigned __int128>(px.mantissa) * py.mantissa;
    add_magnitude(m, px.exponent + py.exponent, std::signbit(x) != std::signbit(y));
  }

  // Adds m * 2^exponent exactly, exponent >= -1074.
  void add_integer(std::int64_t m, int exponent) noexcept {
    if (m == 0) return;
    const std::uint64_t magnitude = m < 0 ? 0 - static_cast<std::uint64_t>(m) : static_cast<std::uint64_t>(m);
    add_magnitude(magnitude, exponent, m < 0);
  }

  void merge(const ProductSum& other) noexcept {
    nan_ |= other.nan_;
    pos_inf_ |= other.pos_inf_;
    neg_inf_ |= other.neg_inf_;
    if (other.lo_ > other.hi_) return;
    // Digits gain at most kCarryEvery * 2^32 between carries; carrying this
    // sum first keeps the two together below 2^63.
    carry();
    for (int i = other.lo_; i <= other.hi_; ++i) digits_[i] += other.digits_[i];
    touch(other.lo_, other.hi_);
    additions_ = other.additions_ + 1;
  }

  // limbs[0] = RN(S), limbs[1] = RN(S - limbs[0]), ...: each limb is the
  // nearest double (ties to even) to what the earlier ones leave, so the
  // limbs are exact whenever `count` doubles can hold S, and limbs[0] is the
  // correctly rounded sum.  The limbs after a zero or non-finite one are 0.
  // The sum is consumed (it holds what the limbs leave).
  void round_into(double* limbs, int count) noexcept {
    for (int c = 0; c < count; ++c) limbs[c] = 0.0;
    if (nan_ || (pos_inf_ && neg_inf_)) {
      limbs[0] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    if (pos_inf_ || neg_inf_) {
      limbs[0] = pos_inf_ ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      return;
    }
    for (int c = 0; c < count; ++c) {
      const double limb = nearest();
      limbs[c] = limb;
      if (limb == 0.0 || !std::isfinite(limb)) return;
      add(-limb);
    }
  }

 private:
  // Digit i weighs 2^(32 i + kLowExponent).  The lowest bit of any product
  // is 2^-2148 and the highest below 2^2048; 137 digits reach 2^2208, room
  // for the carries of 2^63 products at the top.
  static constexpr int kLowExponent = -2176;
  static constexpr int kDigits = 137;
  static constexpr std::int64_t kCarryEvery = std::int64_t{1} << 30;

  struct Parts {
    std::uint64_t mantissa;  // v = +-mantissa * 2^exponent
    int exponent;
  };

  static Parts parts(double v) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0) return {fraction, -1074};
    return {fraction | (std::uint64_t{1} << 52), biased - 1075};
  }

  void add_special(double v) noexcept {
    if (std::isnan(v)) {
      nan_ = true;
    } else if (v > 0) {
      pos_inf_ = true;
    } else {
      neg_inf_ = true;
    }
  }

  void touch(int lo, int hi) noexcept {
    if (lo < lo_) lo_ = lo;
    if (hi > hi_) hi_ = hi;
  }

  // Adds +-m * 2^exponent, m < 2^106, exponent >= -2148.
  void add_magnitude(unsigned __int128 m, int exponent, bool negative) noexcept {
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
    for (int k = 0; k < 5; ++k) {
      const auto piece = static_cast<std::int64_t>(pieces[k]);
      digits_[first + k] += negative ? -piece : piece;
    }
    touch(first, first + 4);
    if (++additions_ >= kCarryEvery) carry();
  }

  // Brings every digit in use into [0, 2^32) but the highest, which keeps
  // the sign in (-2^32, 2^32): the value is negative exactly when it is.
  void carry() noexcept {
    additions_ = 0;
    if (lo_ > hi_) return;
    constexpr std::int64_t kBase = std::int64_t{1} << 32;
    std::int64_t c = 0;
    for (int i = lo_; i < hi_; ++i) {
      const std::int64_t d = digits_[i] + c;
      c = d >> 32;  // arithmetic: floor(d / 2^32)
      digits_[i] = d - c * kBase;
    }
    digits_[hi_] += c;
    while ((digits_[hi_] >= kBase || digits_[hi_] <= -kBase) && hi_ < kDigits - 1) {
      c = digits_[hi_] >> 32;
      digits_[hi_] -= c * kBase;
      digits_[++hi_] += c;
    }
    while (hi_ >= lo_ && digits_[hi_] == 0) --hi_;
    if (hi_ < lo_) {
      lo_ = kDigits;
      hi_ = -1;
    }
  }

  // RN(S) of the current sum.
  double nearest() noexcept {
    carry();
    if (hi_ < lo_) return 0.0;
    const bool negative = digits_[hi_] < 0;
    // Magnitude digits, all in [0, 2^32): the sum itself or its negation.
    std::uint32_t magnitude[kDigits];
    std::int64_t c = 0;
    for (int i = lo_; i <= hi_; ++i) {
      const std::int64_t d = (negative ? -digits_[i] : digits_[i]) + c;
      c = d >> 32;  // 0 or -1 below the highest digit, 0 after it (|highest| < 2^32)
      magnitude[i] = static_cast<std::uint32_t>(d - c * (std::int64_t{1} << 32));
    }
    int top = hi_;
    while (magnitude[top] == 0) --top;  // negating may clear the highest digit
    const int top_bit = 32 * top + 31 - std::countl_zero(magnitude[top]);
    const int exponent = top_bit + kLowExponent;
    // The lowest kept bit: 53 below the top, or the subnormal unit 2^-1074.
    const int keep_exponent = exponent - 52 > -1074 ? exponent - 52 : -1074;
    const int keep = keep_exponent - kLowExponent;
    std::uint64_t mantissa = bits(magnitude, lo_, top, keep, top_bit - keep + 1);
    const bool half = bits(magnitude, lo_, top, keep - 1, 1) != 0;
    if (half && ((mantissa & 1) != 0 || any_below(magnitude, lo_, keep - 1))) ++mantissa;
    return compose(negative, mantissa, keep_exponent);
  }

  // +-mantissa * 2^exponent for mantissa <= 2^53 with at most 53 bits, as
  // rounding leaves it (below 2^52 only at the subnormal exponent -1074);
  // infinity past the largest double.
 public:
  static double compose(bool negative, std::uint64_t mantissa, int exponent) noexcept {
    constexpr std::uint64_t kImplicit = std::uint64_t{1} << 52;
    if (mantissa == 2 * kImplicit) {  // rounded up into the next binade
      mantissa = kImplicit;
      ++exponent;
    }
    std::uint64_t bits = mantissa;  // a subnormal (or zero) as it stands
    if (mantissa >= kImplicit) {
      bits = exponent + 52 > 1023 ? std::uint64_t{0x7ff} << 52
                                  : (static_cast<std::uint64_t>(exponent + 52 + 1023) << 52) | (mantissa - kImplicit);
    }
    return std::bit_cast<double>(bits | (negative ? std::uint64_t{1} << 63 : 0));
  }

 private:
  // `count` (<= 64) bits of the magnitude from bit `from` up; digits outside
  // [lo, top] are zero.
  static std::uint64_t bits(const std::uint32_t* magnitude, int lo, int top, int from, int count) noexcept {
    if (count <= 0) return 0;
    unsigned __int128 window = 0;
    const int first = from >> 5;
    for (int k = 3; k >= 0; --k) {
      const int i = first + k;
      window = (window << 32) | ((i >= lo && i <= top) ? magnitude[i] : 0u);
    }
    const auto shifted = static_cast<std::uint64_t>(window >> (from & 31));
    return count == 64 ? shifted : shifted & ((std::uint64_t{1} << count) - 1);
  }

  // Whether any bit below bit `below` is set.
  static bool any_below(const std::uint32_t* magnitude, int lo, int below) noexcept {
    const int digit = below >> 5;
    if (digit >= lo && (magnitude[digit] & ((std::uint32_t{1} << (below & 31)) - 1)) != 0) return true;
    for (int i = lo; i < digit; ++i) {
      if (magnitude[i] != 0) return true;
    }
    return false;
  }

  std::int64_t digits_[kDigits];
  int lo_ = kDigits, hi_ = -1;  // digits in use; empty when lo_ > hi_
  std::int64_t additions_ = 0;  // since the last carry
  bool nan_ = false, pos_inf_ = false, neg_inf_ = false;
};

}  // namespace zek
