#include "bind/object.hpp"

#include <cstdarg>
#include <memory>

namespace zek {

void raise(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  throw_error();
}

Object Handle::attr(Name name) const { return check(PyObject_GetAttr(p_, *name)); }

Object Handle::attr_if_present(Name name) const {
  PyObject* value = PyObject_GetAttr(p_, *name);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
  }
  return Object::steal(value);
}

bool Handle::has_attr(Name name) const { return attr_if_present(name).valid(); }

void Handle::set_attr(Name name, Handle value) const { check_status(PyObject_SetAttr(p_, *name, value.ptr())); }

bool Handle::truthy() const {
  int r = PyObject_IsTrue(p_);
  check_status(r);
  return r != 0;
}

bool Handle::isinstance(Handle cls) const {
  int r = PyObject_IsInstance(p_, cls.ptr());
  check_status(r);
  return r != 0;
}

Object Handle::str() const { return check(PyObject_Str(p_)); }

Object Handle::item(Py_ssize_t index) const { return check(PySequence_GetItem(p_, index)); }

namespace detail {

Object vectorcall(PyObject* callable, Object* positional, std::size_t n_positional, Kw* keywords,
                  std::size_t n_keywords) {
  // PyObject_Vectorcall wants positional values followed by keyword values in
  // one array, with the keyword names in a tuple.
  constexpr std::size_t kInline = 8;
  PyObject* inline_args[kInline + 1];
  std::size_t total = n_positional + n_keywords;
  if (total > kInline) raise(PyExc_SystemError, "internal call with too many arguments");
  PyObject** argv = inline_args + 1;  // slot 0 free for PY_VECTORCALL_ARGUMENTS_OFFSET
  for (std::size_t i = 0; i < n_positional; ++i) argv[i] = positional[i].ptr();
  Object kwnames;
  if (n_keywords > 0) {
    kwnames = check(PyTuple_New(static_cast<Py_ssize_t>(n_keywords)));
    for (std::size_t i = 0; i < n_keywords; ++i) {
      PyObject* name = *keywords[i].name;
      Py_INCREF(name);
      PyTuple_SET_ITEM(kwnames.ptr(), static_cast<Py_ssize_t>(i), name);
      argv[n_positional + i] = keywords[i].value.ptr();
    }
  }
  return check(PyObject_Vectorcall(callable, argv, n_positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

}  // namespace detail

Object Handle::operator()(std::initializer_list<Arg> args) const {
  // PyObject_Vectorcall wants positional values followed by keyword values in
  // one array, with the keyword names in a tuple.  Slot 0 stays free for
  // PY_VECTORCALL_ARGUMENTS_OFFSET, which lets a bound method prepend self
  // without copying.
  constexpr std::size_t kInline = 12;
  PyObject* inline_argv[kInline + 1];
  std::unique_ptr<PyObject*[]> heap;
  PyObject** argv = inline_argv;
  if (args.size() > kInline) {
    heap.reset(new PyObject*[args.size() + 1]);
    argv = heap.get();
  }
  std::size_t n_positional = 0, n_keywords = 0;
  for (const Arg& a : args) {
    if (a.keyword() != nullptr) {
      ++n_keywords;
    } else {
      if (n_keywords > 0) raise(PyExc_SystemError, "internal call with a positional argument after a keyword");
      argv[1 + n_positional++] = a.ptr();
    }
  }
  Object kwnames;
  if (n_keywords > 0) {
    kwnames = check(PyTuple_New(static_cast<Py_ssize_t>(n_keywords)));
    Py_ssize_t k = 0;
    for (const Arg& a : args) {
      PyObject* name = a.keyword();
      if (name == nullptr) continue;
      PyTuple_SET_ITEM(kwnames.ptr(), k, Py_NewRef(name));
      argv[1 + n_positional + k] = a.ptr();
      ++k;
    }
  }
  return check(PyObject_Vectorcall(p_, argv + 1, n_positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

Object make_tuple(std::initializer_list<Arg> items) {
  Object t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (const Arg& a : items) PyTuple_SET_ITEM(t.ptr(), i++, Py_NewRef(a.ptr()));
  return t;
}

Object make_list(std::initializer_list<Arg> items) {
  Object l = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (const Arg& a : items) PyList_SET_ITEM(l.ptr(), i++, Py_NewRef(a.ptr()));
  return l;
}

Object operator+(Handle a, Handle b) { return check(PyNumber_Add(a.ptr(), b.ptr())); }
Object operator-(Handle a, Handle b) { return check(PyNumber_Subtract(a.ptr(), b.ptr())); }
Object operator*(Handle a, Handle b) { return check(PyNumber_Multiply(a.ptr(), b.ptr())); }
Object operator/(Handle a, Handle b) { return check(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
Object operator-(Handle a) { return check(PyNumber_Negative(a.ptr())); }

Object compare(Handle a, Handle b, int op) { return check(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

std::pair<Object, Object> unpack_pair(Handle pair) {
  PyObject* iterator = PyObject_GetIter(pair.ptr());
  if (iterator == nullptr) {
    // The interpreter's own wording for `a, b = 5`.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair.ptr())->tp_iter == nullptr &&
        !PySequence_Check(pair.ptr())) {
      PyErr_Clear();
      raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type_name(pair));
    }
    throw_error();
  }
  Object it = Object::steal(iterator);
  Object items[2];
  for (int i = 0; i < 2; ++i) {
    items[i] = Object::steal(PyIter_Next(it.ptr()));
    if (!items[i].valid()) {
      if (PyErr_Occurred()) throw_error();
      raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
    }
  }
  Object surplus = Object::steal(PyIter_Next(it.ptr()));
  if (surplus.valid()) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (PyErr_Occurred()) throw_error();
  return {std::move(items[0]), std::move(items[1])};
}

void list_append(Handle list, Handle item) { check_status(PyList_Append(list.ptr(), item.ptr())); }

Py_ssize_t as_ssize(Handle h) {
  Py_ssize_t v = PyNumber_AsSsize_t(h.ptr(), PyExc_OverflowError);
  if (v == -1 && PyErr_Occurred()) throw_error();
  return v;
}

double as_double(Handle h) {
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw_error();
  return v;
}

}  // namespace zek
