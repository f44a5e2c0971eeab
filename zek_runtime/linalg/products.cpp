// zek_dot and _zek_matmul_2d: the two products that own a kernel.
//
// Every other product of the module is built on these two.  Both convert
// their operands to contiguous float64, allocate zero-filled outputs on the
// first operand's device, start the kernel and wait for it:
//
//   zek_dot, exact      zek_dot_seq_kernel, one thread: the exact sum of the
//                       n products rounded greedily into four limbs
//   zek_dot, not exact  zek_dot_kernel over ceil(n / 256) blocks: value and
//                       two error terms in three one-element outputs
//   _zek_matmul_2d      zek_matmul_kernel over 16 x 16 tiles: three M x N
//                       limb planes C0, C1, C2 (leading first)
//
// The kernels read exactly n elements of each dot operand and M*K, K*N
// elements of the matrices, so the operands' sizes are checked here, before
// any output is allocated, whatever the interpreter's flags.
#include "linalg/linalg.hpp"

#include "bind/kernel.hpp"
#include "linalg/common.hpp"

namespace zek {
namespace {

using namespace linalg;

// A y whose element count differs from x's would be read short or past its
// end, and one on another device cannot be read at all.
void check_dot_operands(Handle x_flat, Handle y_flat, Py_ssize_t n) {
  Py_ssize_t n_y = as_ssize(y_flat.attr("numel"_n)());
  if (n_y != n)
    raise(PyExc_RuntimeError, "zek_dot(): x has %zd elements but y has %zd; both must hold the same number", n, n_y);
  Object x_device = x_flat.attr("device"_n);
  Object y_device = y_flat.attr("device"_n);
  if (!compare(x_device, y_device, Py_EQ).truthy()) {
    Object x_text = x_device.str();
    Object y_text = y_device.str();
    raise(PyExc_RuntimeError, "zek_dot(): x is on device %U but y is on device %U; both must be on one device",
          x_text.ptr(), y_text.ptr());
  }
}

Object zek_dot(const Call& c, Handle x, Handle y, bool return_zek, bool exact) {
  require_cuda(x);
  Object x_flat = flat_float64(x);
  Object y_flat = flat_float64(y);
  Py_ssize_t n = as_ssize(x_flat.attr("numel"_n)());
  check_dot_operands(x_flat, y_flat, n);
  Object device = x.attr("device"_n);

  if (exact) {
    Object four = to_object(4);
    Object out = zeros_float64(c, four, device);
    start_function(c, "zek_dot_seq_kernel"_n, {1, 1, 1}, {1, 1, 1},
                   {KernelArg::view(x_flat), KernelArg::view(y_flat), KernelArg::view(out), KernelArg::value(n)});
    // ZEKResult([out[0], out[1], out[2], out[3]], str(x.device)): four 0-d
    // limbs indexing the one buffer, in buffer order.
    Object zek_result = c.global("ZEKResult"_n);
    Object limb0 = subscript(out, 0);
    Object limb1 = subscript(out, 1);
    Object limb2 = subscript(out, 2);
    Object limb3 = subscript(out, 3);
    Object limbs = make_list({limb0, limb1, limb2, limb3});
    Object result = zek_result({limbs, device_text(x)});
    if (return_zek) return result;
    return result.attr("collapse"_n)();
  }

  Object one = to_object(1);
  Object out = zeros_float64(c, one, device);  // value, then its two error terms
  Object out_err = zeros_float64(c, one, device);
  Object out_err2 = zeros_float64(c, one, device);
  launch_kernel(c, "zek_dot_kernel"_n,
                {KernelArg::view(x_flat), KernelArg::view(y_flat), KernelArg::view(out), KernelArg::view(out_err),
                 KernelArg::view(out_err2), KernelArg::value(n)},
                blocks_for(n));
  if (return_zek) {
    Object zek_result = c.global("ZEKResult"_n);
    Object limb0 = out.attr("squeeze"_n)();
    Object limb1 = out_err.attr("squeeze"_n)();
    Object limb2 = out_err2.attr("squeeze"_n)();
    Object limbs = make_list({limb0, limb1, limb2});
    return zek_result({limbs, device_text(x)});
  }
  // Two rounded additions, not a collapse: the parallel road's plain value.
  Object sum = out + out_err;
  Object total = sum + out_err2;
  return total.attr("squeeze"_n)();
}

// The kernel reads K columns of every row of a and K rows of b; with other
// inner sizes it would read the wrong elements of b or past its end.  So the
// check always runs: as the assertion it is while assertions are enabled,
// as the same message in a RuntimeError under -O.
void check_inner_dimensions(const Call& c, Py_ssize_t k, Py_ssize_t k2) {
  if (k == k2) return;
  PyObject* type = assertions_enabled(c) ? PyExc_AssertionError : PyExc_RuntimeError;
  raise(type, "Inner dimensions must match: %zd vs %zd", k, k2);
}

// Threads per side of the square tile of results one block computes.
constexpr Py_ssize_t kTile = 16;

// ceil(size / kTile), without the overflow of size + kTile - 1: a matrix with
// no elements may have a side near the largest size.
constexpr Py_ssize_t tiles(Py_ssize_t size) { return size / kTile + (size % kTile != 0); }

Object zek_matmul_2d(const Call& c, Handle a, Handle b, bool return_zek) {
  auto [m, k] = unpack_shape<2>(a.attr("shape"_n));
  auto [k2, n] = unpack_shape<2>(b.attr("shape"_n));
  check_inner_dimensions(c, k, k2);
  Object a_fp64 = contiguous_float64(a);
  Object b_fp64 = contiguous_float64(b);
  Object device = a.attr("device"_n);
  Object plane = sizes(m, n);
  Object c0 = zeros_float64(c, plane, device);  // leading limb, then the two error planes
  Object c1 = zeros_float64(c, plane, device);
  Object c2 = zeros_float64(c, plane, device);
  Dim3 grid = {tiles(n), tiles(m), 1};
  start_function(c, "zek_matmul_kernel"_n, grid, {kTile, kTile, 1},
                 {KernelArg::view(a_fp64), KernelArg::view(b_fp64), KernelArg::view(c0), KernelArg::view(c1),
                  KernelArg::view(c2), KernelArg::value(m), KernelArg::value(n), KernelArg::value(k)});
  Object zek_result = c.global("ZEKResult"_n);
  Object limbs = make_list({c0, c1, c2});
  Object result = zek_result({limbs, device_text(a)});
  if (return_zek) return result;
  return result.attr("collapse"_n)();
}

}  // namespace

extern const Signature zek_dot_sig =
    define<zek_dot>("zek_dot",
                    "\n"
                    "ZEK exact dot product using TwoProduct + TwoSum cascade.\n"
                    "\n"
                    "The native CUDA kernel forms every product with TwoProduct and accumulates with a\n"
                    "TwoSum cascade into the four-limb accumulator ZEKAccum4: zero accumulated error.\n"
                    "\n"
                    "Args:\n"
                    "    exact: True (default) runs the sequential kernel (four limbs); False runs the\n"
                    "           parallel kernel, faster, with an error of about 1e-14 from atomic additions.\n",
                    arg<"x", "torch.Tensor">(), arg<"y", "torch.Tensor">(), arg<"return_zek", "bool">(false),
                    arg<"exact", "bool">(true), returns("torch.Tensor"));

extern const Signature zek_matmul_2d_sig = define<zek_matmul_2d>(
    "_zek_matmul_2d", "Core 2D matmul kernel. Inputs must be 2D CUDA tensors.", arg<"a", "torch.Tensor">(),
    arg<"b", "torch.Tensor">(), arg<"return_zek", "bool">(false), returns("torch.Tensor"));

}  // namespace zek
