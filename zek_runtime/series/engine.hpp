// The compensated series engine: truncated Taylor series summed with TwoSum.
//
// Each term is made from the one before by one rounded product with the
// square of the argument and one division by an exact integer.  The product
// is the plain tensor product, the value _two_product hands back first:
// its error part would be thrown away, and forming it costs some twenty
// tensor operations per term.  The rounding errors of the terms are far
// below the final rounding at the reduced arguments.  Then the terms are added with _two_sum, and the
// TwoSum errors are summed plainly beside the running sum.  The engine hands
// back both accumulators (result, error) so that callers can go on in
// double-double; value() is the one float64 the plain series would return.
//
// n_terms counts the terms summed, the leading term included: 1 sums the
// leading term alone, and 0 or less sums none (the sine then gives 0, the
// series that start with 1 or with x give that start value).
#pragma once

#include "series/tensor_math.hpp"

namespace zek::series {

// n_terms as a loop count.  After the reductions every series argument is at
// most 1 in magnitude and each term is at most a quarter of the one before
// (r^2 / (2n (2n+1)) for sin, cos, sinh and cosh; (2n-1)^2 t^2 / (2n (2n+1))
// with t <= 1/2 for asin; t^2 <= tan^2(pi/8) for the power in atan), so by
// about 540 terms every further term has underflowed to exactly zero and
// adding it changes no bit of the result.  Larger counts are cut to
// kMaxTerms, twice that: the same result, where 10**18 terms would loop for
// ages and a count beyond 2**63 would not fit a C++ integer.
inline constexpr long long kMaxTerms = 1100;
long long term_count(Int n_terms);

// sin r  = r - r^3/3! + r^5/5! - ...  where sine_row (a bool tensor) is set,
// cos r  = 1 - r^2/2! + r^4/4! - ...  elsewhere: one series per element.
Pair circular_series(const Math& m, Handle r, Handle sine_row, long long n_terms);
// sinh r = r + r^3/3! + r^5/5! + ...
Pair sinh_series(const Math& m, Handle r, long long n_terms);
// cosh r = 1 + r^2/2! + r^4/4! + ...
Pair cosh_series(const Math& m, Handle r, long long n_terms);
// asin r = r + r^3/6 + 3 r^5/40 + ... ; term n is (2n)! / (4^n (n!)^2 (2n+1)) r^(2n+1)
Pair asin_series(const Math& m, Handle r, long long n_terms);
// atan r = r - r^3/3 + r^5/5 - ...
Pair atan_series(const Math& m, Handle r, long long n_terms);

}  // namespace zek::series
