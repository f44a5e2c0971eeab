// Square-matrix algebra on the compensated products: trace, solve, inverse,
// determinant.  None starts a kernel itself.
//
// zek_solve refines the tensor library's float64 solution x0 of A x = B:
//   r_k = B - A x_k      x_k the limbs of the iterate, each A x_k limb a
//                        three-limb product, all of it kept as limbs
//   x_{k+1} = x_k + z_k  where A z_k = fl(r_k) in float64, the sum kept as limbs
// Each residual is exact up to the rounding of its collapse, so while the
// float64 solve is accurate to a factor f = cond(A) * 2^-53 < 1, every round
// shrinks the error by about f; beyond that a correction can make the iterate
// worse, so the iterate with the smallest residual (largest absolute element)
// is the one returned.
#include "linalg/linalg.hpp"

#include <algorithm>
#include <cmath>

#include "linalg/common.hpp"

namespace zek {
namespace {

using namespace linalg;

Object zek_trace(const Call& c, Handle x) {
  require_cuda(x);
  Object zek_sum = c.global("zek_sum"_n);
  Object diag = c.global("torch"_n).attr("diag"_n);
  Object x64 = x.attr("double"_n)();
  return zek_sum({diag({x64})});
}

// Whether the solution of a batched system is a batch of vectors (shape
// A.shape[:-1]) rather than of matrices: torch.linalg.solve's rule on B, a
// vector or a batch of vectors of that shape.  Such a solution enters the
// product as columns, so each vector meets its own matrix.  (Unbatched, the
// matrix product's own rule for a one-dimensional operand does the same.)
bool solution_is_vectors(Handle a, Handle b) {
  Py_ssize_t a_ndim = ndim(a);
  if (a_ndim < 3) return false;
  Py_ssize_t b_ndim = ndim(b);
  if (b_ndim == 1) return true;
  if (b_ndim != a_ndim - 1) return false;
  Object a_rows = leading_sizes(a.attr("shape"_n), 1);
  return compare(b.attr("shape"_n), a_rows, Py_EQ).truthy();
}

struct Residual {
  Object value;  // B - A x, collapsed to float64
  double size;   // its largest absolute element (NaN when it has one)
};

// A x as a ZEKResult of the product's three limbs.
Object product_with(const Call& c, Handle a, Handle x, bool vectors) {
  Object zek_matmul = c.global("zek_matmul"_n);
  if (!vectors) return zek_matmul({a, x, kw("return_zek"_n, true)});
  // Each vector as an (n, 1) column, so that the product pairs it with its
  // own matrix instead of treating the batch as one matrix.
  Object column = x.attr("unsqueeze"_n)({-1});
  return zek_matmul({a, column, kw("return_zek"_n, true)}).attr("squeeze"_n)({-1});
}

// The residual of the iterate itself: A times every limb of x_zek, the
// products added as limbs, subtracted from B as limbs.  (The residual of the
// iterate's float64 collapse would not do: a correction computed for the
// collapse but added to all the limbs overshoots by the limbs' own tail, and
// at the rounding floor that residual says nothing about which iterate is
// closer to the solution.)  For the one-limb start this is B - A x0.
Residual residual_of(const Call& c, Handle a, Handle b, Handle x_zek, bool vectors) {
  Object limbs = x_zek.attr("limbs"_n);
  Py_ssize_t n_limbs = as_ssize(limbs.attr("__len__"_n)());
  Object ax_zek = product_with(c, a, limbs.item(0), vectors);
  for (Py_ssize_t i = 1; i < n_limbs; ++i) {
    Object zek_add = c.global("zek_add"_n);
    Object part = product_with(c, a, limbs.item(i), vectors);
    ax_zek = zek_add({ax_zek, part, kw("return_zek"_n, true)});
  }
  Object zek_sub = c.global("zek_sub"_n);
  Object residual_zek = zek_sub({b, ax_zek, kw("return_zek"_n, true)});
  Object residual = residual_zek.attr("collapse"_n)();
  // An empty system (torch's solve accepts one) has nothing left to correct;
  // max() of no elements would raise.
  if (as_ssize(residual.method("numel"_n)) == 0) return {std::move(residual), 0.0};
  Object largest = residual.attr("abs"_n)().attr("max"_n)();
  return {std::move(residual), as_double(largest.attr("item"_n)())};
}

// max_iter may be any int: below one it asks for no round, and beyond what a
// size can count it cannot be reached anyway (the loop ends on convergence
// or runs as long as such a count would).
Py_ssize_t round_count(Int max_iter) {
  int overflow = 0;
  long long rounds = PyLong_AsLongLongAndOverflow(max_iter.ptr(), &overflow);
  if (rounds == -1 && PyErr_Occurred()) throw_error();
  if (overflow != 0) return overflow > 0 ? PY_SSIZE_T_MAX : 0;
  return static_cast<Py_ssize_t>(std::clamp<long long>(rounds, 0, PY_SSIZE_T_MAX));
}

// Below this largest residual element the solution is left as it is.  An
// absolute bound, taken over all right-hand sides together.
constexpr double kConverged = 1e-15;

// A NaN residual never beats a number; a number always beats a NaN.
bool smaller(double candidate, double best) {
  if (std::isnan(candidate)) return false;
  return std::isnan(best) || candidate < best;
}

Object zek_solve(const Call& c, Handle a_in, Handle b_in, Int max_iter) {
  require_cuda(a_in);
  Object a = a_in.attr("double"_n)();
  Object b = b_in.attr("double"_n)();
  Object linalg_solve = c.global("torch"_n).attr("linalg"_n).attr("solve"_n);
  Object x = linalg_solve({a, b});
  Object zek_result = c.global("ZEKResult"_n);
  Object x_list = make_list({x});
  Object x_zek = zek_result({x_list, device_text(a_in)});
  bool vectors = solution_is_vectors(a, b);

  Object best;  // the iterate with the smallest residual so far
  double best_size = NAN;
  Py_ssize_t rounds = round_count(max_iter);
  bool converged = false;
  for (Py_ssize_t i = 0; i < rounds; ++i) {
    Residual r = residual_of(c, a, b, x_zek, vectors);
    if (!best.valid() || smaller(r.size, best_size)) {
      best = x_zek;
      best_size = r.size;
    }
    if (r.size < kConverged) {
      converged = true;
      break;
    }
    Object correction = linalg_solve({a, r.value});
    x_zek = c.global("zek_add"_n)({x_zek, correction, kw("return_zek"_n, true)});
  }
  // The last correction's residual is measured before it can be chosen.
  if (best.valid() && !converged) {
    Residual r = residual_of(c, a, b, x_zek, vectors);
    if (smaller(r.size, best_size)) best = x_zek;
  }
  if (!best.valid()) best = x_zek;
  return best.attr("collapse"_n)();
}

Object zek_inv(const Call& c, Handle x) {
  require_cuda(x);
  Object shape = x.attr("shape"_n);
  Object n = subscript(shape, -1);
  Object torch = c.global("torch"_n);
  Object float64 = torch.attr("float64"_n);
  Object device = x.attr("device"_n);
  Object identity = torch.attr("eye"_n)({n, kw("dtype"_n, float64), kw("device"_n, device)});
  // One identity per matrix of a batch: a lone n x n identity beside a batch
  // of n matrices of size n would be read as n right-hand vectors.
  if (ndim(x) > 2) identity = identity.attr("expand"_n)({shape});
  return c.global("zek_solve"_n)({x, identity});
}

Object zek_det(const Call& c, Handle x_in) {
  require_cuda(x_in);
  Object x = x_in.attr("double"_n)();
  Object torch = c.global("torch"_n);
  Object float64 = torch.attr("float64"_n);
  if (ndim(x) == 2) {
    auto [rows, cols] = unpack_shape<2>(x.attr("shape"_n));
    // The factorisation of a non-square matrix has min(rows, cols) pivots; the
    // product of its diagonal is no determinant.
    if (rows != cols)
      raise(PyExc_RuntimeError, "zek_det(): x must be a square matrix, but it is %zd by %zd", rows, cols);
    if (rows == 0) {  // the empty product
      Object empty = make_tuple({});
      return torch.attr("ones"_n)({empty, kw("dtype"_n, float64), kw("device"_n, x.attr("device"_n))});
    }
  }
  // The factorisation that reports a singular matrix instead of refusing it:
  // U's diagonal then holds a zero, and the determinant is that zero product.
  Object factors = torch.attr("linalg"_n).attr("lu_factor_ex"_n)({x});
  Object lu = subscript(factors, 0);
  Object pivots = subscript(factors, 1);
  Object diag = torch.attr("diag"_n)({lu});
  Object det_abs = c.global("zek_prod"_n)({diag});
  Py_ssize_t n = as_ssize(subscript(x.attr("shape"_n), -1));
  long sign = 1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Object pivot = subscript(pivots, i);
    Object row = to_object(static_cast<long long>(i + 1));  // pivots are 1-based row numbers
    if (compare(pivot, row, Py_NE).truthy()) sign = -sign;
  }
  Object sign_object = to_object(sign);
  return det_abs * sign_object;
}

}  // namespace

