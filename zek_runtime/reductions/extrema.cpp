// zek_min, zek_max, zek_argmin, zek_argmax: the tensor library's own
// reductions, no kernel and no wait.  The extrema compare float64 copies; the
// positions compare the input's own values (two int64s that round to one
// float64 stay distinct) and count in the row-major flattening.
#include "reductions/reductions.hpp"

namespace zek {
namespace {

Object extremum(Handle x, Name fn) {
  Object x_f64 = x.attr("double"_n)();
  return x_f64.attr(fn)();
}

Object position(Handle x, Name fn) {
  Object x_flat = x.attr("flatten"_n)();
  return x_flat.attr(fn)();
}

Object zek_min(const Call&, Handle x) { return extremum(x, "min"_n); }
Object zek_max(const Call&, Handle x) { return extremum(x, "max"_n); }
Object zek_argmin(const Call&, Handle x) { return position(x, "argmin"_n); }
Object zek_argmax(const Call&, Handle x) { return position(x, "argmax"_n); }

}  // namespace

extern const Signature zek_min_sig = define<zek_min>("zek_min", "ZEK min (exact - no accumulation).",
                                                     arg<"x", "torch.Tensor">(), returns("torch.Tensor"));

extern const Signature zek_max_sig = define<zek_max>("zek_max", "ZEK max (exact - no accumulation).",
                                                     arg<"x", "torch.Tensor">(), returns("torch.Tensor"));

extern const Signature zek_argmin_sig = define<zek_argmin>("zek_argmin", "ZEK argmin (exact - comparison only).",
                                                           arg<"x", "torch.Tensor">(), returns("torch.Tensor"));

extern const Signature zek_argmax_sig = define<zek_argmax>("zek_argmax", "ZEK argmax (exact - comparison only).",
                                                           arg<"x", "torch.Tensor">(), returns("torch.Tensor"));

}  // namespace zek
