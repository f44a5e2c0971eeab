// Whole-tensor reductions, the exact scan and the RMS normalisation.  Each
// runs on every host thread whatever grid it is started with (the grid only
// has to reach its work), and each combines per-block results in the fixed
// order of fixed_blocks.hpp, so its bits never depend on the thread count.
#pragma once

#include "kernel_layout.hpp"

namespace zek::reductions {

// (x_flat, out, n): out[0..4) = the greedy limbs of the exact sum.
namespace sum_seq {
inline constexpr Input kX{0};
inline constexpr Output kOut{1};
inline constexpr Integer kN{2};
inline constexpr ArgSpec kArgs[] = {input(kX, "x_flat", len(kN)), output(kOut, "out", fixed(4)), integer(kN, "n")};
inline constexpr Layout kLayout{kArgs, one_thread(len(kN))};
}  // namespace sum_seq

// (x_flat, out, out_err, n) started over ceil(n / 256) blocks:
// out = RN(S), out_err = RN(S - RN(S)).
namespace sum_par {
inline constexpr Input kX{0};
inline constexpr Output kOut{1};
inline constexpr Output kOutErr{2};
inline constexpr Integer kN{3};
inline constexpr ArgSpec kArgs[] = {
    input(kX, "x_flat", len(kN)),
    output(kOut, "out", fixed(1)),
    output(kOutErr, "out_err", fixed(1)),
    integer(kN, "n"),
};
inline constexpr Layout kLayout{kArgs, per_element(kN)};
}  // namespace sum_par

// (x_flat, out_mean, out_var, n): the mean and the variance divided by n - 1.
namespace var {
inline constexpr Input kX{0};
inline constexpr Output kOutMean{1};
inline constexpr Output kOutVar{2};
inline constexpr Integer kN{3};
inline constexpr ArgSpec kArgs[] = {
    input(kX, "x_flat", len(kN)),
    output(kOutMean, "out_mean", fixed(1)),
    output(kOutVar, "out_var", fixed(1)),
    integer(kN, "n"),
};
inline constexpr Layout kLayout{kArgs, one_thread(len(kN))};
}  // namespace var

// (x_flat, out, n): one scalar result (the L2 norm, the log-sum-exp).
namespace scalar {
inline constexpr Input kX{0};
inline constexpr Output kOut{1};
inline constexpr Integer kN{2};
inline constexpr ArgSpec kArgs[] = {input(kX, "x_flat", len(kN)), output(kOut, "out", fixed(1)), integer(kN, "n")};
inline constexpr Layout kLayout{kArgs, one_thread(len(kN))};
}  // namespace scalar

// (x_flat, out, out_err, n): the product as a value and an error term.
namespace prod {
inline constexpr Input kX{0};
inline constexpr Output kOut{1};
inline constexpr Output kOutErr{2};
inline constexpr Integer kN{3};
inline constexpr ArgSpec kArgs[] = {
    input(kX, "x_flat", len(kN)),
    output(kOut, "out", fixed(1)),
    output(kOutErr, "out_err", fixed(1)),
    integer(kN, "n"),
};
inline constexpr Layout kLayout{kArgs, one_thread(len(kN))};
}  // namespace prod

// (x_flat, out, out_err, n): position i holds the running sum of x[0..i] as
// the normalised pair (RN(S_i), RN(S_i - RN(S_i))).
namespace cumsum {
inline constexpr Input kX{0};
inline constexpr Output kOut{1};
inline constexpr Output kOutErr{2};
inline constexpr Integer kN{3};
inline constexpr ArgSpec kArgs[] = {
    input(kX, "x_flat", len(kN)),
    output(kOut, "out", len(kN)),
    output(kOutErr, "out_err", len(kN)),
    integer(kN, "n"),
};
inline constexpr Layout kLayout{kArgs, one_thread(len(kN))};
}  // namespace cumsum

// (x_f64, out, n, eps): out[i] = x[i] / sqrt(mean(x^2) + eps).
namespace rms_norm {
inline constexpr Input kX{0};
inline constexpr Output kOut{1};
inline constexpr Integer kN{2};
inline constexpr Real kEps{3};
inline constexpr ArgSpec kArgs[] = {
    input(kX, "x_f64", len(kN)),
    output(kOut, "out", len(kN)),
    integer(kN, "n"),
    real(kEps, "eps"),
};
inline constexpr Layout kLayout{kArgs, one_thread(len(kN))};
}  // namespace rms_norm

void sum_sequential(const ArgValues& args) noexcept;
void sum_parallel(const ArgValues& args) noexcept;
void variance(const ArgValues& args) noexcept;
void norm(const ArgValues& args) noexcept;
void product(const ArgValues& args) noexcept;
void cumulative_sum(const ArgValues& args) noexcept;
void log_sum_exp(const ArgValues& args) noexcept;
void rms_normalise(const ArgValues& args) noexcept;

}  // namespace zek::reductions
