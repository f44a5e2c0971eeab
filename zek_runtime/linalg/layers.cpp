// Layers on the matrix product: batched product, linear layer, 2-D
// convolution (im2col), transposed convolution (col2im) and an einsum that
// routes a few equations to the compensated products.
//
// Every product is one zek_matmul call (one kernel start and wait), issued one
// batch entry or one sample at a time; padding, unfolding, folding, stacking
// and the bias expansion are ordinary float64 work of the tensor library, so
// only the inner sums of the products are accumulated exactly.
#include "linalg/linalg.hpp"

#include "linalg/common.hpp"

namespace zek {
namespace {

using namespace linalg;

// The size formulas run in Python integers, as the interpreter would run them:
// any stride or padding is taken without overflow, a zero stride raises
// ZeroDivisionError, and a size that the tensor library cannot use is refused
// by it.
Object floor_divide(Handle a, Handle b) { return check(PyNumber_FloorDivide(a.ptr(), b.ptr())); }

void set_entry(Handle tensor, Py_ssize_t i, Handle value) {
  Object index = check(PyLong_FromSsize_t(i));
  check_status(PyObject_SetItem(tensor.ptr(), index.ptr(), value.ptr()));
}

// matmul(a, b, return_zek=False) for the zek_matmul that the caller looked
// up first, before it formed the operands (Python's order of evaluation).
Object plain_product(Handle matmul, Handle a, Handle b) { return matmul({a, b, kw("return_zek"_n, false)}); }

Object zek_bmm(const Call& c, Handle a, Handle b, bool /*return_zek: the result is always plain*/) {
  // Asserted (with no message) only while assertions are enabled.  Under -O a
  // mismatch of the inner sizes still meets the product's own check.
  bool asserting = assertions_enabled(c);
  if (asserting && ndim(a) != 3) assertion_failed();
  if (asserting && ndim(b) != 3) assertion_failed();
  auto [batch, m, k] = unpack_shape<3>(a.attr("shape"_n));
  auto [batch2, k2, n] = unpack_shape<3>(b.attr("shape"_n));
  if (asserting && batch != batch2) assertion_failed();
  if (asserting && k != k2) assertion_failed();
  Object results = check(PyList_New(0));
  for (Py_ssize_t i = 0; i < batch; ++i) {
    Object matmul = c.global("zek_matmul"_n);
    Object a_i = subscript(a, i);
    Object b_i = subscript(b, i);
    list_append(results, plain_product(matmul, a_i, b_i));
  }
  return c.global("torch"_n).attr("stack"_n)({results});
}

Object zek_linear(const Call& c, Handle x, Handle weight, Handle bias) {
  Object matmul = c.global("zek_matmul"_n);
  Object weight_t = weight.attr("t"_n)();
  Object result = matmul({x, weight_t});
  if (bias.is_none()) return result;
  Object add = c.global("zek_add"_n);
  Object result64 = result.attr("double"_n)();
  Object bias64 = bias.attr("double"_n)().attr("expand_as"_n)({result});
  return add({result64, bias64});
}

// Both convolutions begin alike: x and the weight as float64, then the four
// sizes of each, x's first.
struct ConvOperands {
  Object x, weight;
  std::array<Py_ssize_t, 4> x_sizes, weight_sizes;
};

// `channel_dim` is where the weight holds x's channels (1 for a convolution,
// 0 for a transposed one).  A weight whose count there differs from x's would
// be regrouped or broadcast silently into a wrong result; both counts are
// named instead.
ConvOperands conv_operands(const char* function, Handle x_in, Handle weight_in, std::size_t channel_dim) {
  ConvOperands ops{x_in.attr("double"_n)(), weight_in.attr("double"_n)(), {}, {}};
  ops.x_sizes = unpack_shape<4>(ops.x.attr("shape"_n));
  ops.weight_sizes = unpack_shape<4>(ops.weight.attr("shape"_n));
  Py_ssize_t in_channels = ops.x_sizes[1], weight_channels = ops.weight_sizes[channel_dim];
  if (weight_channels != in_channels)
    raise(PyExc_RuntimeError, "%s(): weight expects %zd input channels, but x has %zd channels", function,
          weight_channels, in_channels);
  return ops;
}

Object zek_conv2d(const Call& c, Handle x_in, Handle weight_in, Int stride, Int padding,
                  bool /*return_zek: the result is always plain*/) {
  auto [x, weight, x_sizes, weight_sizes] = conv_operands("zek_conv2d", x_in, weight_in, 1);
  auto [batch_size, in_channels, h_in, w_in] = x_sizes;
  auto [out_channels, weight_channels, kh, kw_] = weight_sizes;
  Object h = to_object(h_in), w = to_object(w_in);
  Object torch = c.global("torch"_n);
  Object functional = torch.attr("nn"_n).attr("functional"_n);
  Object zero = to_object(0);
  if (compare(padding, zero, Py_GT).truthy()) {
    Object pad = make_tuple({padding, padding, padding, padding});
    x = functional.attr("pad"_n)({x, pad});
    Object two = to_object(2);
    Object both_sides = two * padding;
    h = h + both_sides;
    w = w + both_sides;
  }
  Object one = to_object(1);
  Object h_out = floor_divide(h - to_object(kh), stride) + one;
  Object w_out = floor_divide(w - to_object(kw_), stride) + one;
  Object x_col = functional.attr("unfold"_n)({x, sizes(kh, kw_), kw("stride"_n, stride)});
  Object weight_mat = weight.attr("view"_n)({out_channels, -1});
  Object positions = h_out * w_out;
  Object output_shape = make_tuple({batch_size, out_channels, positions});
  Object output = zeros_float64(c, output_shape, x.attr("device"_n));
  for (Py_ssize_t b = 0; b < batch_size; ++b) {
    Object matmul = c.global("zek_matmul"_n);
    Object sample = subscript(x_col, b);
    set_entry(output, b, plain_product(matmul, weight_mat, sample));
  }
  return output.attr("view"_n)({batch_size, out_channels, h_out, w_out});
}

Object zek_conv_transpose2d(const Call& c, Handle x_in, Handle weight_in, Int stride, Int padding, Int output_padding,
                            bool /*return_zek: the result is always plain*/) {
  auto [x, weight, x_sizes, weight_sizes] = conv_operands("zek_conv_transpose2d", x_in, weight_in, 0);
  auto [batch_size, in_channels, h_in, w_in] = x_sizes;
  auto [weight_channels, out_channels, kh, kw_] = weight_sizes;
  // (h_in - 1) * stride - 2 * padding + kh + output_padding, left to right.
  Object one = to_object(1), two = to_object(2);
  Object both_sides = two * padding;
  Object h_out = ((to_object(h_in) - one) * stride - both_sides + to_object(kh)) + output_padding;
  Object w_out = ((to_object(w_in) - one) * stride - both_sides + to_object(kw_)) + output_padding;
  // The regrouped sizes are spelled out rather than left to view's -1, which
  // cannot be inferred for an empty batch or no channels; in Python integers,
  // since a tensor without elements may have sizes whose product no C++
  // integer holds (the tensor library refuses what it cannot use).
  Object positions = to_object(h_in) * to_object(w_in);
  Object taps = (to_object(out_channels) * to_object(kh)) * to_object(kw_);
  Object x_flat = x.attr("view"_n)({batch_size, in_channels, positions});
  Object weight_mat = weight.attr("view"_n)({in_channels, taps});
  Object output_col = zeros_float64(c, make_tuple({batch_size, taps, positions}), x.attr("device"_n));
  for (Py_ssize_t b = 0; b < batch_size; ++b) {
    Object matmul = c.global("zek_matmul"_n);
    Object weight_t = weight_mat.attr("t"_n)();
    Object sample = subscript(x_flat, b);
    set_entry(output_col, b, plain_product(matmul, weight_t, sample));
  }
  Object fold = c.global("torch"_n).attr("nn"_n).attr("functional"_n).attr("fold"_n);
  return fold(
      {output_col, make_tuple({h_out, w_out}), sizes(kh, kw_), kw("stride"_n, stride), kw("padding"_n, padding)});
}

// The equations routed to a compensated product, in the order they are
// compared (exact string equality: any other spelling takes the fallback).
enum class Route { Dot, Matmul, Bmm, Fallback };

Route route_of(Str equation) {
  struct Entry {
    const char* equation;
    Route route;
  };
  static constexpr Entry kRoutes[] = {
      {"i,i->", Route::Dot},
      {"ij,jk->ik", Route::Matmul},
      {"mk,kn->mn", Route::Matmul},
      {"bij,bjk->bik", Route::Bmm},
  };
  for (const Entry& e : kRoutes)
    if (PyUnicode_CompareWithASCIIString(equation.ptr(), e.equation) == 0) return e.route;
  return Route::Fallback;
}

Object zek_einsum(const Call& c, Str equation, Tuple operands, bool return_zek) {
  Route route = route_of(equation);
  if (route == Route::Fallback) {
    Object tensors = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < operands.size(); ++i) list_append(tensors, operands.item(i).attr("double"_n)());
    Object einsum = c.global("torch"_n).attr("einsum"_n);
    Object args = check(PyList_AsTuple(tensors.ptr()));
    Object call_args = make_tuple({equation}) + args;
    return check(PyObject_Call(einsum.ptr(), call_args.ptr(), nullptr));
  }
  // A routed equation is a product of exactly the first two operands (any
  // further ones are not read).
  if (operands.size() < 2)
    raise(PyExc_RuntimeError,
          "zek_einsum(): fewer operands were provided than specified in the equation '%U' (2 needed, %zd given)",
          equation.ptr(), operands.size());
  Name target = route == Route::Dot ? "zek_dot"_n : route == Route::Matmul ? "zek_matmul"_n : "zek_bmm"_n;
  Object product = c.global(target);
  return product({operands.item(0), operands.item(1), kw("return_zek"_n, return_zek)});
}

}  // namespace

