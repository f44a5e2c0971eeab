#include "arg_check.hpp"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "host_array.hpp"
#include "py_ref.hpp"

namespace zek {
namespace {

// CUDA takes grid and block extents as unsigned int; the host keeps the same
// range so a launch that would not fit there is refused here too.
constexpr std::int64_t kMaxExtent = 0xFFFFFFFFLL;

// operator.index(object) as an int64 in [0, max]; `label` (a str) names the
// value in errors.
bool parse_count(PyObject* object, PyObject* label, std::int64_t max, std::int64_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Format(PyExc_TypeError, "%U must be an int, not %.200s", label, Py_TYPE(object)->tp_name);
    }
    return false;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  // On overflow value is -1, so the sign test alone would misreport a huge int.
  if (overflow < 0 || (overflow == 0 && value < 0)) {
    PyErr_Format(PyExc_ValueError, "%U must be non-negative, got %R", label, index.get());
    return false;
  }
  if (overflow > 0 || value > max) {
    PyErr_Format(PyExc_ValueError, "%U is too large: %R (at most %lld)", label, index.get(),
                 static_cast<long long>(max));
    return false;
  }
  out = value;
  return true;
}

PyObject* arg_label(const KernelDef& def, std::size_t i) {
  return PyUnicode_FromFormat("%s() argument %zu '%s'", def.name, i, def.layout->args[i].name);
}

// Raises `type` with the argument's label followed by the formatted detail;
// always returns false so checks can `return arg_error(...)`.
bool arg_error(PyObject* type, const KernelDef& def, std::size_t i, const char* format, ...) {
  PyRef label = PyRef::steal(arg_label(def, i));
  std::va_list detail_args;
  va_start(detail_args, format);
  PyRef detail = PyRef::steal(PyUnicode_FromFormatV(format, detail_args));
  va_end(detail_args);
  if (label && detail) PyErr_Format(type, "%U %U", label.get(), detail.get());
  return false;
}

bool check_array(const KernelDef& def, std::size_t i, PyObject* object, ArgValues& values) {
  const HostArrayObject* array = as_host_array(object);
  if (array == nullptr) {
    return arg_error(PyExc_TypeError, def, i, "must be a HostArray (cupy.from_dlpack of a tensor), not %.200s",
                     Py_TYPE(object)->tp_name);
  }
  if (!holds_float64(*array)) {
    PyRef dtype = PyRef::steal(dtype_name(*array));
    if (!dtype) return false;
    return arg_error(PyExc_TypeError, def, i, "must hold float64, not %U", dtype.get());
  }
  if (!array->c_contiguous) return arg_error(PyExc_ValueError, def, i, "must be C-contiguous");
  // Kernels load and store whole doubles; a misaligned one is undefined
  // behaviour in C++ (and a fault on some processors).  An empty array's
  // address is never used.
  if (array->size > 0 && reinterpret_cast<std::uintptr_t>(array->data) % alignof(double) != 0) {
    return arg_error(PyExc_ValueError, def, i, "is not 8-byte aligned (data_ptr %p); float64 elements must be",
                     static_cast<void*>(array->data));
  }
  values.set_array(i, reinterpret_cast<double*>(array->data));
  return true;
}

bool check_integer(const KernelDef& def, std::size_t i, PyObject* object, ArgValues& values) {
  PyRef label = PyRef::steal(arg_label(def, i));
  std::int64_t value = 0;
  if (!label || !parse_count(object, label.get(), INT64_MAX, value)) return false;
  values.set_integer(i, value);
  return true;
}

bool check_real(const KernelDef& def, std::size_t i, PyObject* object, ArgValues& values) {
  // Accepts what float() accepts of a number: float, int, numpy scalars.
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;  // e.g. an int too large for a double
    PyErr_Clear();
    return arg_error(PyExc_TypeError, def, i, "must be a real number, not %.200s", Py_TYPE(object)->tp_name);
  }
  values.set_real(i, value);
  return true;
}

bool is_array(ArgKind kind) { return kind == ArgKind::input_array || kind == ArgKind::output_array; }

