// The elementwise operations, as the module's start-up makes them.
#pragma once

#include "bind/function.hpp"

namespace zek {

// Addition and subtraction (add_sub.cpp).
extern const Signature zek_add_sig, zek_sub_sig;

// Multiplication and division (mul_div.cpp).
extern const Signature zek_mul_sig, zek_div_sig;

// One-operand functions, one kernel each (unary_kernels.cpp).
extern const Signature zek_relu_sig, zek_neg_sig, zek_exp_sig, zek_log_sig, zek_sqrt_sig, zek_sigmoid_sig, zek_tanh_sig,
    zek_leaky_relu_sig;

// Operations on the collapsed value (collapse_first.cpp).
extern const Signature zek_floor_sig, zek_ceil_sig, zek_round_sig, zek_trunc_sig, zek_fmod_sig, zek_abs_sig,
    zek_clamp_sig, zek_rsqrt_sig, zek_pow_sig;

// Sign, comparisons and selection (compare.cpp).
extern const Signature zek_sign_sig, zek_eq_sig, zek_ne_sig, zek_lt_sig, zek_le_sig, zek_gt_sig, zek_ge_sig,
    zek_where_sig;

// Everything above, for the module's start-up (which orders them).
inline constexpr const Signature* kElementwiseFunctions[] = {
    &zek_add_sig,   &zek_sub_sig,   &zek_mul_sig,   &zek_div_sig,     &zek_relu_sig,  &zek_neg_sig,
    &zek_exp_sig,   &zek_log_sig,   &zek_sqrt_sig,  &zek_sigmoid_sig, &zek_tanh_sig,  &zek_leaky_relu_sig,
    &zek_floor_sig, &zek_ceil_sig,  &zek_round_sig, &zek_trunc_sig,   &zek_fmod_sig,  &zek_abs_sig,
    &zek_clamp_sig, &zek_rsqrt_sig, &zek_pow_sig,   &zek_sign_sig,    &zek_eq_sig,    &zek_ne_sig,
    &zek_lt_sig,    &zek_le_sig,    &zek_gt_sig,    &zek_ge_sig,      &zek_where_sig,
};

}  // namespace zek
