// The linear-algebra operations, as the module's start-up makes them.
#pragma once

#include "bind/function.hpp"

namespace zek {

// The two products that start a kernel (products.cpp).
extern const Signature zek_dot_sig, zek_matmul_2d_sig;

// The general matrix product and its exact Decimal elements (matmul.cpp).
extern const Signature zek_matmul_sig, zek_dot_exact_sig, zek_matmul_exact_sig, zek_bmm_exact_sig;

// Trace, linear solve, inverse, determinant (solve.cpp).
extern const Signature zek_trace_sig, zek_solve_sig, zek_inv_sig, zek_det_sig;

// Layers on the matrix product (layers.cpp).
extern const Signature zek_bmm_sig, zek_linear_sig, zek_conv2d_sig, zek_conv_transpose2d_sig, zek_einsum_sig;

// Everything above, for the module's start-up (which orders them).
inline constexpr const Signature* kLinalgFunctions[] = {
    &zek_dot_sig,          &zek_matmul_2d_sig,
    &zek_matmul_sig,       &zek_dot_exact_sig,
    &zek_matmul_exact_sig, &zek_bmm_exact_sig,
    &zek_trace_sig,        &zek_solve_sig,
    &zek_inv_sig,          &zek_det_sig,
    &zek_bmm_sig,          &zek_linear_sig,
    &zek_conv2d_sig,       &zek_conv_transpose2d_sig,
    &zek_einsum_sig,
};

}  // namespace zek
