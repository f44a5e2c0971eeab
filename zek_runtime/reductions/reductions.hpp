// The reductions and their exact Decimal forms, as the module's start-up makes them.
#pragma once

#include "bind/function.hpp"

namespace zek {

// Sum, mean and the mean-squared-error loss (sum_mean.cpp).
extern const Signature zek_sum_sig, zek_mean_sig, zek_mse_loss_sig;

// One kernel over the whole tensor (whole_tensor.cpp).
extern const Signature zek_var_sig, zek_std_sig, zek_norm_sig, zek_prod_sig, zek_cumsum_sig, zek_logsumexp_sig,
    placeholder_rms_norm_sig;

// The tensor library's extrema and their positions (extrema.cpp).
extern const Signature zek_min_sig, zek_max_sig, zek_argmin_sig, zek_argmax_sig;

// Decimal results (exact.cpp).
extern const Signature zek_sum_exact_sig, zek_mean_exact_sig, zek_var_exact_sig, zek_std_exact_sig, zek_norm_exact_sig,
    zek_prod_exact_sig, zek_cumsum_exact_sig, zek_trace_exact_sig, zek_logsumexp_exact_sig;

// Everything above, for the module's start-up (which orders them).
inline constexpr const Signature* kReductionsFunctions[] = {
    &zek_sum_sig,
    &zek_mean_sig,
    &zek_mse_loss_sig,
    &zek_var_sig,
    &zek_std_sig,
    &zek_norm_sig,
    &zek_prod_sig,
    &zek_cumsum_sig,
    &zek_logsumexp_sig,
    &placeholder_rms_norm_sig,
    &zek_min_sig,
    &zek_max_sig,
    &zek_argmin_sig,
    &zek_argmax_sig,
    &zek_sum_exact_sig,
    &zek_mean_exact_sig,
    &zek_var_exact_sig,
    &zek_std_exact_sig,
    &zek_norm_exact_sig,
    &zek_prod_exact_sig,
    &zek_cumsum_exact_sig,
    &zek_trace_exact_sig,
    &zek_logsumexp_exact_sig,
};

}  // namespace zek
