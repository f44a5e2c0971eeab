/*
 * Builds the reductions' zeroed outputs and limb results from Python objects fetched through
 * c.global on each call, and checks their arguments.
 */
#include "reductions/common.hpp"

namespace zek::reductions {

Object zeros_float64(const Call& c, Py_ssize_t n, Handle device) {
  Object torch = c.global("torch"_n);
  return torch.attr("zeros"_n)({n, kw("dtype"_n, torch.attr("float64"_n)), kw("device"_n, device)});
}

Object limb_result(const Call& c, Handle limbs, Handle x) {
  Object zek_result = c.global("ZEKResult"_n);
  return zek_result({limbs, device_text(x)});
}

Py_ssize_t element_count(Handle x) { return as_ssize(x.attr("numel"_n)()); }

void require_p_is_2(const char* function, Handle p) {
  // Python equality decides, so 2.0 passes like 2, while None or 'fro' raises ValueError.
  if (!compare(p, to_object(2), Py_EQ).truthy())
    raise(PyExc_ValueError, "%s(): only p=2 (the L2 norm) is supported, got p=%S", function, p.ptr());
}

}  // namespace zek::reductions
