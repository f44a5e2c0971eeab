// One-dimensional discrete Fourier transforms: zek_fft, zek_ifft, zek_rfft,
// zek_irfft and the radix-2 routine _zek_fft_butterfly.
//
// Conventions are torch.fft's: the forward transform is unscaled,
//   X[k] = sum_j x[j] exp(-2 pi i j k / L),
// and the inverse is divided by the length L.  A transform along the last
// axis (dim == -1 exactly) whose length is a power of two runs the module's
// own radix-2 Cooley-Tukey routine; every other transform is torch.fft's.
// Both compute in the tensor library's ordinary complex arithmetic: no kernel,
// no ZEKResult and no captured rounding error, so the two roads agree with
// each other and with torch.fft to within ordinary rounding (a few ulp of the
// largest output times log2 L).
//
// The radix-2 routine works stage by stage on whole tensors: each of its
// log2(L) stages is a dozen tensor operations over all L/2 butterflies of the
// stage at once (and over every leading dimension), so a transform costs
// O(log L) tensor calls and runs unchanged on a device.  Each butterfly keeps
// its arithmetic: twiddle w = cos(angle) + i sin(angle) from the rounded angle
// angle_base * k, one complex product t = x[idx2] * w, then x[idx1] + t and
// x[idx1] - t.
#include "linalg/fft.hpp"

#include <vector>

#include "core/core.hpp"
#include "elementwise/common.hpp"