extern const Signature zek_trace_sig = define<zek_trace>("zek_trace",
                                                         "Matrix trace (sum of diagonal, exact with ZEK sum).",
                                                         arg<"x", "torch.Tensor">(), returns("torch.Tensor"));

extern const Signature zek_solve_sig = define<zek_solve>(
    "zek_solve",
    "TRUE ZEK linear solve using iterative refinement with limb preservation.\n"
    "\n"
    "Algorithm:\n"
    "    1. Solve A x = b in float64\n"
    "    2. Residual r = b - A x, with limbs kept (ZEK matmul)\n"
    "    3. Solve A z = r\n"
    "    4. Update x = x + z, with limbs kept\n"
    "    5. Repeat; the iterate with the smallest residual is returned\n"
    "\n"
    "Keeping the limbs through the refinement loop gives higher accuracy than\n"
    "float64 alone.  b may be a vector or B a matrix (or a batch of either).",
    arg<"A", "torch.Tensor">(), arg<"B", "torch.Tensor">(), arg<"max_iter", "int">(3), returns("torch.Tensor"));

extern const Signature zek_inv_sig = define<zek_inv>("zek_inv",
                                                     "TRUE ZEK matrix inverse using iterative refinement.\n"
                                                     "\n"
                                                     "Computed by solving A X = I.",
                                                     arg<"x", "torch.Tensor">(), returns("torch.Tensor"));

extern const Signature zek_det_sig =
    define<zek_det>("zek_det",
                    "TRUE ZEK determinant using LU decomposition with ZEK product.\n"
                    "\n"
                    "det(A) = product of the diagonal of U, times the sign from the pivots.",
                    arg<"x", "torch.Tensor">(), returns("torch.Tensor"));

}  // namespace zek
