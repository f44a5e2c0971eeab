#include "series/engine.hpp"

namespace zek::series {
namespace {

// The two accumulators: `result` through TwoSum, `error` the plain sum of
// the TwoSum errors.
struct Accumulator {
  const Math& m;
  Pair sum;
  void add(Handle term) {
    Pair s = m.two_sum(sum.hi, term);
    sum.hi = std::move(s.hi);
    sum.lo = sum.lo + s.lo;
  }
};

// An exact integer as the float64 divisor of a term; the products of two
// consecutive integers below 2^26 are exact in float64, far beyond any
// term count that could run.
double integer(long long a, long long b) { return static_cast<double>(a) * static_cast<double>(b); }

// sinh and cosh differ only in where they start: the odd row starts the sum
// from zero with the term r, so that its count starts at r itself.
Pair hyperbolic_series(const Math& m, Handle r, long long n_terms, bool odd) {
  Object x_squared = r * r;
  Accumulator acc{m, {m.fn(odd ? "zeros_like"_n : "ones_like"_n, {r}), m.fn("zeros_like"_n, {r})}};
  // Odd rows: term 0 is r; even rows: the start value 1 is term 0 and term 1
  // is -+ r^2 / 2.
  Object term;
  long long first;
  if (odd) {
    term = m.fn("clone"_n, {r});
    first = 0;
  } else {
    term = x_squared / 2.0;
    first = 1;
  }
  for (long long n = first; n < n_terms; ++n) {
    acc.add(term);
    if (n + 1 == n_terms) break;  // the next term would not be added
    Object term_x2 = term * x_squared;
    long long power = odd ? 2 * n + 2 : 2 * n;  // the factorial's next two factors
    term = odd ? term_x2 / integer(power, power + 1) : term_x2 / integer(power + 1, power + 2);
  }
  return std::move(acc.sum);
}

}  // namespace

long long term_count(Int n_terms) {
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(n_terms.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw_error();
  if (overflow > 0) return kMaxTerms;
  if (overflow < 0) return 0;  // no terms, as for any count below 1
  return n < kMaxTerms ? n : kMaxTerms;
}

// One sum per element, the sine's or the cosine's: term 0 is r or 1, and
// term n+1 = -term n * r^2 / ((2n+2)(2n+3)) or / ((2n+1)(2n+2)).  The two
// divisors differ by 4(n+1), so a 0/1 row tensor picks the divisor exactly.
Pair circular_series(const Math& m, Handle r, Handle sine_row, long long n_terms) {
  Object ones = m.fn("ones_like"_n, {r});
  Object zeros = m.fn("zeros_like"_n, {r});
  if (n_terms < 1) return {m.where(sine_row, zeros, ones), zeros};  // the cosine keeps its 1
  Object x_squared = r * r;
  Object row = m.where(sine_row, ones, zeros);
  Accumulator acc{m, {zeros, m.fn("zeros_like"_n, {r})}};
  Object term = m.where(sine_row, r, ones);
  for (long long n = 0; n < n_terms; ++n) {
    acc.add(term);
    if (n + 1 == n_terms) break;  // the next term would not be added
    Object divisor = row * static_cast<double>(4 * (n + 1));
    divisor = divisor + integer(2 * n + 1, 2 * n + 2);
    Object term_x2 = term * x_squared;
    Object negated = -term_x2;
    term = negated / divisor;
  }
  return std::move(acc.sum);
}

Pair sinh_series(const Math& m, Handle r, long long n_terms) {
  // The start value r counts as the first term, whatever n_terms says.
  if (n_terms < 1) return {m.fn("clone"_n, {r}), m.fn("zeros_like"_n, {r})};
  return hyperbolic_series(m, r, n_terms, true);
}
Pair cosh_series(const Math& m, Handle r, long long n_terms) { return hyperbolic_series(m, r, n_terms, false); }

// Term n from term n-1: times r^2, times (2n-1)^2, divided by 2n (2n+1),
// three roundings in that order.
Pair asin_series(const Math& m, Handle r, long long n_terms) {
  Object x_squared = r * r;
  Accumulator acc{m, {m.fn("clone"_n, {r}), m.fn("zeros_like"_n, {r})}};
  Object term = m.fn("clone"_n, {r});
  for (long long n = 1; n < n_terms; ++n) {
    Object term_x2 = term * x_squared;
    term = term_x2 * integer(2 * n - 1, 2 * n - 1);
    term = term / integer(2 * n, 2 * n + 1);
    acc.add(term);
  }
  return std::move(acc.sum);
}

// The running power r (-r^2)^n is carried undivided; each term divides it by
// its own 2n + 1.
Pair atan_series(const Math& m, Handle r, long long n_terms) {
  Object x_squared = r * r;
  Object neg_x_squared = -x_squared;
  Accumulator acc{m, {m.fn("clone"_n, {r}), m.fn("zeros_like"_n, {r})}};
  Object power = m.fn("clone"_n, {r});
  for (long long n = 1; n < n_terms; ++n) {
    power = power * neg_x_squared;
    Object term = power / static_cast<double>(2 * n + 1);
    acc.add(term);
  }
  return std::move(acc.sum);
}

}  // namespace zek::series