// Byte range a checked array covers; empty for an empty array.
struct ByteRange {
  std::uintptr_t begin, end;
  bool overlaps(ByteRange other) const {
    return begin < end && other.begin < other.end && begin < other.end && other.begin < end;
  }
};

// A view of a tensor describes the memory the tensor had when the view was
// made; resize_, set_ or a storage resize since then may have freed it.  So
// each start re-reads every such tensor, under the GIL, and refuses a view
// whose tensor no longer holds exactly that memory.  (Changing a tensor from
// another thread while a kernel runs on it remains the caller's race, as for
// any operation that releases the GIL.)
bool check_views_current(const KernelDef& def, PyObject* const* args) {
  const std::span<const ArgSpec> specs = def.layout->args;
  std::array<std::size_t, kMaxArgs> watched{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (is_array(specs[i].kind) && as_host_array(args[i])->source != nullptr) watched[k++] = i;
  }
  if (k == 0) return true;
  PyRef sources = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(k)));
  if (!sources) return false;
  for (std::size_t j = 0; j < k; ++j) {
    PyTuple_SET_ITEM(sources.get(), static_cast<Py_ssize_t>(j), Py_NewRef(as_host_array(args[watched[j]])->source));
  }
  std::array<Extent, kMaxArgs> now{};
  if (!current_extents(sources.get(), now.data())) return false;
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t i = watched[j];
    const HostArrayObject* array = as_host_array(args[i]);
    const auto data = reinterpret_cast<std::uintptr_t>(array->data);
    // Checked in this order so the subtraction below cannot overflow.
    const bool same = now[j].data == data && now[j].size == array->size && now[j].available_bytes >= 0 &&
                      static_cast<std::uint64_t>(now[j].available_bytes) / sizeof(double) >=
                          static_cast<std::uint64_t>(array->size);
    if (!same) {
      return arg_error(PyExc_ValueError, def, i,
                       "no longer matches its tensor: the tensor was resized or given other memory after "
                       "cupy.from_dlpack made the view (view: %lld elements at %p; tensor now: %lld at %p); "
                       "make the view again",
                       static_cast<long long>(array->size), static_cast<void*>(array->data),
                       static_cast<long long>(now[j].size), reinterpret_cast<void*>(now[j].data));
    }
  }
  return true;
}

ByteRange bytes_of(PyObject* object) {
  const HostArrayObject* array = as_host_array(object);
  const auto begin = reinterpret_cast<std::uintptr_t>(array->data);
  return {begin, begin + static_cast<std::uintptr_t>(array->size) * sizeof(double)};
}

// grid * block >= count along one axis, written so it cannot overflow.
bool threads_reach(std::int64_t grid, std::int64_t block, std::int64_t count) {
  return grid >= count / block + (count % block != 0);
}

// A length rule as text over the layout's slot names, e.g. "M * K" or "4".
PyObject* rule_text(const Layout& layout, const Length& rule) {
  std::string text;
  if (rule.constant != 1 || rule.count == 0) text = std::to_string(rule.constant);
  for (std::size_t f = 0; f < rule.count; ++f) {
    if (!text.empty()) text += " * ";
    text += layout.args[rule.factors[f]].name;
  }
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// What a launch must satisfy, e.g. "grid.x * block.x >= N and grid.y * block.y >= M".
PyObject* coverage_rule(const Layout& layout) {
  const Coverage& coverage = layout.coverage;
  if (coverage.kind == Coverage::Kind::one_thread) return PyUnicode_FromString("at least one thread");
  PyRef parts = PyRef::steal(PyList_New(0));
  if (!parts) return nullptr;
  static constexpr const char* kAxes[] = {"x", "y", "z"};
  for (std::size_t a = 0; a < 3; ++a) {
    const Length& extent = coverage.extents[a];
    // An axis that needs one thread is met by every launch that runs; x is
    // always named so the rule is never empty.
    if (a > 0 && extent.count == 0 && extent.constant == 1) continue;
    PyRef text = PyRef::steal(rule_text(layout, extent));
    if (!text) return nullptr;
    PyRef part = PyRef::steal(PyUnicode_FromFormat("grid.%s * block.%s >= %U", kAxes[a], kAxes[a], text.get()));
    if (!part || PyList_Append(parts.get(), part.get()) != 0) return nullptr;
  }
  PyRef separator = PyRef::steal(PyUnicode_FromString(" and "));
  if (!separator) return nullptr;
  return PyUnicode_Join(separator.get(), parts.get());
}

}  // namespace

