#include "kernels_reductions.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "exact_accumulator.hpp"
#include "fixed_blocks.hpp"
#include "parallel.hpp"

namespace zek::reductions {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void merge_into(ExactAccumulator& acc, const ExactAccumulator& next) noexcept { acc.merge(next); }

// The exact sum of x[0..count).  Built twice: the fast path of add_range
// runs in 256-bit lanes where the processor has AVX2 and in pairs of 128-bit
// ones otherwise.
[[gnu::target_clones("avx2", "default")]] ExactAccumulator exact_sum_of(const double* x, std::int64_t count) noexcept {
  ExactAccumulator acc;
  acc.add_range(x, count);
  return acc;
}

ExactAccumulator exact_sum(const double* x, std::int64_t n) noexcept {
  return reduce_blocks<ExactAccumulator>(
      n, [x](std::int64_t begin, std::int64_t end) noexcept { return exact_sum_of(x + begin, end - begin); },
      merge_into);
}

// Values produced per element (squares, exponentials) gathered in chunks
// so that they reach the accumulator through add_range, whose fast path
// works on whole chunks.  The chunk lives on the heap (kernels also run on
// the caller's thread, whose stack may be small); if it cannot be had, the
// values go to the accumulator one by one, to the same exact sum.
class Buffered {
 public:
  Buffered() noexcept : values_(new(std::nothrow) double[kSize]) {}

  void add(double v) noexcept {
    if (!values_) return acc_.add(v);
    values_[size_++] = v;
    if (size_ == kSize) flush();
  }
  ExactAccumulator& total() noexcept {
    flush();
    return acc_;
  }

 private:
  static constexpr int kSize = exact_detail::kChunk;
  void flush() noexcept {
    if (size_ == 0) return;
    acc_.merge(exact_sum_of(values_.get(), size_));
    size_ = 0;
  }
  ExactAccumulator acc_;
  int size_ = 0;
  std::unique_ptr<double[]> values_;
};

// The largest magnitude of x[0..n) (NaN fails every comparison, so it never
// wins), with whether a NaN or an infinity was seen.
struct Extremes {
  double max_abs = 0.0;
  double max = -kInf;
  bool nan = false;
  bool inf = false;
};

Extremes extremes(const double* x, std::int64_t n) noexcept {
  return reduce_blocks<Extremes>(
      n,
      [x](std::int64_t begin, std::int64_t end) noexcept {
        Extremes e;
        for (std::int64_t i = begin; i < end; ++i) {
          const double a = std::fabs(x[i]);
          e.max_abs = a > e.max_abs ? a : e.max_abs;
          e.max = x[i] > e.max ? x[i] : e.max;
          e.nan |= x[i] != x[i];
          e.inf |= a == kInf;
        }
        return e;
      },
      [](Extremes& acc, const Extremes& next) noexcept {
        acc.max_abs = std::max(acc.max_abs, next.max_abs);
        acc.max = std::max(acc.max, next.max);
        acc.nan |= next.nan;
        acc.inf |= next.inf;
      });
}

// The power of two 2^k that brings a finite, nonzero max_abs into [1, 2):
// scaling by it is exact, and squares of scaled values neither overflow nor,
// where they matter, underflow.
int scale_exponent(double max_abs) noexcept {
  int e = 0;
  std::frexp(max_abs, &e);  // max_abs in [2^(e-1), 2^e)
  return 1 - e;
}

// The square root of the exact sum s, within an ulp: the root of its
// leading limb, corrected by the exact residual fma(-r, r, hi) and the
// second limb.
double sqrt_of(const ExactAccumulator& s) noexcept {
  double limb[2];
  s.limbs(limb, 2);
  const double r = std::sqrt(limb[0]);
  if (!(r > 0.0) || !std::isfinite(r)) return r;
  return r + (std::fma(-r, r, limb[0]) + limb[1]) / (2.0 * r);
}

// Multiplication by 2^k, exact unless the product is subnormal (then one
// rounding, as ldexp), without a libm call per element: 2^k itself is a
// double for -1074 <= k <= 1023; larger k (scaling up subnormal inputs,
// never past 1074) takes two factors, both steps exact since the values grow.
class PowerOfTwo {
 public:
  explicit PowerOfTwo(int k) noexcept
      : first_(std::ldexp(1.0, k > 1023 ? k / 2 : k)), second_(std::ldexp(1.0, k > 1023 ? k - k / 2 : 0)) {}
  double operator()(double v) const noexcept { return v * first_ * second_; }