extern const Signature zek_einsum_sig =
    define<zek_einsum>("zek_einsum", "ZEK einsum - routes to ZEK matmul/dot where possible.", arg<"equation", "str">(),
                       varargs<"operands">(), arg<"return_zek", "bool">(false));

extern const Signature zek_bmm_sig = define<zek_bmm>("zek_bmm", "ZEK batch matmul using ZEK matmul per batch.",
                                                     arg<"a", "torch.Tensor">(), arg<"b", "torch.Tensor">(),
                                                     arg<"return_zek", "bool">(false), returns("torch.Tensor"));

extern const Signature zek_linear_sig = define<zek_linear>(
    "zek_linear", "ZEK linear using ZEK matmul.", arg<"x", "torch.Tensor">(), arg<"weight", "torch.Tensor">(),
    arg<"bias", "Optional[torch.Tensor]">(none), returns("torch.Tensor"));

extern const Signature zek_conv2d_sig =
    define<zek_conv2d>("zek_conv2d",
                       "TRUE ZEK conv2d using im2col + ZEK matmul.\n"
                       "Converts the convolution into a matrix multiplication so that its accumulation is exact.",
                       arg<"x", "torch.Tensor">(), arg<"weight", "torch.Tensor">(), arg<"stride", "int">(1),
                       arg<"padding", "int">(0), arg<"return_zek", "bool">(false), returns("torch.Tensor"));

extern const Signature zek_conv_transpose2d_sig = define<zek_conv_transpose2d>(
    "zek_conv_transpose2d", "TRUE ZEK transposed conv2d using col2im + ZEK matmul.", arg<"x", "torch.Tensor">(),
    arg<"weight", "torch.Tensor">(), arg<"stride", "int">(1), arg<"padding", "int">(0), arg<"output_padding", "int">(0),
    arg<"return_zek", "bool">(false), returns("torch.Tensor"));

}  // namespace zek
