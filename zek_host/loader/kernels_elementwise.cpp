#include "kernels_elementwise.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "dd_math.hpp"
#include "parallel.hpp"

namespace zek::elementwise {
namespace {

struct WithError {
  double value;
  double error;
};

// The error term as the caller adds it back: 0 where the value is not finite
// (past overflow the error would be inf - inf = NaN), so value + error is the
// IEEE result there; and a zero error takes the value's sign, so value + error
// is the value itself, bit for bit, -0.0 included (+0.0 would turn -0.0 + -0.0
// into +0.0).  Written on the bit patterns without branches: zero errors are
// common (about half of all sums of random operands), so a branch on them
// mispredicts often enough to slow the whole loop several times over.
WithError with_error(double value, double error) {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  constexpr std::uint64_t kExponent = std::uint64_t{0x7ff} << 52;
  const std::uint64_t v = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t e = std::bit_cast<std::uint64_t>(error);
  // All ones to keep the error, else 0; `&`, not `&&`, so that no branch is made.
  const std::uint64_t keep = -static_cast<std::uint64_t>(((v & kExponent) != kExponent) & ((e & ~kSign) != 0));
  return {value, std::bit_cast<double>((e & keep) | (v & kSign & ~keep))};
}

// Knuth's TwoSum: value + error == x + y exactly whenever value is finite,
// for any magnitudes (no |x| >= |y| precondition).
WithError two_sum(double x, double y) {
  const double s = x + y;
  const double v = s - x;
  const double e = (x - (s - v)) + (y - v);
  return with_error(s, e);
}

// x - y is x + (-y) in IEEE arithmetic, so TwoSum's exactness carries over.
WithError difference(double x, double y) { return two_sum(x, -y); }

// An error term that, added back, would move the value to a neighbour.
// Near the underflow threshold (values below about 2^-969) the error is
// rounded to a multiple of 2^-1074, the smallest subnormal, and can come out
// as exactly half an ulp of the value, or above it for a quotient; value +
// error then rounds away from the correctly rounded value.  Such an error is
// dropped, so value + error is always the value itself.  (An exact error
// never trips this: it is at most half an ulp, and exactly half only when
// the value is even, where the tie rounds back to it.)
double settled(double value, double error) { return value + error == value ? error : 0.0; }

// value + error == x * y exactly unless the product over- or underflows:
// fma rounds x * y - p only once, and that difference is representable.
WithError two_product(double x, double y) {
  const double p = x * y;
  return with_error(p, settled(p, std::fma(x, y, -p)));
}

// x - q * y is exact (fma) unless it underflows; divided by y it corrects q
// towards x / y.
WithError divide(double x, double y) {
  const double q = x / y;
  const double correction = std::fma(-q, y, x) / y;
  return with_error(q, std::isfinite(correction) ? settled(q, correction) : 0.0);
}

// One chunk of a value-and-error kernel.  Built twice, for processors with
// and without FMA instructions, and picked once at load time: std::fma is a
// single instruction on the first, a slow exact emulation in libm on the
// second, and the products and quotients need it for their error terms.
// (-ffp-contract=off still holds in both: only the explicit fma is fused.)
template <WithError (*Op)(double, double)>
[[gnu::target_clones("fma", "default")]] void with_error_chunk(const double* __restrict x, const double* __restrict y,
                                                               double* __restrict out, double* __restrict out_err,
                                                               std::int64_t begin, std::int64_t end) noexcept {
  for (std::int64_t i = begin; i < end; ++i) {
    const WithError r = Op(x[i], y[i]);
    out[i] = r.value;
    out_err[i] = r.error;
  }
}

// The loader has checked that the outputs overlap neither each other nor the
// inputs, which is what the __restrict above promises the compiler.
template <WithError (*Op)(double, double)>
void map_with_error(const ArgValues& args) noexcept {
  const double* x = args.in(with_error::kX);
  const double* y = args.in(with_error::kY);
  double* out = args.out(with_error::kOut);
  double* out_err = args.out(with_error::kOutErr);
  parallel_for(args.integer(with_error::kN), [=](std::int64_t begin, std::int64_t end) noexcept {
    with_error_chunk<Op>(x, y, out, out_err, begin, end);
  });
}

// One chunk of a one-operand kernel, cloned for FMA as the value-and-error
// chunks are: the double-double functions (dd_math.hpp) are built on fma.
template <double (*F)(double)>
[[gnu::target_clones("fma", "default")]] void unary_chunk(const double* __restrict x, double* __restrict out,
                                                          std::int64_t begin, std::int64_t end) noexcept {
  for (std::int64_t i = begin; i < end; ++i) out[i] = F(x[i]);
}

template <double (*F)(double), std::int64_t Grain = kMinElementsPerThread>
void map_unary(const ArgValues& args) noexcept {
  const double* x = args.in(unary::kX);
  double* out = args.out(unary::kOut);
  parallel_for(
      args.integer(unary::kN),
      [=](std::int64_t begin, std::int64_t end) noexcept { unary_chunk<F>(x, out, begin, end); }, Grain);
}

// Comparisons with NaN are false, so NaN falls through unchanged; -0.0 is
// kept as torch.relu keeps it.
double relu_of(double v) { return v < 0.0 ? 0.0 : v; }

double neg_of(double v) { return -v; }
// exp, tanh and sigmoid in double-double, rounded once (dd_math.hpp): within
// 1 ulp everywhere and correctly rounded but for a few cases per million.
// glibc's log is kept: it is within 0.52 ulp and correctly rounded in all
// but a tiny fraction of cases; sqrt is IEEE, correctly rounded.
double exp_of(double v) { return dd::exp(v); }
double log_of(double v) { return std::log(v); }
double sqrt_of(double v) { return std::sqrt(v); }
double tanh_of(double v) { return dd::tanh(v); }
double sigmoid_of(double v) { return dd::sigmoid(v); }

}  // namespace

void add(const ArgValues& args) noexcept { map_with_error<two_sum>(args); }
void sub(const ArgValues& args) noexcept { map_with_error<difference>(args); }
void mul(const ArgValues& args) noexcept { map_with_error<two_product>(args); }
void div(const ArgValues& args) noexcept { map_with_error<divide>(args); }

void neg(const ArgValues& args) noexcept { map_unary<neg_of>(args); }
void relu(const ArgValues& args) noexcept { map_unary<relu_of>(args); }
void exp(const ArgValues& args) noexcept { map_unary<exp_of, kMinElementsPerThreadCostly>(args); }
void log(const ArgValues& args) noexcept { map_unary<log_of, kMinElementsPerThreadCostly>(args); }
void sqrt(const ArgValues& args) noexcept { map_unary<sqrt_of>(args); }
void tanh(const ArgValues& args) noexcept { map_unary<tanh_of, kMinElementsPerThreadCostly>(args); }
void sigmoid(const ArgValues& args) noexcept { map_unary<sigmoid_of, kMinElementsPerThreadCostly>(args); }

void leaky_relu(const ArgValues& args) noexcept {
  const double* x = args.in(unary_slope::kX);
  const double slope = args.real(unary_slope::kSlope);
  double* out = args.out(unary_slope::kOut);
  parallel_for(args.integer(unary_slope::kN), [=](std::int64_t begin, std::int64_t end) noexcept {
    // As in relu, NaN fails the comparison and passes through.
    for (std::int64_t i = begin; i < end; ++i) out[i] = x[i] < 0.0 ? slope * x[i] : x[i];
  });
}

}  // namespace zek::elementwise