 private:
  double first_, second_;
};

// Sum of squares of x * 2^k, exact but for squares that underflow: TwoProduct
// gives each square as p + e, the p's and e's gathered apart (each set spans
// few binades, which keeps add_range on its fast path).
ExactAccumulator sum_of_scaled_squares(const double* x, std::int64_t n, int k) noexcept {
  return reduce_blocks<ExactAccumulator>(
      n,
      [x, scale = PowerOfTwo(k)](std::int64_t begin, std::int64_t end) noexcept {
        Buffered squares, errors;
        for (std::int64_t i = begin; i < end; ++i) {
          const double y = scale(x[i]);
          const double p = y * y;
          squares.add(p);
          errors.add(std::fma(y, y, -p));
        }
        ExactAccumulator total = squares.total();
        total.merge(errors.total());
        return total;
      },
      merge_into);
}

}  // namespace

// The four greedy limbs of the exact sum: [RN(S), RN(S - l0), ...].  They
// hold S exactly whenever four doubles can (no rounding error at all).
void sum_sequential(const ArgValues& args) noexcept {
  const ExactAccumulator s = exact_sum(args.in(sum_seq::kX), args.integer(sum_seq::kN));
  s.limbs(args.out(sum_seq::kOut), 4);
}

// out = RN(S), the correctly rounded sum, and out_err = RN(S - RN(S)), so
// that out + out_err is within 2^-106 |S| of S.  Written, not added: the
// caller's zero-filled buffers are overwritten.
void sum_parallel(const ArgValues& args) noexcept {
  const ExactAccumulator s = exact_sum(args.in(sum_par::kX), args.integer(sum_par::kN));
  double limb[2];
  s.limbs(limb, 2);
  args.out(sum_par::kOut)[0] = limb[0];
  args.out(sum_par::kOutErr)[0] = limb[1];
}

// The sample variance: the sum of squared deviations from the mean divided
// by n - 1 (NaN for n = 0 and n = 1, NaN for any infinite or NaN input), and
// the mean in out_mean (NaN for n = 0).
//
// On y = x * 2^k (max |x| * 2^k in [1, 2), an exact scaling, so neither the
// sum nor the squares overflow): the exact sum gives mu, the mean within an
// ulp, even where the sum of x itself is past the largest double; then, in a
// second pass over the data, every deviation d = y - mu is
// split exactly by TwoSum into dh + dl, and
//   sum (y - m)^2 = sum d^2 - D^2 / n,   D = sum d (exact),  m the true mean,
// with d^2 = dh^2 + 2 dh dl + dl^2, dh^2 exact by TwoProduct, 2 dh dl rounded
// (|2 dh dl| <= 2^-52 dh^2) and dl^2 <= 2^-106 dh^2 dropped.  The sum of
// squares is thus within ~2^-104 of exact relative to itself, and the result,
// rounded once to a double, once by the division and once by the unscaling
// of a subnormal result, is within 2 ulp of the true variance.
void variance(const ArgValues& args) noexcept {
  const double* x = args.in(var::kX);
  const std::int64_t n = args.integer(var::kN);
  double* out_mean = args.out(var::kOutMean);
  double* out_var = args.out(var::kOutVar);
  if (n == 0) {
    out_mean[0] = kNaN;
    out_var[0] = kNaN;
    return;
  }
  const ExactAccumulator s = exact_sum(x, n);
  if (!s.finite_inputs()) {
    out_mean[0] = s.value();
    out_var[0] = kNaN;
    return;
  }
  const Extremes ext = extremes(x, n);
  if (ext.max_abs == 0.0) {
    out_mean[0] = s.value();
    out_var[0] = n > 1 ? 0.0 : kNaN;
    return;
  }
  const int k = scale_exponent(ext.max_abs);
  const double count = static_cast<double>(n);
  const double mu = s.value_scaled(k) / count;  // the scaled mean, |mu| < 2
  out_mean[0] = std::ldexp(mu, -k);

  struct Deviations {
    ExactAccumulator squares;  // dh^2 and its TwoProduct error, 2 dh dl
    ExactAccumulator sum;      // dh and dl
  };
  const Deviations dev = reduce_blocks<Deviations>(
      n,
      [x, scale = PowerOfTwo(k), mu](std::int64_t begin, std::int64_t end) noexcept {
        Buffered squares, small, highs, lows;
        for (std::int64_t i = begin; i < end; ++i) {
          const double y = scale(x[i]);
          const double dh = y - mu;  // TwoSum(y, -mu)
          const double v = dh - y;
          const double dl = (y - (dh - v)) + (-mu - v);
          const double p = dh * dh;
          squares.add(p);
          small.add(std::fma(dh, dh, -p) + 2.0 * dh * dl);
          highs.add(dh);
          lows.add(dl);
        }
        Deviations d;
        d.squares = squares.total();
        d.squares.merge(small.total());
        d.sum = highs.total();
        d.sum.merge(lows.total());
        return d;
      },
      [](Deviations& acc, const Deviations& next) noexcept {
        acc.squares.merge(next.squares);
        acc.sum.merge(next.sum);
      });
  ExactAccumulator q = dev.squares;
  const double big_d = dev.sum.value();
  const double dd = big_d * big_d;
  q.add(-dd / count);
  q.add(-std::fma(big_d, big_d, -dd) / count);
  out_var[0] = std::ldexp(q.value() / (count - 1.0), -2 * k);
}

