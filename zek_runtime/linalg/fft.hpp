// The Fourier transforms (fft.cpp), as the module's start-up makes them.
#pragma once

#include "bind/function.hpp"

namespace zek {

extern const Signature zek_fft_butterfly_sig, zek_fft_sig, zek_ifft_sig, zek_rfft_sig, zek_irfft_sig;

inline constexpr const Signature* kFftFunctions[] = {
    &zek_fft_butterfly_sig, &zek_fft_sig, &zek_ifft_sig, &zek_rfft_sig, &zek_irfft_sig,
};

}  // namespace zek
