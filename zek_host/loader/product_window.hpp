// The fast inner loop of the product kernels: exact accumulation of products
// in a few registers while their exponents stay within a window.
//
// A product x * y is p + e exactly, p = RN(x y) and e = fma(x, y, -p),
// whenever no product is past 2^1009 (then no sum below overflows) and every
// non-zero one is at least 2^-969 (then e, a multiple of 2^-1074 below
// ulp(p), is a double).  The window holds four levels S_0..S_3, S_l starting
// at sigma_l = 1.5 * 2^(E - l W).  Adding r at level l is
//   t = S_l + r;  r' = r - (t - S_l);  S_l = t
// (FastTwoSum, exact since |S_l| >= |r|): t - S_l is r rounded to the unit
// of S_l, r' what is left for the next level, and no bit is lost.  p enters
// at level 0, e at level 1 (it is below the unit of S_0 anyway); whatever is
// left below S_3 "leaks", and a block that leaks is done again exactly by
// ProductSum.  So the window holds p + e of every product down to about
// 2^-(4 W - 1) of the largest one, and S_l - sigma_l (exact by Sterbenz)
// hands each level on as one double.
//
// Capacity: the inputs of a level are at most 2^(E_l + W - 53), so S_l keeps
// within [sigma_l / 2, 2 sigma_l] for 2^(51 - W) additions per lane.  W = 40
// leaves 2^11, flushed by the callers long before: a wider W would need
// flushes every few dozen products, a narrower one leave more products to
// leak.
//
// Written once over an `Ops` type (one double, or four in an AVX2 register)
// so that the vector loop, its scalar tails and processors without AVX2 run
// the same algorithm.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "product_sum.hpp"

namespace zek::products {

inline constexpr int kLevelBits = 40;  // W above
inline constexpr int kLevels = 4;
// Additions one lane of a level takes before the window is flushed.
inline constexpr std::int64_t kWindowCapacity = std::int64_t{1} << (51 - kLevelBits);
// Products a fast loop accepts: non-zero ones in [kSmallest, kLargest].
inline constexpr double kSmallest = 0x1p-969;
inline constexpr double kLargest = 0x1p1009;
// Lowest top exponent: keeps sigma_3 = 1.5 * 2^(E - 3 W) a normal double.
inline constexpr int kLowestTop = -1022 + (kLevels - 1) * kLevelBits;

// The window's top exponent E for products of magnitude at most `bound`.
inline int window_top(double bound) {
  int e = 0;
  std::frexp(bound, &e);  // bound < 2^e
  const int top = e + 53 - kLevelBits;
  return top < kLowestTop ? kLowestTop : top;
}

inline double window_sigma(int top, int level) { return std::ldexp(1.5, top - level * kLevelBits); }

struct ScalarOps {
  using V = double;
  using Mask = bool;
  static constexpr int kLanes = 1;
  static V load(const double* p) { return *p; }
  static V splat(double v) { return v; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V product_error(V a, V b, V p) { return std::fma(a, b, -p); }
  static Mask nonzero(V v) { return v != 0.0; }
  static Mask either(Mask a, Mask b) { return a || b; }
  static bool any(Mask m) { return m; }
  static Mask none() { return false; }
  // Whether a * b = p is a product the window takes (p is a*b rounded).
  static Mask in_range(V a, V b, V p) {
    const double m = std::fabs(p);
    return (m >= kSmallest && m <= kLargest) || (p == 0.0 && (a == 0.0 || b == 0.0));
  }
  static Mask all_true() { return true; }
  static Mask both(Mask a, Mask b) { return a && b; }
  static bool all(Mask m) { return m; }
  static V max_abs(V m, V v) { return std::fmax(m, std::fabs(v)); }
  static void store(double* out, V v) { *out = v; }
};

#if defined(__x86_64__)
#define ZEK_AVX2 __attribute__((target("avx2,fma"))) inline
struct Avx2Ops {
  using V = __m256d;
  using Mask = __m256d;
  static constexpr int kLanes = 4;
  ZEK_AVX2 static V load(const double* p) { return _mm256_loadu_pd(p); }
  ZEK_AVX2 static V splat(double v) { return _mm256_set1_pd(v); }
  ZEK_AVX2 static V add(V a, V b) { return _mm256_add_pd(a, b); }
  ZEK_AVX2 static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  ZEK_AVX2 static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  ZEK_AVX2 static V product_error(V a, V b, V p) { return _mm256_fmsub_pd(a, b, p); }
  ZEK_AVX2 static Mask nonzero(V v) { return _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_NEQ_UQ); }
  ZEK_AVX2 static Mask either(Mask a, Mask b) { return _mm256_or_pd(a, b); }
  ZEK_AVX2 static bool any(Mask m) { return _mm256_movemask_pd(m) != 0; }
  ZEK_AVX2 static Mask none() { return _mm256_setzero_pd(); }
  ZEK_AVX2 static V abs(V v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
  ZEK_AVX2 static Mask in_range(V a, V b, V p) {
    const V m = abs(p);
    const V zero = _mm256_setzero_pd();
    const V normal =
        _mm256_and_pd(_mm256_cmp_pd(m, splat(kSmallest), _CMP_GE_OQ), _mm256_cmp_pd(m, splat(kLargest), _CMP_LE_OQ));
    // p == 0 is exact only when a factor is 0 (and the other finite, else p is NaN).
    const V zero_factor = _mm256_cmp_pd(_mm256_min_pd(abs(a), abs(b)), zero, _CMP_EQ_OQ);
    return _mm256_or_pd(normal, _mm256_and_pd(_mm256_cmp_pd(p, zero, _CMP_EQ_OQ), zero_factor));
  }
  ZEK_AVX2 static Mask all_true() { return _mm256_castsi256_pd(_mm256_set1_epi64x(-1)); }
  ZEK_AVX2 static Mask both(Mask a, Mask b) { return _mm256_and_pd(a, b); }
  ZEK_AVX2 static bool all(Mask m) { return _mm256_movemask_pd(m) == 0xf; }
  // NaN never reaches here: blocks are checked with in_range first.
  ZEK_AVX2 static V max_abs(V m, V v) { return _mm256_max_pd(m, abs(v)); }
  ZEK_AVX2 static void store(double* out, V v) { _mm256_storeu_pd(out, v); }
};
#undef ZEK_AVX2
#endif

// The four levels of one window (one per lane).
template <class Ops>
struct Levels {
  typename Ops::V s[kLevels];
};

// Adds p + e (e the error of p) to the window; `leak` gathers what falls out.
template <class Ops>
inline void add_product(Levels<Ops>& w, typename Ops::V p, typename Ops::V e, typename Ops::Mask& leak) {
  using V = typename Ops::V;
  V t = Ops::add(w.s[0], p);
  V r = Ops::sub(p, Ops::sub(t, w.s[0]));
  w.s[0] = t;
  for (int l = 1; l < kLevels; ++l) {
    t = Ops::add(w.s[l], r);
    r = Ops::sub(r, Ops::sub(t, w.s[l]));
    w.s[l] = t;
    t = Ops::add(w.s[l], e);
    e = Ops::sub(e, Ops::sub(t, w.s[l]));
    w.s[l] = t;
  }
  leak = Ops::either(leak, Ops::either(Ops::nonzero(r), Ops::nonzero(e)));
}

}  // namespace zek::products
