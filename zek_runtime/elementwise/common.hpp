// Steps that several elementwise operations share, each written once.
//
// Everything module-level (torch, ZEKResult, the loader) is read through the
// Call at the moment of use, so rebinding a module attribute changes the next
// call.
#pragma once

#include <utility>

#include "bind/function.hpp"

namespace zek::elementwise {

// The message of every operation that insists on a device tensor.
inline constexpr const char* kCudaRequired = "ZEK requires CUDA tensor. Move tensor to GPU with .cuda()";

// RuntimeError unless x.is_cuda is true.
void require_cuda(Handle x);

// x.collapse() when x is a ZEKResult (subclasses included), else x itself.
Object collapse_if_zek(const Call& c, Handle x);

// The device text a ZEKResult is given: str(x.device) (an exact str is kept).
Object device_text(Handle x);

// ZEKResult([value], device=device_text(x)): the one-limb form of a result.
Object one_limb_result(const Call& c, Handle value, Handle x);

// x.double().resolve_neg().contiguous().view(-1): a flat float64 buffer of
// x's values, sharing x's storage when x already is contiguous float64
// without the negative bit.
Object flat_float64(Handle x);

// torch.empty(n, dtype=torch.float64, device=device): a per-element output
// the kernel writes completely, so it is not zero-filled.
Object empty_float64(const Call& c, Py_ssize_t n, Handle device);

// The two outputs of a value-and-error kernel (zek_add_kernel and its kin).
struct ValueAndError {
  Object value;
  Object error;
};

// Runs a two-operand value-and-error kernel over x_tensor and y_tensor:
// flattens both, takes n from x, allocates the two outputs on x's device,
// launches with (x, y, out, out_err, n) and waits.  The kernel pairs n
// elements of each input, so a y whose element count differs from x's is
// refused with ValueError before anything is allocated; `function` names the
// caller in that message.
ValueAndError run_value_and_error_kernel(const Call& c, Name kernel, const char* function, Handle x_tensor,
                                         Handle y_tensor);

}  // namespace zek::elementwise
