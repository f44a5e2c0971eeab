// zek_min, zek_max, zek_argmin, zek_argmax: the tensor library's own
// reductions, no kernel and no wait.  The extrema compare float64 copies; the
// positions compare the input's own values (two int64s that round to one
// float64 stay distinct) and count in the row-major flattening.
#include "reductions/reductions.hpp"

namespace zek {
namespace {

Object extremum(Call& c, Name fn) {
  Object x_f64 = c.arg(0).attr("double"_n)();
  return x_f64.attr(fn)();
}

Object position(Call& c, Name fn) {
  Object x_flat = c.arg(0).attr("flatten"_n)();
  return x_flat.attr(fn)();
}

Object zek_min(Call& c) { return extremum(c, "min"_n); }
Object zek_max(Call& c) { return extremum(c, "max"_n); }
Object zek_argmin(Call& c) { return position(c, "argmin"_n); }
Object zek_argmax(Call& c) { return position(c, "argmax"_n); }

constexpr Param kParams[] = {{"x", "torch.Tensor"}};

}  // namespace

extern const Signature zek_min_sig{
    .name = "zek_min",
    .doc = "ZEK min (exact - no accumulation).",
    .params = kParams,
    .returns = "torch.Tensor",
    .body = &zek_min,
};

extern const Signature zek_max_sig{
    .name = "zek_max",
    .doc = "ZEK max (exact - no accumulation).",
    .params = kParams,
    .returns = "torch.Tensor",
    .body = &zek_max,
};

extern const Signature zek_argmin_sig{
    .name = "zek_argmin",
    .doc = "ZEK argmin (exact - comparison only).",
    .params = kParams,
    .returns = "torch.Tensor",
    .body = &zek_argmin,
};

extern const Signature zek_argmax_sig{
    .name = "zek_argmax",
    .doc = "ZEK argmax (exact - comparison only).",
    .params = kParams,
    .returns = "torch.Tensor",
    .body = &zek_argmax,
};

}  // namespace zek