// The L2 norm, sqrt(sum x^2), within an ulp: the squares of x * 2^k (max |x|
// * 2^k in [1, 2), an exact scaling) are summed exactly as TwoProduct pairs,
// their root is corrected once from the exact residual, and 2^-k scales it
// back, so no square overflows or underflows where it matters (3e200, 4e200
// -> 5e200; 3e-200, 4e-200 -> 5e-200).  0 for n = 0; NaN if a NaN is present,
// else inf if an infinity is.
void norm(const ArgValues& args) noexcept {
  const double* x = args.in(scalar::kX);
  const std::int64_t n = args.integer(scalar::kN);
  double* out = args.out(scalar::kOut);
  const Extremes ext = extremes(x, n);
  if (ext.nan || ext.inf || ext.max_abs == 0.0) {
    out[0] = ext.nan ? kNaN : ext.inf ? kInf : 0.0;
    return;
  }
  const int k = scale_exponent(ext.max_abs);
  out[0] = std::ldexp(sqrt_of(sum_of_scaled_squares(x, n, k)), -k);
}

namespace {

// A product held as (value + error) * 2^exponent with |value| in [0.5, 1):
// the exponent lives in an integer, so no intermediate product overflows or
// underflows, and TwoProduct stays exact.
struct Product {
  double value = 1.0;
  double error = 0.0;
  std::int64_t exponent = 0;
  bool zero = false, inf = false, nan = false;

  // Brings value back to [0.5, 1) by an exact power of two.
  void renormalise() noexcept {
    int e = 0;
    const double m = std::frexp(value, &e);
    value = m;
    error = std::ldexp(error, -e);
    exponent += e;
  }

  // Compensated step: value * f = p + pe exactly, and the error term
  // carries pe plus the propagated error * f.
  void multiply(double f) noexcept {
    const double p = value * f;
    error = std::fma(value, f, -p) + error * f;
    value = p;
  }
};

}  // namespace

// The product of the n inputs as value + error (a compensated product, as
// accurate as a product in twice the working precision, then rounded: the
// pair's sum is within ~2 n^2 2^-106 of the product relatively, and value is
// within an ulp of it).  Every factor is split into its exponent (kept in an
// integer) and a mantissa in [0.5, 1), so 1e200 * 1e200 * 1e-200 gives 1e200;
// only the final scaling overflows (inf, error 0) or underflows.  Zeros,
// infinities and NaNs give the IEEE product (error 0); the empty product is 1.
void product(const ArgValues& args) noexcept {
  const double* x = args.in(prod::kX);
  const std::int64_t n = args.integer(prod::kN);
  // Renormalising after every 32 factors in [0.5, 1) keeps |value| >= 2^-33.
  constexpr int kRenormaliseEvery = 32;
  const Product total = reduce_blocks<Product>(
      n,
      [x](std::int64_t begin, std::int64_t end) noexcept {
        Product p;
        int since = 0;
        bool negative = false;
        for (std::int64_t i = begin; i < end; ++i) {
          int e = 0;
          const double m = std::frexp(x[i], &e);
          if (m == 0.0 || !std::isfinite(m)) {  // zero, infinity or NaN
            p.zero |= m == 0.0;
            p.nan |= m != m;
            p.inf |= std::isinf(m);
            negative ^= std::signbit(x[i]);
            continue;
          }
          p.exponent += e;
          p.multiply(m);
          if (++since == kRenormaliseEvery) {
            p.renormalise();
            since = 0;
          }
        }
        p.renormalise();
        if (negative) p.value = -p.value, p.error = -p.error;
        return p;
      },
      [](Product& acc, const Product& next) noexcept {
        const double v = acc.value;
        acc.multiply(next.value);
        acc.error += v * next.error;
        acc.exponent += next.exponent;
        acc.zero |= next.zero, acc.inf |= next.inf, acc.nan |= next.nan;
        acc.renormalise();
      });
  double* out = args.out(prod::kOut);
  double* out_err = args.out(prod::kOutErr);
  const bool negative = std::signbit(total.value);
  if (total.nan || (total.inf && total.zero)) {
    out[0] = kNaN, out_err[0] = 0.0;
    return;
  }
  if (total.inf || total.zero) {
    out[0] = std::copysign(total.inf ? kInf : 0.0, negative ? -1.0 : 1.0);
    out_err[0] = out[0] == 0.0 ? out[0] : 0.0;  // a -0.0 product keeps its sign through value + error
    return;
  }
  // Normalise the pair (|error| is far below |value|), then scale it back.
  const double hi = total.value + total.error;
  const double lo = total.error - (hi - total.value);
  // The exponent of an input product stays within int range: at most
  // 2^63 factors of 2^±1074 would not, but such an exponent only ever
  // overflows or underflows the result, which the clamp keeps.
  const int k = static_cast<int>(std::clamp<std::int64_t>(total.exponent, -4000, 4000));
  const double value = std::ldexp(hi, k);
  if (!std::isfinite(value) || std::fabs(value) < DBL_MIN) {
    out[0] = value;  // overflow to inf, or a subnormal or zero rounded once
    out_err[0] = value == 0.0 ? value : 0.0;
    return;
  }
  out[0] = value;
  const double err = std::ldexp(lo, k);
  out_err[0] = err;
}

