// korvex.zek_runtime: the module definition and its start-up.
//
// The module uses multi-phase initialisation: the interpreter creates the
// module object and then runs startup() below as its exec step.  When a step
// fails, the import fails with that exception, the interpreter drops the
// half-made module, and a later import runs the whole start-up again.
//
// The start-up, in order:
//   1-5   import torch, struct, hashlib, Decimal/getcontext, the typing names
//   6     getcontext().prec = 1000 on the importing thread
//   7-8   __version__, _USE_NATIVE_CUBIN = False, _NATIVE_LOADER = None
//   9-10  probe for the kernel loader: korvex.cubin_loader_native first, the
//         top-level cubin_loader_native when the first attempt raises ImportError
//   11    no loader instance: ImportError with the installation message
//   12    the class ZEKResult, then __all__
//   13    import cupy as cp, then the module's functions in creation order
//   14    get_backend_info and the checksum functions
//   15    the class ZEKVerifiedResult
#include "core/core.hpp"
#include "elementwise/elementwise.hpp"
#include "linalg/fft.hpp"
#include "linalg/linalg.hpp"
#include "reductions/reductions.hpp"
#include "series/series.hpp"

#include <initializer_list>
#include <span>
#include <string_view>

namespace zek {
namespace {

constexpr const char* kVersion = "3.4.3";

constexpr const char* kInstallMessage = "ZEK requires cupy for exact GPU arithmetic. Install with:\n"
                                        "  pip install korvex-zek[cuda12]  # For CUDA 12\n"
                                        "  pip install korvex-zek[cuda11]  # For CUDA 11\n"
                                        "\n"
                                        "Or install cupy directly:\n"
                                        "  pip install cupy-cuda12x  # For CUDA 12\n"
                                        "  pip install cupy-cuda11x  # For CUDA 11";

constexpr const char* kModuleDoc =
    "korvex.zek_runtime 3.4.3: float64 arithmetic on PyTorch tensors that keeps its rounding errors.\n"
    "\n"
    "Error-free transformations split every rounded operation into a value and its exact error:\n"
    "  TwoSum:     a + b = s + e exactly\n"
    "  TwoProduct: a * b = p + e exactly\n"
    "Results come back as one float64 tensor (the limbs collapsed), as a ZEKResult holding all\n"
    "limbs [hi, err1, ...] whose sum is the value, as exact decimal.Decimal values, or as a\n"
    "SHA-256 checksum of the float64 bits.  Sequential reductions accumulate in the four-limb\n"
    "accumulator ZEKAccum4.\n"
    "\n"
    "Kernels run on an NVIDIA GPU through CuPy and the kernel loader.  Install with:\n"
    "  pip install korvex-zek[cuda12]  # For CUDA 12\n"
    "  pip install korvex-zek[cuda11]  # For CUDA 11\n";

// The functions of step 13, by name, in the order the start-up creates them
// (and so the order in which vars(module) lists them).  Each subsystem lists
// the functions it provides in its own header (kCoreFunctions, ...); a name
// that no subsystem provides yet is skipped.
constexpr const char* kCreationOrder[] = {
    "zek_sum",
    "zek_mean",
    "zek_sum_exact",
    "zek_dot_exact",
    "zek_mean_exact",
    "zek_matmul_exact",
    "zek_var_exact",
    "zek_std_exact",
    "zek_norm_exact",
    "zek_prod_exact",
    "zek_cumsum_exact",
    "zek_trace_exact",
    "zek_bmm_exact",
    "zek_logsumexp_exact",
    "zek_var",
    "zek_std",
    "zek_norm",
    "zek_dot",
    "_zek_matmul_2d",
    "zek_matmul",
    "_extract_zek_tensor",
    "_get_zek_limbs",
    "_zek_add_limbs",
    "_zek_sub_limbs",
    "_twosum_f64",
    "zek_add",
    "zek_mul",
    "zek_relu",
    "zek_neg",
    "zek_sub",
    "zek_div",
    "zek_exp",
    "zek_log",
    "zek_sqrt",
    "_two_sum",
    "_two_product",
    "_compensated_sum",
    "zek_sin",
    "zek_cos",
    "zek_tan",
    "zek_asin",
    "zek_acos",
    "zek_atan",
    "zek_atan2",
    "zek_sinh",
    "zek_cosh",
    "zek_sigmoid",
    "zek_tanh",
    "zek_leaky_relu",
    "zek_floor",
    "zek_ceil",
    "zek_round",
    "zek_trunc",
    "zek_fmod",
    "zek_sign",
    "zek_eq",
    "zek_ne",
    "zek_lt",
    "zek_le",
    "zek_gt",
    "zek_ge",
    "zek_where",
    "_placeholder_rms_norm",
    "zek_prod",
    "zek_cumsum",
    "zek_logsumexp",
    "zek_min",
    "zek_max",
    "zek_argmin",
    "zek_argmax",
    "zek_abs",
    "zek_rsqrt",
    "zek_pow",
    "zek_clamp",
    "zek_bmm",
    "zek_linear",
    "zek_conv2d",
    "zek_conv_transpose2d",
    "zek_einsum",
    "_zek_fft_butterfly",
    "zek_fft",
    "zek_ifft",
    "zek_rfft",
    "zek_irfft",
    "zek_trace",
    "zek_solve",
    "zek_inv",
    "zek_det",
    "zek_mse_loss",
};

// What each subsystem provides; adding a subsystem adds one row here.
const std::span<const Signature* const> kSubsystemFunctions[] = {
    kCoreFunctions, kElementwiseFunctions, kFftFunctions, kLinalgFunctions, kReductionsFunctions, kSeriesFunctions,
};

const Signature* provided(std::string_view name) {
  for (std::span<const Signature* const> functions : kSubsystemFunctions)
    for (const Signature* s : functions)
      if (name == s->name) return s;
  return nullptr;
}

// A function some subsystem provides but the creation order does not name
// would silently never be made; refuse to start instead.
void check_creation_order() {
  for (std::span<const Signature* const> functions : kSubsystemFunctions)
    for (const Signature* s : functions) {
      bool named = false;
      for (const char* name : kCreationOrder) named = named || std::string_view(name) == s->name;
      if (!named) raise(PyExc_SystemError, "%s is missing from the creation order", s->name);
    }
}

// Step 14.
const std::initializer_list<const Signature*> kLateFunctions = {
    &get_backend_info_sig,
    &zek_checksum_sig,
    &zek_checksum_hex_sig,
    &zek_verify_sig,
};

// __all__, in its documented order; a name enters it once the module makes it.
constexpr const char* kPublicNames[] = {
    "__version__",      "ZEKResult",        "zek_checksum",
    "zek_verify",       "zek_checksum_hex", "ZEKVerifiedResult",
    "zek_sum",          "zek_mean",         "zek_var",
    "zek_std",          "zek_norm",         "zek_prod",
    "zek_cumsum",       "zek_logsumexp",    "zek_min",
    "zek_max",          "zek_argmin",       "zek_argmax",
    "zek_sum_exact",    "zek_dot_exact",    "zek_mean_exact",
    "zek_matmul_exact", "zek_var_exact",    "zek_std_exact",
    "zek_norm_exact",   "zek_prod_exact",   "zek_cumsum_exact",
    "zek_trace_exact",  "zek_bmm_exact",    "zek_logsumexp_exact",
    "zek_dot",          "zek_matmul",       "zek_bmm",
    "zek_linear",       "zek_conv2d",       "zek_conv_transpose2d",
    "zek_einsum",       "zek_add",          "zek_sub",
    "zek_mul",          "zek_div",          "zek_neg",
    "zek_abs",          "zek_pow",          "zek_clamp",
    "zek_fmod",         "zek_exp",          "zek_log",
    "zek_sqrt",         "zek_rsqrt",        "zek_sin",
    "zek_cos",          "zek_tan",          "zek_asin",
    "zek_acos",         "zek_atan",         "zek_atan2",
    "zek_sinh",         "zek_cosh",         "zek_tanh",
    "zek_floor",        "zek_ceil",         "zek_round",
    "zek_trunc",        "zek_sign",         "zek_eq",
    "zek_ne",           "zek_lt",           "zek_le",
    "zek_gt",           "zek_ge",           "zek_where",
    "zek_relu",         "zek_sigmoid",      "zek_leaky_relu",
    "zek_fft",          "zek_ifft",         "zek_rfft",
    "zek_irfft",        "zek_trace",        "zek_det",
    "zek_inv",          "zek_solve",        "zek_mse_loss",
    "get_backend_info",
};

// The classes made at steps 12 and 15.
const std::initializer_list<const char*> kClassNames = {"ZEKResult", "ZEKVerifiedResult"};

bool is_built(std::string_view name) {
  if (name == "__version__") return true;
  for (const char* c : kClassNames)
    if (name == c) return true;
  if (provided(name) != nullptr) return true;
  for (const Signature* s : kLateFunctions)
    if (name == s->name) return true;
  return false;
}

void bind(Handle module, const char* name, Handle value) {
  check_status(PyObject_SetAttrString(module.ptr(), name, value.ptr()));
}

Object import_module(const char* name) { return check(PyImport_ImportModule(name)); }

// `from <module> import <names...>` with the given relative level, binding
// each name in `into` as soon as it is imported.  A missing name raises
// ImportError, as the interpreter's from-import does.
void from_import(Handle into, const char* module, int level, std::initializer_list<const char*> names) {
  Object fromlist = check(PyList_New(0));
  for (const char* n : names) list_append(fromlist, to_object(n));
  Object name = to_object(module);
  Object mod =
      check(PyImport_ImportModuleLevelObject(name.ptr(), PyModule_GetDict(into.ptr()), nullptr, fromlist.ptr(), level));
  for (const char* n : names) {
    PyObject* value = PyObject_GetAttrString(mod.ptr(), n);
    if (value == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
      PyErr_Clear();
      raise(PyExc_ImportError, "cannot import name '%s' from '%U'", n, mod.attr("__name__"_n).ptr());
    }
    bind(into, n, Object::steal(value));
  }
}

// One probing attempt: import the loader module and, when it reports CuPy,
// make the one loader instance.
void probe_loader(Handle m, int level) {
  from_import(m, "cubin_loader_native", level, {"NativeCubinLoader", "HAS_CUPY"});
  if (!m.attr("HAS_CUPY"_n).truthy()) return;
  Object loader = m.method("NativeCubinLoader"_n);
  bind(m, "_NATIVE_LOADER", loader);
  bind(m, "_USE_NATIVE_CUBIN", Py_True);
}

// The exception currently set, taken out of the interpreter and normalised.
struct CaughtError {
  Object type, value, traceback;
  CaughtError() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr) PyException_SetTraceback(v, tb);
    type = Object::steal(t);
    value = Object::steal(v);
    traceback = Object::steal(tb);
  }
  bool is_import_error() const { return PyErr_GivenExceptionMatches(type.ptr(), PyExc_ImportError); }
  [[noreturn]] void restore() {
    PyErr_Restore(type.release(), value.release(), traceback.release());
    throw_error();
  }
};