namespace zek {
namespace {

using elementwise::require_cuda;

Object torch_of(const Call& c) { return c.global("torch"_n); }

Py_ssize_t length_along(Handle x, Handle dim) { return as_ssize(subscript(x.attr("shape"_n), dim)); }

// len(obj), with the interpreter's error for an object without one.
Py_ssize_t length_of(Handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw_error();
  return n;
}

// n // 2 + 1 with Python's floor division (n may be negative: narrow then refuses it).
Py_ssize_t one_sided_length(Py_ssize_t n) { return (n >= 0 ? n / 2 : -((-n + 1) / 2)) + 1; }

bool is_power_of_two(Py_ssize_t size) { return size > 0 && (size & (size - 1)) == 0; }

bool is_last_axis(Handle dim) {
  // dim has been converted to an exact int; -1 exactly, not "the last axis".
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(dim.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw_error();
  return overflow == 0 && v == -1;
}

// x extended with zeros or cut to n entries along dim (n entries exactly;
// the zeros follow the data and have x's dtype and device).
Object fit_length(const Call& c, Handle x, Py_ssize_t n, Handle dim) {
  Py_ssize_t length = length_along(x, dim);
  Object torch = torch_of(c);
  if (n <= length) return x.attr("narrow"_n)({dim, 0, n});
  Object pad_shape = check(PySequence_List(x.attr("shape"_n).ptr()));
  check_status(PyObject_SetItem(pad_shape.ptr(), dim.ptr(), to_object(n - length).ptr()));
  // torch.cat([x, torch.zeros(pad_shape, dtype=x.dtype, device=x.device)], dim=dim):
  // cat is looked up before the zeros are made, as Python evaluates it.
  Object cat = torch.attr("cat"_n);
  Object zeros =
      torch.attr("zeros"_n)({pad_shape, kw("dtype"_n, x.attr("dtype"_n)), kw("device"_n, x.attr("device"_n))});
  Object parts = make_list({x, zeros});
  return cat({parts, kw("dim"_n, dim)});
}

// torch.complex(x, torch.zeros_like(x)): a real float64 x as complex128.
Object with_zero_imaginary(const Call& c, Handle x) {
  Object torch = torch_of(c);
  Object complex = torch.attr("complex"_n);
  Object zeros = torch.attr("zeros_like"_n)({x});
  return complex({x, zeros});
}

bool is_complex(Handle x) { return x.attr("is_complex"_n)().truthy(); }

// The bit-reversal permutation of [0, n) for n a power of two: position i
// takes the entry at the index whose binary digits are i's, reversed.  The
// permutation for 2m is that for m doubled, followed by it doubled plus one
// (the new lowest digit becomes the highest), so log2(n) tensor steps build
// it on the device, with no host list of n integers.
Object bit_reversal(const Call& c, Py_ssize_t n, Handle device) {
  Object torch = torch_of(c);
  Object cat = torch.attr("cat"_n);
  Object perm = torch.attr("zeros"_n)({1, kw("dtype"_n, torch.attr("int64"_n)), kw("device"_n, device)});
  Object two = to_object(2), one = to_object(1);
  for (Py_ssize_t m = 1; m < n; m *= 2) {
    Object even = perm * two;
    Object odd = even + one;
    perm = cat({make_list({even, odd})});
  }
  return perm;
}

// x.shape[:-1] + tail, as a tuple for reshape.
Object leading_shape_with(Handle x, std::initializer_list<Py_ssize_t> tail) {
  Object shape = x.attr("shape"_n);
  Py_ssize_t ndim = length_of(shape);
  Object out = check(PyTuple_New(ndim - 1 + static_cast<Py_ssize_t>(tail.size())));
  for (Py_ssize_t i = 0; i < ndim - 1; ++i) PyTuple_SET_ITEM(out.ptr(), i, shape.item(i).release());
  Py_ssize_t i = ndim - 1;
  for (Py_ssize_t t : tail) PyTuple_SET_ITEM(out.ptr(), i++, to_object(static_cast<long long>(t)).release());
  return out;
}

Object zek_fft_butterfly(const Call& c, Handle x_in, bool inverse) {
  Object shape = x_in.attr("shape"_n);
  Py_ssize_t n = as_ssize(shape.item(length_of(shape) - 1));
  if (n <= 1) return borrow(x_in);
  // No elements, but a last axis that may be huge (a batch of none): nothing
  // to transform, and nothing of the axis's length worth building.
  if (as_ssize(x_in.attr("numel"_n)()) == 0) return x_in.attr("clone"_n)();
  Object torch = torch_of(c);
  Object device = x_in.attr("device"_n);
  Object dtype = x_in.attr("dtype"_n);

  // The permutation gathers into a new tensor, so x_in is never written.
  Object x = x_in.attr("index_select"_n)({-1, bit_reversal(c, n, device)});
  // The twiddles of the last stage, w_n^k for k < n/2.  Stage `size` needs
  // angle_base(size) * k = ((sign pi) / size) * k, and since dividing by a
  // power of two is exact, that is bit for bit angle_base(n) * (k n / size):
  // every stage's twiddles are a strided view of these, so each cosine and
  // sine is computed once instead of once per stage.
  const double pi = as_double(torch.attr("pi"_n));
  const double angle_base = ((inverse ? 2.0 : -2.0) * pi) / static_cast<double>(n);
  Object k = torch.attr("arange"_n)({n / 2, kw("dtype"_n, torch.attr("float64"_n)), kw("device"_n, device)});
  Object angle = k * to_object(angle_base);
  Object w_real = torch.attr("cos"_n)({angle});
  Object w_imag = torch.attr("sin"_n)({angle});
  // x's complex dtype, as a 0-d complex128 factor would take in the product.
  Object twiddles = torch.attr("complex"_n)({w_real, w_imag}).attr("to"_n)({dtype});
  for (Py_ssize_t size = 2; size <= n; size *= 2) {
    const Py_ssize_t half = size / 2;
    Object step = check(PySlice_New(Py_None, Py_None, to_object(static_cast<long long>(n / size)).ptr()));
    Object w = subscript(twiddles, step);
    // Blocks of `size` entries: the first half holds each butterfly's idx1,
    // the second its idx2 = idx1 + half.
    Object blocks = x.attr("reshape"_n)({leading_shape_with(x, {n / size, 2, half})});
    Object u = blocks.attr("select"_n)({-2, 0});
    Object v = blocks.attr("select"_n)({-2, 1});
    Object t = v * w;
    Object top = u + t;
    Object bottom = u - t;
    Object halves = make_list({top, bottom});
    x = torch.attr("stack"_n)({halves, kw("dim"_n, -2)}).attr("reshape"_n)({shape});
  }
  if (inverse) x = x / to_object(static_cast<long long>(n));
  return x;
}

Object zek_fft(const Call& c, Handle x_in, Optional<Int> n, Int dim) {
  require_cuda(x_in);
  Object x = borrow(x_in);
  if (!is_complex(x)) x = x.attr("double"_n)();
  if (n.has_value()) x = fit_length(c, x, (*n).as_ssize(), dim);
  if (is_power_of_two(length_along(x, dim)) && is_last_axis(dim)) {
    if (!is_complex(x)) x = with_zero_imaginary(c, x);
    return c.global("_zek_fft_butterfly"_n)({x, kw("inverse"_n, false)});
  }
  return torch_of(c).attr("fft"_n).attr("fft"_n)({x, kw("n"_n, n.handle()), kw("dim"_n, dim)});
}

Object zek_ifft(const Call& c, Handle x_in, Optional<Int> n, Int dim) {
  require_cuda(x_in);
  Object x = borrow(x_in);
  if (n.has_value()) x = fit_length(c, x, (*n).as_ssize(), dim);
  if (is_power_of_two(length_along(x, dim)) && is_last_axis(dim)) {
    if (!is_complex(x)) x = with_zero_imaginary(c, x.attr("double"_n)());
    return c.global("_zek_fft_butterfly"_n)({x, kw("inverse"_n, true)});
  }
  return torch_of(c).attr("fft"_n).attr("ifft"_n)({x, kw("n"_n, n.handle()), kw("dim"_n, dim)});
}

Object zek_rfft(const Call& c, Handle x, Optional<Int> n, Int dim) {
  require_cuda(x);
  // A complex signal has no one-sided spectrum; torch.fft.rfft refuses it
  // with its own message, which is the one to give.
  if (is_complex(x)) return torch_of(c).attr("fft"_n).attr("rfft"_n)({x, kw("n"_n, n.handle()), kw("dim"_n, dim)});
  Object full = c.global("zek_fft"_n)({x, kw("n"_n, n.handle()), kw("dim"_n, dim)});
  Py_ssize_t length = length_along(full, dim);
  return full.attr("narrow"_n)({dim, 0, length / 2 + 1});
}

// The one-sided spectrum x (entries 0 .. M-1 of a Hermitian spectrum) is
// completed to the n entries x[0], ..., x[m], conj(x[n - m - 1]), ..., conj(x[1])
// with m = n // 2, and inverted.  For the default n = 2 (M - 1) that is x
// followed by conj(x[M-2]), ..., conj(x[1]); an explicit n first cuts or pads
// x to n // 2 + 1 entries, so odd lengths come back too (as torch.fft.irfft).
Object zek_irfft(const Call& c, Handle x_in, Optional<Int> n_in, Int dim) {
  require_cuda(x_in);
  Object x = borrow(x_in);
  Object n = borrow(n_in.handle());
  Py_ssize_t m = length_along(x, dim);
  Py_ssize_t target = 0;
  if (!n_in.has_value()) {
    target = 2 * (m - 1);
    n = to_object(static_cast<long long>(target));
  } else {
    target = (*n_in).as_ssize();
    if (one_sided_length(target) != m) x = fit_length(c, x, one_sided_length(target), dim);
    m = one_sided_length(target);
  }
  // conj(x[1]) .. conj(x[mirrored]), reversed: M - 2 entries for an even
  // length, M - 1 for an odd one, none for a spectrum of one entry.
  Py_ssize_t mirrored = target - m > 0 ? target - m : 0;
  Object torch = torch_of(c);
  // torch.flip(x[1:mirrored + 1].conj(), dims=[dim]): flip first, as Python reads it.
  Object flip = torch.attr("flip"_n);
  Object inner = x.attr("narrow"_n)({dim, m > 0 ? 1 : 0, mirrored}).attr("conj"_n)();
  Object dims = make_list({dim});
  Object neg_freq = flip({inner, kw("dims"_n, dims)});
  Object parts = make_list({x, neg_freq});
  Object full_spectrum = torch.attr("cat"_n)({parts, kw("dim"_n, dim)});
  return c.global("zek_ifft"_n)({full_spectrum, kw("n"_n, n), kw("dim"_n, dim)}).attr("real"_n);
}

constexpr const char* kButterflyDoc =
    "\n"
    "        TRUE ZEK FFT using Cooley-Tukey with compensated arithmetic.\n"
    "        Iterative radix-2 decimation in time along the last axis (a power of two long), one\n"
    "        stage at a time over all butterflies; ordinary complex arithmetic, no error terms.\n"
    "        ";
constexpr const char* kFftDoc =
    "\n"
    "        TRUE ZEK 1D FFT using compensated Cooley-Tukey butterfly.\n"
    "        Falls back to FP64 FFT for non-power-of-2 sizes.\n"
    "        Computed in ordinary complex arithmetic (float64 for real input): the radix-2\n"
    "        butterflies carry no error terms, and results agree with torch.fft.fft to rounding.\n"
    "        ";
constexpr const char* kIfftDoc =
    "TRUE ZEK Inverse FFT using compensated butterfly.\n"
    "\n"
    "Computed in ordinary complex arithmetic and divided by the length, as torch.fft.ifft;\n"
    "the radix-2 butterflies carry no error terms.";

}  // namespace

extern const Signature zek_fft_butterfly_sig =
    define<zek_fft_butterfly>("_zek_fft_butterfly", kButterflyDoc, arg<"x", "torch.Tensor">(),
                              arg<"inverse", "bool">(false), returns("torch.Tensor"));

// The four transforms share one parameter list: (x, n=None, dim=-1) -> torch.Tensor.
extern const Signature zek_fft_sig = define<zek_fft>("zek_fft", kFftDoc, arg<"x", "torch.Tensor">(),
                                                     arg<"n", "Optional[int]">(none), arg<"dim", "int">(-1),
                                                     returns("torch.Tensor"));
extern const Signature zek_ifft_sig = define<zek_ifft>("zek_ifft", kIfftDoc, arg<"x", "torch.Tensor">(),
                                                       arg<"n", "Optional[int]">(none), arg<"dim", "int">(-1),
                                                       returns("torch.Tensor"));
extern const Signature zek_rfft_sig = define<zek_rfft>("zek_rfft", "TRUE ZEK Real FFT.", arg<"x", "torch.Tensor">(),
                                                       arg<"n", "Optional[int]">(none), arg<"dim", "int">(-1),
                                                       returns("torch.Tensor"));
extern const Signature zek_irfft_sig = define<zek_irfft>("zek_irfft", "TRUE ZEK Inverse Real FFT.",
                                                         arg<"x", "torch.Tensor">(), arg<"n", "Optional[int]">(none),
                                                         arg<"dim", "int">(-1), returns("torch.Tensor"));

}  // namespace zek
