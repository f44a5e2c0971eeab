// The fast inner loop of the product kernels: exact accumulation of products
// in a few registers while their exponents stay within a window.
//
// A product x * y is p + e exactly, p = RN(x y) and e = fma(x, y, -p),
// whenever no product is past 2^1009 (then no sum below overflows) and every
// non-zero one is at least 2^-969 (then e, a multiple of 2^-1074 below
// ulp(p), is a double).
//
// The window has three levels with constants sigma_l = 1.5 * 2^E_l,
// E_l = E - 52 l, unit u_l = ulp(sigma_l) = 2^(E_l - 52).  A value r with
// |r| <= 2^(E_l - 1) is split at level l as
//   t = sigma_l + r;  r' = r - (t - sigma_l)
// t lies in [2^E_l, 2^(E_l + 1)], where the bit pattern of a double grows by
// one per u_l, so bits(t) - bits(sigma_l) is the integer (t - sigma_l) / u_l;
// t - sigma_l (Sterbenz) and r' (the error of the rounded sum, |sigma_l| >=
// |r|) are exact, so r = count * u_l + r' and |r'| <= u_l / 2 = 2^(E_(l+1) - 1)
// suits the next level.  The counts are sums of bit patterns in integer
// lanes, so each split is three floating-point additions and one integer one
// (two of the first can issue per cycle, the integer one elsewhere).
//
// p (|p| < 2^(E - 1)) is split at levels 0 and 1, e (below ulp(p) / 2) at
// levels 1 and 2; a remainder left after that "leaks", and a block whose
// products leak is done again exactly by the exact accumulator.  That happens only for
// products some 2^51 below the largest, whose lowest bits fall under u_2.
//
// Capacity: a count gains at most 2^51 in size per addition, so the sums of
// 2^11 additions per lane (level 1 takes two per product) stay in int64;
// they are summed modulo 2^64 and the 2^11 * bits(sigma) taken off at the
// end, which is exact because the true sum fits.
//
// Written once over an `Ops` type (one double, or four in an AVX2 register)
// so that the vector loop, its scalar tails and processors without AVX2 run
// the same algorithm.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zek::products {

inline constexpr int kLevels = 3;
inline constexpr int kLevelBits = 52;  // E_l - E_(l+1)
// Products one lane takes before its counts are flushed: level 1 counts two
// per product, and 2 * 1024 counts of up to 2^51 keep well inside int64.
inline constexpr std::int64_t kWindowProducts = 1024;
// Products a fast loop accepts: non-zero ones in [kSmallest, kLargest].
inline constexpr double kSmallest = 0x1p-969;
inline constexpr double kLargest = 0x1p1009;
// Lowest top exponent: keeps sigma_2 = 1.5 * 2^(E - 104) a normal double.
inline constexpr int kLowestTop = -1022 + (kLevels - 1) * kLevelBits;

// The window's top exponent E for products of magnitude at most `bound`, a
// double in [0, kLargest] (|p| <= bound < 2^(E - 1)), and at least `lowest`.
inline int window_top(double bound, int lowest = kLowestTop) {
  const auto biased = static_cast<int>((std::bit_cast<std::uint64_t>(bound) >> 52) & 0x7ff);
  const int e = biased - 1022;  // bound < 2^e (for 0 and subnormals e is below kLowestTop anyway)
  return e + 1 < lowest ? lowest : e + 1;
}

// sigma_l = 1.5 * 2^(E - 52 l), built from its bits (E - 52 l is a normal
// exponent for every top in [kLowestTop, 1011]).
inline double window_sigma(int top, int level) {
  const int exponent = top - level * kLevelBits;
  return std::bit_cast<double>((static_cast<std::uint64_t>(exponent + 1023) << 52) | (std::uint64_t{1} << 51));
}

// The exponent of level l's unit.
inline int window_unit(int top, int level) { return top - level * kLevelBits - 52; }

// How many times a product adds to each level's count.
inline constexpr std::int64_t kCountsPerProduct[kLevels] = {1, 2, 1};

