// Elementwise float64 kernels: element i of every output depends only on
// element i of the inputs, so each covers one thread per element and any
// split of [0, n) over threads gives the same bits.
#pragma once

#include "kernel_layout.hpp"

namespace zek::elementwise {

// (x, y, out, out_err, n): out = round(x op y), out_err = the rounding error
// (exact for add, sub, mul; a correction for div), 0 where out is not finite.
namespace with_error {
inline constexpr Input kX{0};
inline constexpr Input kY{1};
inline constexpr Output kOut{2};
inline constexpr Output kOutErr{3};
inline constexpr Integer kN{4};
inline constexpr ArgSpec kArgs[] = {
    input(kX, "x", len(kN)), input(kY, "y", len(kN)), output(kOut, "out", len(kN)), output(kOutErr, "out_err", len(kN)),
    integer(kN, "n"),
};
inline constexpr Layout kLayout{kArgs, per_element(kN)};
}  // namespace with_error

// (x, out, n): out = f(x).
namespace unary {
inline constexpr Input kX{0};
inline constexpr Output kOut{1};
inline constexpr Integer kN{2};
inline constexpr ArgSpec kArgs[] = {
    input(kX, "x", len(kN)),
    output(kOut, "out", len(kN)),
    integer(kN, "n"),
};
inline constexpr Layout kLayout{kArgs, per_element(kN)};
}  // namespace unary

// (x, slope, out, n): out = f(x, slope).
namespace unary_slope {
inline constexpr Input kX{0};
inline constexpr Real kSlope{1};
inline constexpr Output kOut{2};
inline constexpr Integer kN{3};
inline constexpr ArgSpec kArgs[] = {
    input(kX, "x", len(kN)),
    real(kSlope, "slope"),
    output(kOut, "out", len(kN)),
    integer(kN, "n"),
};
inline constexpr Layout kLayout{kArgs, per_element(kN)};
}  // namespace unary_slope

void add(const ArgValues& args) noexcept;
void sub(const ArgValues& args) noexcept;
void mul(const ArgValues& args) noexcept;
void div(const ArgValues& args) noexcept;

void neg(const ArgValues& args) noexcept;
void relu(const ArgValues& args) noexcept;
void exp(const ArgValues& args) noexcept;
void log(const ArgValues& args) noexcept;
void sqrt(const ArgValues& args) noexcept;
void tanh(const ArgValues& args) noexcept;
void sigmoid(const ArgValues& args) noexcept;

void leaky_relu(const ArgValues& args) noexcept;

}  // namespace zek::elementwise
