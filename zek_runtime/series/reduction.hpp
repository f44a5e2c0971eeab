// Argument reductions of the series functions: each brings the argument into
// the short interval where the truncated series converges fast, exactly or
// with an error far below one rounding of the final result.
#pragma once

#include "series/tensor_math.hpp"

namespace zek::series {

// a = |x| >= 0 as  a = (4j + quadrant) * pi/2 + r,  |r| <= pi/4 (a hair more
// where the rounded quotient rounds the other way), r carried as a
// double-double with an absolute error below 2^-130 for every finite a.
// Arguments below pi/4 come back unchanged (quadrant 0, r = a, lo 0).
// Infinities and NaN give NaN.
struct HalfPiReduction {
  Object quadrant;  // float64 0, 1, 2 or 3
  Pair r;
};
HalfPiReduction reduce_half_pi(const Math& m, Handle a);

// a >= 1 (or NaN) as  a = k ln 2 + r,  |r| <= ln(2)/2 + tiny, for a <= 720
// (larger arguments are clamped there first: every hyperbolic value beyond
// overflows).  k is a float64 integer.
struct Ln2Reduction {
  Object k;
  Pair r;
};
Ln2Reduction reduce_ln2(const Math& m, Handle a);

}  // namespace zek::series
