// zek_matmul: the tensor library's matrix-product shape rules over the two
// kernel-backed products, and the exact Decimal elements built on it.
//
//   (K) x (K)             zek_dot: a 0-d value, or its four limbs
//   (M, K) x (K, N)       _zek_matmul_2d: one kernel start, three limb planes
//   anything else         a one-dimensional operand is promoted ((1, K) on the
//                         left, (K, 1) on the right) and its dimension squeezed
//                         from the result; the batch dimensions are broadcast,
//                         and _zek_matmul_2d runs once per batch entry, in
//                         row-major batch order, its results (or limbs) stacked
#include "linalg/linalg.hpp"

#include "linalg/common.hpp"

namespace zek {
namespace {

using namespace linalg;

// torch.broadcast_shapes(a_batch, b_batch); a RuntimeError of the tensor
// library becomes one that names both batch shapes, raised while the first is
// being handled (so it is the new error's context).
Object broadcast_batch(const Call& c, Handle a_batch, Handle b_batch) {
  Object broadcast_shapes = c.global("torch"_n).attr("broadcast_shapes"_n);
  PyObject* shape = PyObject_CallFunctionObjArgs(broadcast_shapes.ptr(), a_batch.ptr(), b_batch.ptr(), nullptr);
  if (shape != nullptr) return Object::steal(shape);
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw_error();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Object caught = Object::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Object a_text = a_batch.str();
  Object b_text = b_batch.str();
  Object message = check(PyUnicode_FromFormat("Cannot broadcast batch shapes %U and %U", a_text.ptr(), b_text.ptr()));
  // Raising while `caught` is the handled exception chains it as the new
  // error's context, exactly as a raise inside an except block does.
  Object outer = Object::steal(PyErr_GetHandledException());
  PyErr_SetHandledException(caught.ptr());
  PyErr_SetObject(PyExc_RuntimeError, message.ptr());
  PyErr_SetHandledException(outer.ptr());
  throw_error();
}

// batch_shape + (rows, cols): the sizes an operand is expanded or reshaped to.
Object with_matrix(Handle batch_shape, Py_ssize_t rows, Py_ssize_t cols) {
  Object matrix = sizes(rows, cols);
  Object batch = check(PySequence_Tuple(batch_shape.ptr()));
  return batch + matrix;
}

// The last two sizes of a shape (an IndexError for a 0-d operand).
std::array<Py_ssize_t, 2> matrix_sizes(Handle shape) {
  Object rows = subscript(shape, -2);
  Object cols = subscript(shape, -1);
  return {as_ssize(rows), as_ssize(cols)};
}

// Steps 5-10 for operands of which at least one has batch dimensions.
Object batched(const Call& c, Handle a_in, Handle b_in, bool return_zek) {
  Object a = borrow(a_in), b = borrow(b_in);
  Object a_batch = leading_sizes(a.attr("shape"_n), 2);
  Object b_batch = leading_sizes(b.attr("shape"_n), 2);
  Object batch_shape;
  if (a_batch.truthy() || b_batch.truthy())
    batch_shape = broadcast_batch(c, a_batch, b_batch);
  else
    batch_shape = make_tuple({});
  if (compare(a_batch, batch_shape, Py_NE).truthy()) {
    auto [am, ak] = matrix_sizes(a.attr("shape"_n));
    a = a.attr("expand"_n)({with_matrix(batch_shape, am, ak)});
  }
  if (compare(b_batch, batch_shape, Py_NE).truthy()) {
    auto [bk, bn] = matrix_sizes(b.attr("shape"_n));
    b = b.attr("expand"_n)({with_matrix(batch_shape, bk, bn)});
  }

  Py_ssize_t batch_size = 1;
  Object batch_sizes = check(PySequence_Tuple(batch_shape.ptr()));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(batch_sizes.ptr()); ++i) {
    // Broadcast views cost no memory, so their batch count can exceed any size.
    if (__builtin_mul_overflow(batch_size, as_ssize(PyTuple_GET_ITEM(batch_sizes.ptr(), i)), &batch_size))
      raise(PyExc_OverflowError, "zek_matmul(): the broadcast batch has more entries than a size can count");
  }
  auto [m, k] = matrix_sizes(a.attr("shape"_n));
  auto [k2, n] = matrix_sizes(b.attr("shape"_n));
  if (k != k2 && assertions_enabled(c)) raise(PyExc_AssertionError, "Inner dimensions must match: %zd vs %zd", k, k2);

  Object a_flat = a.attr("reshape"_n)({batch_size, m, k});
  Object b_flat = b.attr("reshape"_n)({batch_size, k, n});
  Object results = check(PyList_New(0));
  for (Py_ssize_t i = 0; i < batch_size; ++i) {
    Object matmul_2d = c.global("_zek_matmul_2d"_n);
    Object a_i = subscript(a_flat, i);
    Object b_i = subscript(b_flat, i);
    list_append(results, matmul_2d({a_i, b_i, return_zek}));
  }