namespace {

// The running sums of one block, from the exact sum of everything before it.
//
// The fast loop keeps the running sum S exactly as s + c (two doubles, not
// necessarily normalised) and checks exactness at every step: with
//   t = s + x,  e1 = TwoSum error,   u = c + e1,  e2 = TwoSum error,
// S + x = t + u exactly whenever e2 = 0 and nothing overflowed, and
// TwoSum(t, u) then gives the normalised pair (RN(S), S - RN(S)) exactly.
// When the check fails (the running sum needs more than two doubles, or went
// past the largest double), the exact accumulator takes over: it is brought
// up to date, rounded into the pair, and the fast loop resumes from that pair
// once it holds the running sum exactly again.
void scan_block(const double* x, double* out, double* out_err, std::int64_t begin, std::int64_t end,
                const ExactAccumulator& prefix) noexcept {
  ExactAccumulator exact = prefix;  // prefix + x[begin, synced)
  std::int64_t synced = begin;
  double s = -0.0, c = -0.0;  // -0.0 + x is x for every x, -0.0 included
  bool fast = true;
  if (begin > 0) {
    double limb[2];
    fast = prefix.limbs(limb, 2);
    s = limb[0], c = limb[1];
  }
  // While only -0.0 has been added the running sum is -0.0 (IEEE addition),
  // which the fast loop would turn into +0.0.
  std::int64_t i = begin;
  if (fast && s == 0.0 && std::signbit(s)) {
    for (; i < end && std::bit_cast<std::uint64_t>(x[i]) == std::bit_cast<std::uint64_t>(-0.0); ++i) {
      out[i] = -0.0, out_err[i] = -0.0;
    }
    synced = i;
  }
  for (; i < end; ++i) {
    if (fast) {
      const double v = x[i];
      const double t = s + v;
      const double bt = t - s;
      const double e1 = (s - (t - bt)) + (v - bt);
      const double u = c + e1;
      const double bu = u - c;
      const double e2 = (c - (u - bu)) + (e1 - bu);
      const double o = t + u;
      const double bo = o - t;
      const double oe = (t - (o - bo)) + (u - bo);
      if (e2 == 0.0 && std::fabs(o) <= DBL_MAX) [[likely]] {
        out[i] = o;
        out_err[i] = oe != 0.0 ? oe : o == 0.0 ? o : 0.0;  // -0.0 for a -0.0 sum, so that o + oe is o
        s = t, c = u;
        continue;
      }
      exact.add_range(x + synced, i - synced);
    }
    exact.add(x[i]);
    synced = i + 1;
    double limb[2];
    fast = exact.limbs(limb, 2);
    out[i] = limb[0];
    out_err[i] = limb[1];
    if (fast) s = limb[0], c = limb[1];
  }
}

}  // namespace

