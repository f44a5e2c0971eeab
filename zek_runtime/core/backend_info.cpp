// get_backend_info(): how this module runs, queried afresh on every call.
#include "core/core.hpp"

namespace zek {
namespace {

Object loader_field(const Call& c, Name field, bool as_text) {
  Object loader = c.global("_NATIVE_LOADER"_n);
  if (!loader.truthy()) return borrow(Py_None);
  Object value = loader.attr(field);
  return as_text ? value.str() : value;
}

Object get_backend_info(const Call& c) {
  Object info = check(PyDict_New());
  auto put = [&](const char* key, Handle value) { check_status(PyDict_SetItemString(info.ptr(), key, value.ptr())); };
  put("version", c.global("__version__"_n));
  put("backend", to_object("native_cuda"));
  Object cuda = c.global("torch"_n).attr("cuda"_n);
  put("cuda_available", cuda.method("is_available"_n));
  // A second query, as the device name is read only when CUDA says yes now.
  bool available = cuda.method("is_available"_n).truthy();
  put("device", available ? cuda.attr("get_device_name"_n)({0}) : borrow(Py_None));
  put("native_arch", loader_field(c, "arch"_n, false));
  put("native_cubin", loader_field(c, "cubin_path"_n, true));
  return info;
}

}  // namespace

extern const Signature get_backend_info_sig =
    define<get_backend_info>("get_backend_info", "Get information about the active backend.", returns("dict"));

}  // namespace zek