struct ScalarOps {
  using V = double;
  using Mask = bool;
  using Count = std::uint64_t;
  static constexpr int kLanes = 1;
  static V load(const double* p) { return *p; }
  static V splat(double v) { return v; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V product_error(V a, V b, V p) { return std::fma(a, b, -p); }
  static Count no_count() { return 0; }
  static Count count(Count c, V t) { return c + std::bit_cast<std::uint64_t>(t); }
  static void store_counts(std::uint64_t* out, Count c) { *out = c; }
  // What falls out of the window, gathered as bits: a lane leaked when any
  // bit but the sign is set (-0.0 falls through from zero products).
  using Bits = std::uint64_t;
  static Bits no_bits() { return 0; }
  static Bits gather(Bits bits, V v) { return bits | std::bit_cast<std::uint64_t>(v); }
  static unsigned leaked_lanes(Bits bits) { return (bits << 1) != 0; }
  // Whether p = RN(a b) is 0 although neither factor is: the product fell
  // below the subnormals, and p + e lost it.
  static Mask underflow(V a, V b, V p) { return p == 0.0 && a != 0.0 && b != 0.0; }
  static Mask none() { return false; }
  static Mask either(Mask a, Mask b) { return a || b; }
  static bool any(Mask m) { return m; }
  static V max_abs(V m, V v) { return std::fmax(m, std::fabs(v)); }
  static void store(double* out, V v) { *out = v; }
};

#if defined(__x86_64__)
#define ZEK_AVX2 __attribute__((target("avx2,fma"))) inline
struct Avx2Ops {
  using V = __m256d;
  using Mask = __m256d;
  using Count = __m256i;
  static constexpr int kLanes = 4;
  ZEK_AVX2 static V load(const double* p) { return _mm256_loadu_pd(p); }
  ZEK_AVX2 static V splat(double v) { return _mm256_set1_pd(v); }
  ZEK_AVX2 static V add(V a, V b) { return _mm256_add_pd(a, b); }
  ZEK_AVX2 static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  ZEK_AVX2 static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  ZEK_AVX2 static V product_error(V a, V b, V p) { return _mm256_fmsub_pd(a, b, p); }
  ZEK_AVX2 static Count no_count() { return _mm256_setzero_si256(); }
  ZEK_AVX2 static Count count(Count c, V t) { return _mm256_add_epi64(c, _mm256_castpd_si256(t)); }
  ZEK_AVX2 static void store_counts(std::uint64_t* out, Count c) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), c);
  }
  using Bits = __m256d;
  ZEK_AVX2 static Bits no_bits() { return _mm256_setzero_pd(); }
  ZEK_AVX2 static Bits gather(Bits bits, V v) { return _mm256_or_pd(bits, v); }
  ZEK_AVX2 static unsigned leaked_lanes(Bits bits) {
    const V magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), bits);
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(magnitude, _mm256_setzero_pd(), _CMP_NEQ_UQ)));
  }
  ZEK_AVX2 static V abs(V v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
  ZEK_AVX2 static Mask underflow(V a, V b, V p) {
    const V zero = _mm256_setzero_pd();
    const V nonzero_factors = _mm256_and_pd(_mm256_cmp_pd(a, zero, _CMP_NEQ_OQ), _mm256_cmp_pd(b, zero, _CMP_NEQ_OQ));
    return _mm256_and_pd(_mm256_cmp_pd(p, zero, _CMP_EQ_OQ), nonzero_factors);
  }
  ZEK_AVX2 static Mask none() { return _mm256_setzero_pd(); }
  ZEK_AVX2 static Mask either(Mask a, Mask b) { return _mm256_or_pd(a, b); }
  ZEK_AVX2 static bool any(Mask m) { return _mm256_movemask_pd(m) != 0; }
  // A NaN can get lost here (maxpd returns its second operand), but it
  // leaks from the window.
  ZEK_AVX2 static V max_abs(V m, V v) { return _mm256_max_pd(m, abs(v)); }
  ZEK_AVX2 static void store(double* out, V v) { _mm256_storeu_pd(out, v); }
};
#undef ZEK_AVX2
#endif

// One window per lane: its constants and the counts of each level.
template <class Ops>
struct Window {
  typename Ops::V sigma[kLevels];
  typename Ops::Count counts[kLevels];
};

// Adds p + e (e the error of p) to the window; `leak` gathers what falls out.
template <class Ops>
inline void add_product(Window<Ops>& w, typename Ops::V p, typename Ops::V e, typename Ops::Bits& leak) {
  typename Ops::V t = Ops::add(w.sigma[0], p);
  p = Ops::sub(p, Ops::sub(t, w.sigma[0]));
  w.counts[0] = Ops::count(w.counts[0], t);
  t = Ops::add(w.sigma[1], p);
  p = Ops::sub(p, Ops::sub(t, w.sigma[1]));
  w.counts[1] = Ops::count(w.counts[1], t);
  t = Ops::add(w.sigma[1], e);
  e = Ops::sub(e, Ops::sub(t, w.sigma[1]));
  w.counts[1] = Ops::count(w.counts[1], t);
  t = Ops::add(w.sigma[2], e);
  e = Ops::sub(e, Ops::sub(t, w.sigma[2]));
  w.counts[2] = Ops::count(w.counts[2], t);
  leak = Ops::gather(Ops::gather(leak, p), e);
}

template <class Ops>
inline void clear_counts(Window<Ops>& w) {
  for (auto& c : w.counts) c = Ops::no_count();
}