// Every position i of both outputs: the exact running sum S_i = x[0] + ... +
// x[i] as (RN(S_i), RN(S_i - RN(S_i))), an error of at most 2^-106 |S_i| in
// the pair and none beyond RN in the value; non-finite running sums as the
// sum would give them (inf, or NaN) with error 0.  O(n): per-block exact
// totals, their exclusive prefixes in block order, then every block scanned
// from its own prefix, in parallel.
void cumulative_sum(const ArgValues& args) noexcept {
  const double* x = args.in(cumsum::kX);
  double* out = args.out(cumsum::kOut);
  double* out_err = args.out(cumsum::kOutErr);
  scan_blocks<ExactAccumulator>(
      args.integer(cumsum::kN),
      [x](std::int64_t begin, std::int64_t end) noexcept { return exact_sum_of(x + begin, end - begin); }, merge_into,
      [=](std::int64_t begin, std::int64_t end, const ExactAccumulator& prefix) noexcept {
        scan_block(x, out, out_err, begin, end, prefix);
      });
}

// log(sum exp(x)), shifted by the maximum M: every term exp(x - M) lies in
// (0, 1] and one of them is 1, so nothing overflows.  Each deviation x - M is
// split exactly (TwoSum) into dh + dl and the term taken as e + e * dl with
// e = exp(dh); the terms are summed exactly, S - 1 is rounded once, and the
// result is M + log1p(S - 1).  Error: each term within ~1 ulp (libm's exp),
// so log S within ~2^-52 absolutely; the result within 2 ulp of itself plus
// 2^-52.  Special cases: NaN if a NaN is present; +inf if +inf is; -inf if
// every input is -inf, and for n = 0.
void log_sum_exp(const ArgValues& args) noexcept {
  const double* x = args.in(scalar::kX);
  const std::int64_t n = args.integer(scalar::kN);
  double* out = args.out(scalar::kOut);
  const Extremes ext = extremes(x, n);
  if (ext.nan || n == 0 || ext.max == kInf || ext.max == -kInf) {
    out[0] = ext.nan ? kNaN : n == 0 ? -kInf : ext.max;
    return;
  }
  const double m = ext.max;
  ExactAccumulator terms = reduce_blocks<ExactAccumulator>(
      n,
      [x, m](std::int64_t begin, std::int64_t end) noexcept {
        Buffered exps, corrections;
        for (std::int64_t i = begin; i < end; ++i) {
          const double dh = x[i] - m;  // TwoSum(x, -m)
          if (dh < -750.0) continue;   // exp(dh) is 0 (and -inf - m would make dl NaN)
          const double v = dh - x[i];
          const double dl = (x[i] - (dh - v)) + (-m - v);
          const double e = std::exp(dh);
          exps.add(e);
          corrections.add(e * dl);
        }
        ExactAccumulator total = exps.total();
        total.merge(corrections.total());
        return total;
      },
      merge_into);
  terms.add(-1.0);
  out[0] = m + std::log1p(terms.value());
}

// out[i] = x[i] / sqrt(mean(x^2) + eps), every position written, within 3
// ulp: mean(x^2) is the exact sum of squares (of x * 2^k, an exact scaling,
// so no square overflows or underflows where it matters) divided by n, and
// eps enters at the same scale; the root is rounded once and each quotient
// once.  Where eps * 2^2k would overflow (tiny inputs, eps dominating), the
// unscaled form x / sqrt(mean + eps) is used.  Non-finite inputs follow IEEE
// arithmetic (an infinity or NaN makes the mean inf or NaN).
void rms_normalise(const ArgValues& args) noexcept {
  const double* x = args.in(rms_norm::kX);
  double* out = args.out(rms_norm::kOut);
  const std::int64_t n = args.integer(rms_norm::kN);
  const double eps = args.real(rms_norm::kEps);
  if (n == 0) return;
  const Extremes ext = extremes(x, n);
  const double count = static_cast<double>(n);
  int k = 0;
  double mean_squares;  // at scale 2^2k
  if (ext.nan || ext.inf || ext.max_abs == 0.0) {
    mean_squares = ext.nan ? kNaN : ext.inf ? kInf : 0.0;
  } else {
    k = scale_exponent(ext.max_abs);
    mean_squares = sum_of_scaled_squares(x, n, k).value() / count;
  }
  const double scaled_eps = std::ldexp(eps, 2 * k);
  double denominator;
  int shift;  // out = (x * 2^shift) / denominator
  if (std::isfinite(scaled_eps)) {
    denominator = std::sqrt(mean_squares + scaled_eps);
    shift = k;
  } else {
    denominator = std::sqrt(std::ldexp(mean_squares, -2 * k) + eps);
    shift = 0;
  }
  const PowerOfTwo scale(shift);
  parallel_for(n, [=](std::int64_t begin, std::int64_t end) noexcept {
    for (std::int64_t i = begin; i < end; ++i) out[i] = scale(x[i]) / denominator;
  });
}

}  // namespace zek::reductions
