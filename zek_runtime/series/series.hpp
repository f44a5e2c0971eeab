// The series functions: circular and hyperbolic functions and their inverses,
// as compensated truncated Taylor series on torch tensors.
#pragma once

#include "bind/function.hpp"

namespace zek {

// Sine, cosine and tangent (circular.cpp).
extern const Signature zek_sin_sig, zek_cos_sig, zek_tan_sig;

// Hyperbolic sine and cosine (hyperbolic.cpp).
extern const Signature zek_sinh_sig, zek_cosh_sig;

// Arcsine, arccosine, arctangent and the two-argument arctangent (inverse.cpp).
extern const Signature zek_asin_sig, zek_acos_sig, zek_atan_sig, zek_atan2_sig;

// Everything above, for the module's start-up (which orders them).
inline constexpr const Signature* kSeriesFunctions[] = {
    &zek_sin_sig,  &zek_cos_sig,   &zek_tan_sig,  &zek_asin_sig, &zek_acos_sig,
    &zek_atan_sig, &zek_atan2_sig, &zek_sinh_sig, &zek_cosh_sig,
};

}  // namespace zek
