// Dot and matrix products whose every output is the exact sum of its
// products, rounded greedily into limbs (RN(S), RN(S - limb 0), ...): the
// limbs are exact whenever that many doubles can hold S, and the leading one
// is S correctly rounded.  Exact sums do not depend on how the work is
// split, so the results are the same bits at any thread count.
#pragma once

#include "kernel_layout.hpp"

namespace zek::products {

// (x, y, out, n): out[0..3] = the four limbs of sum x[i] y[i], written over
// the (zero-filled) buffer.  Started with grid and block (1, 1, 1), but the
// host runs it on every thread.
namespace dot_seq {
inline constexpr Input kX{0};
inline constexpr Input kY{1};
inline constexpr Output kOut{2};
inline constexpr Integer kN{3};
inline constexpr ArgSpec kArgs[] = {
    input(kX, "x", len(kN)),
    input(kY, "y", len(kN)),
    output(kOut, "out", fixed(4)),
    integer(kN, "n"),
};
inline constexpr Layout kLayout{kArgs, one_thread(len(kN))};
}  // namespace dot_seq

// (x, y, out, out_err, out_err2, n): out[0], out_err[0], out_err2[0] = the
// three limbs of sum x[i] y[i], written over the (zero-filled) buffers; the
// launch's threads must cover the n pairs.
namespace dot {
inline constexpr Input kX{0};
inline constexpr Input kY{1};
inline constexpr Output kOut{2};
inline constexpr Output kOutErr{3};
inline constexpr Output kOutErr2{4};
inline constexpr Integer kN{5};
inline constexpr ArgSpec kArgs[] = {
    input(kX, "x", len(kN)),
    input(kY, "y", len(kN)),
    output(kOut, "out", fixed(1)),
    output(kOutErr, "out_err", fixed(1)),
    output(kOutErr2, "out_err2", fixed(1)),
    integer(kN, "n"),
};
inline constexpr Layout kLayout{kArgs, per_element(kN)};
}  // namespace dot

// (a, b, C0, C1, C2, M, N, K): row-major a (M x K) times b (K x N); element
// (i, j) of C0, C1, C2 = three limbs of sum_k a[i, k] b[k, j].  One thread
// per element: grid x over columns, y over rows.
namespace matmul {
inline constexpr Input kA{0};
inline constexpr Input kB{1};
inline constexpr Output kC0{2};
inline constexpr Output kC1{3};
inline constexpr Output kC2{4};
inline constexpr Integer kM{5};
inline constexpr Integer kN{6};
inline constexpr Integer kK{7};
inline constexpr ArgSpec kArgs[] = {
    input(kA, "a_fp64", len(kM, kK)),
    input(kB, "b_fp64", len(kK, kN)),
    output(kC0, "C0", len(kM, kN)),
    output(kC1, "C1", len(kM, kN)),
    output(kC2, "C2", len(kM, kN)),
    integer(kM, "M"),
    integer(kN, "N"),
    integer(kK, "K"),
};
inline constexpr Layout kLayout{kArgs, threads_cover(len(kN), len(kM))};
}  // namespace matmul

void dot_seq_kernel(const ArgValues& args) noexcept;
void dot_kernel(const ArgValues& args) noexcept;
void matmul_kernel(const ArgValues& args) noexcept;

}  // namespace zek::products