  Object torch = c.global("torch"_n);
  Object out_shape = with_matrix(batch_shape, m, n);
  if (!return_zek) return torch.attr("stack"_n)({results}).attr("reshape"_n)({out_shape});
  Object stacked[3];
  for (Py_ssize_t limb = 0; limb < 3; ++limb) {
    Object stack = torch.attr("stack"_n);
    Object column = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.ptr()); ++i) {
      Object limbs = Handle(PyList_GET_ITEM(results.ptr(), i)).attr("limbs"_n);
      list_append(column, subscript(limbs, limb));
    }
    stacked[limb] = stack({column});
  }
  Object zek_result = c.global("ZEKResult"_n);
  Object limb0 = stacked[0].attr("reshape"_n)({out_shape});
  Object limb1 = stacked[1].attr("reshape"_n)({out_shape});
  Object limb2 = stacked[2].attr("reshape"_n)({out_shape});
  Object limbs = make_list({limb0, limb1, limb2});
  return zek_result({limbs, device_text(a)});
}

Object zek_matmul(const Call& c, Handle a_in, Handle b_in, bool return_zek) {
  require_cuda(a_in);
  if (ndim(a_in) == 1 && ndim(b_in) == 1) return c.global("zek_dot"_n)({a_in, b_in, kw("return_zek"_n, return_zek)});

  Object a = borrow(a_in), b = borrow(b_in);
  bool squeeze_a = false, squeeze_b = false;
  if (ndim(a) == 1) {
    a = a.attr("unsqueeze"_n)({0});
    squeeze_a = true;
  }
  if (ndim(b) == 1) {
    b = b.attr("unsqueeze"_n)({-1});
    squeeze_b = true;
  }
  Object result;
  if (ndim(a) == 2 && ndim(b) == 2)
    result = c.global("_zek_matmul_2d"_n)({a, b, return_zek});
  else
    result = batched(c, a, b, return_zek);
  if (squeeze_a) result = result.attr("squeeze"_n)({-2});
  if (squeeze_b) result = result.attr("squeeze"_n)({-1});
  return result;
}

// The exact decimal value of element (i, j) of a product's limbs.
Object element_decimal(Handle product, Handle i, Handle j) {
  Object index = make_tuple({i, j});
  return product.attr("to_decimal"_n)({kw("index"_n, index)});
}

Object zek_dot_exact(const Call& c, Handle x, Handle y) {
  Object product = c.global("zek_dot"_n)({x, y, kw("return_zek"_n, true)});
  return product.attr("to_decimal"_n)();
}

Object zek_matmul_exact(const Call& c, Handle a, Handle b, Int i, Int j) {
  Object product = c.global("zek_matmul"_n)({a, b, kw("return_zek"_n, true)});
  return element_decimal(product, i, j);
}

Object zek_bmm_exact(const Call& c, Handle a, Handle b, Int batch, Int i, Int j) {
  Object a_entry = check(PyObject_GetItem(a.ptr(), batch.ptr()));
  Object b_entry = check(PyObject_GetItem(b.ptr(), batch.ptr()));
  Object product = c.global("zek_matmul"_n)({a_entry, b_entry, kw("return_zek"_n, true)});
  return element_decimal(product, i, j);
}

}  // namespace

extern const Signature zek_matmul_sig = define<zek_matmul>("zek_matmul",
                                                           "ZEK exact matmul with full shape support (1D-4D).\n"
                                                           "\n"
                                                           "Semantics of torch.matmul:\n"
                                                           "    1D x 1D: dot product -> scalar\n"
                                                           "    1D x 2D: (K) @ (K, N) -> (N)\n"
                                                           "    2D x 1D: (M, K) @ (K) -> (M)\n"
                                                           "    2D x 2D: (M, K) @ (K, N) -> (M, N)\n"
                                                           "    3D x 2D, 2D x 3D: -> (B, M, N)\n"
                                                           "    3D x 3D: (B, M, K) @ (B, K, N) -> (B, M, N)\n"
                                                           "    4D x 4D: broadcast batch dimensions",
                                                           arg<"a", "torch.Tensor">(), arg<"b", "torch.Tensor">(),
                                                           arg<"return_zek", "bool">(false), returns("torch.Tensor"));

extern const Signature zek_dot_exact_sig =
    define<zek_dot_exact>("zek_dot_exact",
                          "TRUE ZERO COMPUTATIONAL ERROR dot product.\n"
                          "\n"
                          "Returns a Decimal keeping all precision: no drift, no accumulation error.\n"
                          "It is the exact dot product of the stored float64 values.",
                          arg<"x", "torch.Tensor">(), arg<"y", "torch.Tensor">(), returns("Decimal"));

extern const Signature zek_matmul_exact_sig = define<zek_matmul_exact>(
    "zek_matmul_exact",
    "TRUE ZERO COMPUTATIONAL ERROR matmul element at position [i,j].\n"
    "\n"
    "Returns one element as a Decimal with all precision kept.  For the whole\n"
    "matrix use zek_matmul(a, b, return_zek=True) and to_decimal(index) per element.",
    arg<"a", "torch.Tensor">(), arg<"b", "torch.Tensor">(), arg<"i", "int">(), arg<"j", "int">(), returns("Decimal"));

extern const Signature zek_bmm_exact_sig =
    define<zek_bmm_exact>("zek_bmm_exact",
                          "TRUE ZERO COMPUTATIONAL ERROR batch matmul element at [batch, i, j].\n"
                          "\n"
                          "Returns one element as a Decimal with all precision kept.",
                          arg<"a", "torch.Tensor">(), arg<"b", "torch.Tensor">(), arg<"batch", "int">(),
                          arg<"i", "int">(), arg<"j", "int">(), returns("Decimal"));

}  // namespace zek
