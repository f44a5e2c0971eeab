// Steps that several reductions share, each written once.
//
// The tensor-side helpers of the elementwise operations (the CUDA test, the
// flat float64 view, the device text, per-element outputs) are the same for
// the reductions and are used from there.
#pragma once

#include "bind/function.hpp"
#include "elementwise/common.hpp"

namespace zek::reductions {

using elementwise::device_text;
using elementwise::empty_float64;
using elementwise::flat_float64;
using elementwise::require_cuda;

// torch.zeros(n, dtype=torch.float64, device=device): an output that a kernel
// adds into, or whose zeros stand for "nothing written".
Object zeros_float64(const Call& c, Py_ssize_t n, Handle device);

// ZEKResult(limbs, str(x.device)), both by position.
Object limb_result(const Call& c, Handle limbs, Handle x);

// x.numel() as a C++ count.
Py_ssize_t element_count(Handle x);

// The norms are L2 norms only: ValueError naming the supported p unless p == 2.
void require_p_is_2(const char* function, Handle p);

}  // namespace zek::reductions
