// Elementwise float64 kernels: element i of every output depends only on
// element i of the inputs, so each covers one thread per element and any
// split of [0, n) over threads gives the same bits.
#pragma once

#include "kernel_layout.hpp"

namespace zek::elementwise {

// (x, y, out, out_err, n): out = round(x op y), out_err = the rounding error
// (exact for add, sub, mul; a correction for div), 0 where out is not finite.
inline constexpr ArgSpec kWithErrorArgs[] = {
    input("x", value_of<4>),
    input("y", value_of<4>),
    output("out", value_of<4>),
    output("out_err", value_of<4>),
    integer("n"),
};
inline constexpr Layout kWithError{kWithErrorArgs, one_thread_per_element<4>()};

// (x, out, n): out = f(x).
inline constexpr ArgSpec kUnaryArgs[] = {
    input("x", value_of<2>),
    output("out", value_of<2>),
    integer("n"),
};
inline constexpr Layout kUnary{kUnaryArgs, one_thread_per_element<2>()};

// (x, slope, out, n): out = f(x, slope).
inline constexpr ArgSpec kUnarySlopeArgs[] = {
    input("x", value_of<3>),
    real("slope"),
    output("out", value_of<3>),
    integer("n"),
};
inline constexpr Layout kUnarySlope{kUnarySlopeArgs, one_thread_per_element<3>()};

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