bool parse_dim3(PyObject* object, const char* what, Dim3& out) {
  if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 3) {
    PyErr_Format(PyExc_TypeError, "%s must be a tuple of three ints, not %R", what, object);
    return false;
  }
  std::int64_t* fields[] = {&out.x, &out.y, &out.z};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyRef label = PyRef::steal(PyUnicode_FromFormat("%s[%zd]", what, i));
    if (!label || !parse_count(PyTuple_GET_ITEM(object, i), label.get(), kMaxExtent, *fields[i])) return false;
  }
  return true;
}

bool check_args(const KernelDef& def, PyObject* const* args, Py_ssize_t nargs, ArgValues& values) {
  const std::span<const ArgSpec> specs = def.layout->args;
  if (nargs < 0 || static_cast<std::size_t>(nargs) != specs.size()) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu arguments, got %zd", def.name, specs.size(), nargs);
    return false;
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    bool ok = false;
    switch (specs[i].kind) {
      case ArgKind::input_array:
      case ArgKind::output_array: ok = check_array(def, i, args[i], values); break;
      case ArgKind::integer: ok = check_integer(def, i, args[i], values); break;
      case ArgKind::real: ok = check_real(def, i, args[i], values); break;
    }
    if (!ok) return false;
  }
  if (!check_views_current(def, args)) return false;
  // Minimum lengths read the integers, so they come once all are known.
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!is_array(specs[i].kind)) continue;
    const long long needed = values.length(specs[i].min_len);
    const long long held = as_host_array(args[i])->size;
    if (held < needed) {
      return arg_error(PyExc_ValueError, def, i, "holds %lld elements, needs at least %lld", held, needed);
    }
  }
  // Kernels read and write on several threads in no fixed order, so an
  // output may share memory with no other array, input or output.
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].kind != ArgKind::output_array) continue;
    for (std::size_t j = 0; j < specs.size(); ++j) {
      if (j == i || !is_array(specs[j].kind)) continue;
      if (bytes_of(args[i]).overlaps(bytes_of(args[j]))) {
        return arg_error(PyExc_ValueError, def, i,
                         "overlaps argument %zu '%s' in memory; an output may not share memory with any other array", j,
                         specs[j].name);
      }
    }
  }
  return true;
}

bool check_coverage(const KernelDef& def, const ArgValues& values, Dim3 grid, Dim3 block, bool& runs) {
  const Coverage& coverage = def.layout->coverage;
  const bool has_threads = grid.x > 0 && grid.y > 0 && grid.z > 0 && block.x > 0 && block.y > 0 && block.z > 0;
  const std::int64_t x = values.length(coverage.extents[0]);
  const std::int64_t y = values.length(coverage.extents[1]);
  const std::int64_t z = values.length(coverage.extents[2]);
  if (has_threads) {
    const bool covered =
        coverage.kind == Coverage::Kind::one_thread ||
        (threads_reach(grid.x, block.x, x) && threads_reach(grid.y, block.y, y) && threads_reach(grid.z, block.z, z));
    if (covered) {
      runs = true;
      return true;
    }
  }
  long long work = x;
  if (coverage.kind == Coverage::Kind::threads &&
      (__builtin_mul_overflow(work, y, &work) || __builtin_mul_overflow(work, z, &work))) {
    work = INT64_MAX;
  }
  if (!has_threads && work == 0) {
    runs = false;
    return true;
  }
  PyRef rule = PyRef::steal(coverage_rule(*def.layout));
  if (!rule) return false;
  PyErr_Format(PyExc_ValueError,
               "%s(): grid (%lld, %lld, %lld) with block (%lld, %lld, %lld) does not cover its %lld work items "
               "(needs %U)",
               def.name, static_cast<long long>(grid.x), static_cast<long long>(grid.y), static_cast<long long>(grid.z),
               static_cast<long long>(block.x), static_cast<long long>(block.y), static_cast<long long>(block.z), work,
               rule.get());
  return false;
}

}  // namespace zek
