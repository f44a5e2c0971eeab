// Steps that several elementwise operations share, each written once.
//
// Everything module-level (torch, ZEKResult, the loader) is read through the
// Call at the moment of use, so rebinding a module attribute changes the next
// call.
#pragma once

#include <initializer_list>

#include "bind/function.hpp"
#include "bind/kernel.hpp"

namespace zek::elementwise {

// The message of every operation that insists on a device tensor.
inline constexpr const char* kCudaRequired = "ZEK requires CUDA tensor. Move tensor to GPU with .cuda()";

// RuntimeError unless x.is_cuda is true.
void require_cuda(Handle x);

// x.collapse() when x is a ZEKResult (subclasses included), else x itself.
Object collapse_if_zek(const Call& c, Handle x);

// The device text a ZEKResult is given: str(x.device) (an exact str is kept).
Object device_text(Handle x);

// The ending of a one-value operation: `result`, or with return_zek
// ZEKResult([result], device=device_text(x)), its one-limb form.
Object result_or_one_limb(const Call& c, bool return_zek, Object result, Handle x);

// x.double().resolve_neg().contiguous().view(-1): a flat float64 buffer of
// x's values, sharing x's storage when x already is contiguous float64
// without the negative bit.
Object flat_float64(Handle x);

// x.double().contiguous() with any negative bit resolved: the memory a kernel
// reads holds the values x shows.
Object contiguous_float64(Handle x);

// torch.empty(n, dtype=torch.float64, device=device): a per-element output
// the kernel writes completely, so it is not zero-filled.
Object empty_float64(const Call& c, Py_ssize_t n, Handle device);
Object empty_float64(const Call& c, Handle n, Handle device);  // n an int object

// The outputs of an elementwise kernel: the value, and for the
// value-and-error kernels (zek_add_kernel and its kin) its error.
struct KernelOutputs {
  Object value;
  Object error;  // invalid for a one-output kernel
};

// The one sequence of an elementwise kernel start:
//   flatten each operand (flat_float64, in order); n = numel of the first;
//   refuse a second operand of another count (ValueError naming `function`);
//   allocate the outputs (value, then error) on the first operand's device;
//   launch kernel(operand views..., scalars..., output views..., n) on
//   blocks_for(n) blocks and wait.
// The outputs are flat; each caller gives them its shape.
KernelOutputs run_elementwise_kernel(const Call& c, Name kernel, const char* function,
                                     std::initializer_list<Handle> operands, std::initializer_list<Arg> scalars,
                                     int n_outputs);

// The ending of a value-and-error operation: the float64 sum value + error
// in `shape`, or with as_zek the two limbs in that shape as
// ZEKResult([value, error], device_text(x)).
Object value_and_error_result(const Call& c, bool as_zek, const KernelOutputs& out, Handle shape, Handle x);

}  // namespace zek::elementwise