// +-mantissa * 2^exponent for mantissa <= 2^53 with at most 53 bits, as
// rounding leaves it (below 2^52 only at the subnormal exponent -1074);
// infinity past the largest double.
inline double compose(bool negative, std::uint64_t mantissa, int exponent) noexcept {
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

// The value of one lane's window, kept across flushes: N = sum_l count_l *
// 2^(52 (2 - l)) in units of 2^unit (unit = that of level 2), a 192-bit
// two's-complement integer.  |N| stays below 2^(155 + log2 K), far inside.
struct WindowValue {
  std::uint64_t w[3] = {0, 0, 0};  // w[0] lowest

  void add_shifted(std::int64_t count, int shift) noexcept {
    const std::uint64_t magnitude = count < 0 ? 0 - static_cast<std::uint64_t>(count)
                                              : static_cast<std::uint64_t>(count);
    std::uint64_t d[3] = {0, 0, 0};
    const int word = shift / 64;
    const int offset = shift % 64;
    d[word] = magnitude << offset;
    if (offset != 0 && word + 1 < 3) d[word + 1] = magnitude >> (64 - offset);
    if (count < 0) {
      subtract(d);
    } else {
      add(d);
    }
  }

  void add(const std::uint64_t* d) noexcept {
    unsigned carry = 0;
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t sum = w[k] + d[k];
      const unsigned next = (sum < w[k]) | (sum + carry < sum);
      w[k] = sum + carry;
      carry = next;
    }
  }

  void subtract(const std::uint64_t* d) noexcept {
    unsigned borrow = 0;
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t difference = w[k] - d[k];
      const unsigned next = (w[k] < d[k]) | (difference < borrow);
      w[k] = difference - borrow;
      borrow = next;
    }
  }

  // The greedy limbs of N * 2^unit (unit >= -1074): limbs[c] is the nearest
  // double to what the earlier ones leave (ties to even), as the exact
  // accumulator gives them; zeros after a zero limb.
  void round_into(int unit, double* limbs, int count) noexcept {
    for (int c = 0; c < count; ++c) limbs[c] = 0.0;
    for (int c = 0; c < count; ++c) {
      const bool negative = static_cast<std::int64_t>(w[2]) < 0;
      std::uint64_t m[3] = {w[0], w[1], w[2]};
      if (negative) {  // the magnitude: ~N + 1
        unsigned carry = 1;
        for (auto& v : m) {
          v = ~v + carry;
          carry = carry && v == 0;
        }
      }
      int top = -1;  // highest set bit of the magnitude
      for (int k = 2; k >= 0 && top < 0; --k) {
        if (m[k] != 0) top = 64 * k + 63 - std::countl_zero(m[k]);
      }
      if (top < 0) return;
      // The lowest bit kept: 53 below the top, but none below 2^-1074 and
      // none below bit 0 (which holds no finer bits anyway).
      int keep = top - 52;
      if (keep < -1074 - unit) keep = -1074 - unit;
      std::uint64_t mantissa;
      int exponent;
      if (keep <= 0) {  // every bit fits: shift up to 53 bits or to 2^-1074
        const int up = -keep;
        mantissa = m[0] << up;
        exponent = unit - up;
      } else {
        mantissa = bits(m, keep) & ((std::uint64_t{1} << (top - keep + 1)) - 1);
        const bool half = (bits(m, keep - 1) & 1) != 0;
        if (half && ((mantissa & 1) != 0 || any_below(m, keep - 1))) ++mantissa;
        exponent = unit + keep;
      }
      limbs[c] = compose(negative, mantissa, exponent);
      if (limbs[c] == 0.0) return;
      // N -= +-mantissa * 2^keep (keep <= 0 only when nothing is left).
      if (keep <= 0) return;
      std::uint64_t d[3] = {0, 0, 0};
      const int word = keep / 64;
      const int offset = keep % 64;
      d[word] = mantissa << offset;
      if (offset != 0 && word + 1 < 3) d[word + 1] = mantissa >> (64 - offset);
      if (negative) {
        add(d);
      } else {
        subtract(d);
      }
    }
  }

 private:
  // Bits [from, from + 64) of m (zeros above bit 191).
  static std::uint64_t bits(const std::uint64_t* m, int from) noexcept {
    const int word = from / 64;
    const int offset = from % 64;
    std::uint64_t v = m[word] >> offset;
    if (offset != 0 && word + 1 < 3) v |= m[word + 1] << (64 - offset);
    return v;
  }

  // Whether any bit of m below bit `below` is set.
  static bool any_below(const std::uint64_t* m, int below) noexcept {
    const int word = below / 64;
    for (int k = 0; k < word; ++k) {
      if (m[k] != 0) return true;
    }
    const int offset = below % 64;
    return offset != 0 && (m[word] & ((std::uint64_t{1} << offset) - 1)) != 0;
  }
};

// Adds what the window holds after `products` products per lane to each
// lane's value.
template <class Ops>
inline void flush_counts(const Window<Ops>& w, std::int64_t products, WindowValue* values) {
  for (int l = 0; l < kLevels; ++l) {
    std::uint64_t counts[Ops::kLanes];
    double sigma[Ops::kLanes];
    Ops::store_counts(counts, w.counts[l]);
    Ops::store(sigma, w.sigma[l]);
    for (int lane = 0; lane < Ops::kLanes; ++lane) {
      const std::uint64_t offset = std::bit_cast<std::uint64_t>(sigma[lane]) *
                                   static_cast<std::uint64_t>(products * kCountsPerProduct[l]);
      values[lane].add_shifted(static_cast<std::int64_t>(counts[lane] - offset), kLevelBits * (kLevels - 1 - l));
    }
  }
}

}  // namespace zek::products