// Steps 9 and 10.  Only ImportError (and its subclasses) leads from the first
// attempt to the second, and an ImportError of the second is dropped; any
// other exception ends the import, one from the second attempt carrying the
// first attempt's ImportError as its context, as an except block would.
void find_loader(Handle m) {
  try {
    probe_loader(m, 1);
    return;
  } catch (const PyError&) {
    CaughtError first;
    if (!first.is_import_error()) first.restore();
    try {
      probe_loader(m, 0);
    } catch (const PyError&) {
      CaughtError second;
      if (second.is_import_error()) return;
      PyException_SetContext(second.value.ptr(), first.value.release());
      second.restore();
    }
  }
}

void startup(Handle m) {
  bind(m, "torch", import_module("torch"));
  bind(m, "struct", import_module("struct"));
  bind(m, "hashlib", import_module("hashlib"));
  from_import(m, "decimal", 0, {"Decimal", "getcontext"});
  from_import(m, "typing", 0, {"Optional", "List", "Union", "Tuple"});
  m.method("getcontext"_n).set_attr("prec"_n, to_object(1000));
  bind(m, "__version__", to_object(kVersion));
  bind(m, "_USE_NATIVE_CUBIN", Py_False);
  bind(m, "_NATIVE_LOADER", Py_None);

  find_loader(m);
  if (!m.attr("_USE_NATIVE_CUBIN"_n).truthy()) raise(PyExc_ImportError, "%s", kInstallMessage);

  bind(m, "ZEKResult", make_zek_result_class(m));
  Object all = check(PyList_New(0));
  for (const char* name : kPublicNames)
    if (is_built(name)) list_append(all, to_object(name));
  bind(m, "__all__", all);

  bind(m, "cp", import_module("cupy"));
  check_creation_order();
  for (const char* name : kCreationOrder)
    if (const Signature* sig = provided(name)) bind(m, sig->name, make_function(m, *sig));
  for (const Signature* sig : kLateFunctions) bind(m, sig->name, make_function(m, *sig));
  bind(m, "ZEKVerifiedResult", make_zek_verified_result_class(m));
}

int exec_module(PyObject* module) {
  try {
    ready_function_type();
    startup(Handle(module));
    return 0;
  } catch (const PyError&) {
    return -1;
  }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zek_runtime",  // m_name
    kModuleDoc,     // m_doc
    0,              // m_size: the module keeps all of its state in its namespace
    nullptr,        // m_methods
    module_slots,   // m_slots
    nullptr,        // m_traverse
    nullptr,        // m_clear
    nullptr,        // m_free
};

}  // namespace
}  // namespace zek

PyMODINIT_FUNC PyInit_zek_runtime() { return PyModuleDef_Init(&zek::module_def); }
