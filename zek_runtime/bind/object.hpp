// References to Python objects, and the one way this module calls into Python.
//
// Ownership is visible at every call site, as in nanobind:
//   Handle  - a borrowed PyObject*; copying it never touches the reference count.
//   Object  - an owned reference, released by the destructor on every path.
//   check(p) takes ownership of a new reference returned by the C API and turns
//            a NULL return into a thrown PyError; borrow(h) adds a reference.
//
// Errors: whenever a Python exception is set, a PyError is thrown.  It is caught
// in exactly one place, the call boundary of the function type (function.cpp),
// which returns NULL to the interpreter with the exception still set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>

namespace zek {

// Thrown after a Python exception has been set.
struct PyError {};

[[noreturn]] inline void throw_error() { throw PyError{}; }

// Sets `type` with a PyErr_Format message and throws.
[[noreturn]] void raise(PyObject* type, const char* format, ...);

// ---------------------------------------------------------------------------
// Interned attribute and keyword names: "double"_n.  Each literal is interned
// once, on first use, and kept for the life of the process (interned strings
// are shared by the whole interpreter anyway), so a name sits next to the code
// that uses it instead of in a central list.
template <std::size_t N>
struct FixedString {
  char text[N]{};
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// What the module keeps for one name literal: its interned str, and the last
// module-global look-up of it (Call::global), valid while that namespace is
// unchanged.
struct NameSlot {
  const char* text;
  PyObject* interned = nullptr;     // guarded by the GIL, like the rest
  PyObject* global_dict = nullptr;  // the namespace the cached value came from
  std::uint64_t global_version = 0;
  PyObject* global_value = nullptr;  // borrowed: the namespace holds it while unchanged
};

struct Name {
  NameSlot* slot;
  // The interned str; throws PyError if interning fails.
  PyObject* operator*() const {
    if (slot->interned == nullptr) intern();
    return slot->interned;
  }
  void intern() const;
};

template <FixedString S>
inline NameSlot name_slot{S.text};

template <FixedString S>
constexpr Name operator""_n() {
  return Name{&name_slot<S>};
}

class Object;
struct Kw;
class Arg;
class Value;

// ---------------------------------------------------------------------------
class Handle {
 public:
  Handle() = default;
  Handle(PyObject* p) : p_(p) {}  // NOLINT: borrowing is the point of a Handle

  PyObject* ptr() const { return p_; }
  bool valid() const { return p_ != nullptr; }
  bool is(Handle other) const { return p_ == other.p_; }
  bool is_none() const { return p_ == Py_None; }

  // getattr(obj, name); raises what the lookup raises.
  Object attr(Name name) const;
  // The built-in hasattr's rule: only AttributeError means absent, and an
  // absent attribute comes back as an invalid Object.  Other errors propagate.
  Object attr_if_present(Name name) const;
  bool has_attr(Name name) const;
  void set_attr(Name name, Handle value) const;

  // obj(...) with its arguments as a braced list, f({a, b, kw("dim"_n, d)}):
  // the elements of a braced list are evaluated left to right, as Python
  // evaluates call arguments.  Keywords come after the positional arguments.
  Object operator()(std::initializer_list<Arg> args) const;
  Object operator()() const;  // obj()
  // obj.name(args): the method called without making a bound-method object
  // (what the interpreter's LOAD_METHOD does).  The arguments are values made
  // beforehand (named objects, constants): Value refuses temporaries, so no
  // argument expression can run before the method is looked up.
  Object method(Name name) const;
  Object method(Name name, std::initializer_list<Value> args) const;

  bool truthy() const;                  // PyObject_IsTrue
  bool isinstance(Handle cls) const;    // PyObject_IsInstance (subclasses count)
  Object str() const;                   // str(obj); an exact str comes back itself
  Object item(Py_ssize_t index) const;  // obj[index] for sequences

 protected:
  PyObject* p_ = nullptr;
};

class Object : public Handle {
 public:
  Object() = default;
  Object(const Object& o) : Handle(o.p_) { Py_XINCREF(p_); }
  Object(Object&& o) noexcept : Handle(o.p_) { o.p_ = nullptr; }
  Object& operator=(Object o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Object() { Py_XDECREF(p_); }

  // Takes over a reference the caller owns (may be NULL: an invalid Object).
  static Object steal(PyObject* p) {
    Object o;
    o.p_ = p;
    return o;
  }
  // Hands the reference to the caller (the interpreter, usually).
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
};

// A new reference from the C API; NULL means an exception is set.
inline Object check(PyObject* p) {
  if (p == nullptr) throw_error();
  return Object::steal(p);
}

inline Object borrow(Handle h) {
  Py_XINCREF(h.ptr());
  return Object::steal(h.ptr());
}

inline void check_status(int status) {
  if (status < 0) throw_error();
}

// ---------------------------------------------------------------------------
// Converting C++ values into Python objects.
inline Object to_object(Handle h) { return borrow(h); }
// Without this overload a bare PyObject* would convert to bool, not to Handle.
inline Object to_object(PyObject* p) { return borrow(p); }
inline Object to_object(const Object& o) { return borrow(o); }
inline Object to_object(bool b) { return borrow(b ? Py_True : Py_False); }
inline Object to_object(int v) { return check(PyLong_FromLong(v)); }
inline Object to_object(long v) { return check(PyLong_FromLong(v)); }
inline Object to_object(long long v) { return check(PyLong_FromLongLong(v)); }
inline Object to_object(double v) { return check(PyFloat_FromDouble(v)); }
inline Object to_object(const char* s) { return check(PyUnicode_FromString(s)); }
inline Object to_object(Name n) { return borrow(*n); }

// A keyword argument of a call: fn(x, kw("dtype"_n, float64)).
struct Kw {
  Name name;
  Object value;
};
template <class T>
Kw kw(Name name, T&& value) {
  return Kw{name, to_object(std::forward<T>(value))};
}

// One argument of a call or one item of a container made with make_tuple /
// make_list: a borrowed Handle, an owned Object (a temporary result moves in),
// a C++ number, bool or string, an interned name, or a keyword from kw().
class Arg {
 public:
  Arg(Handle h) : p_(h.ptr()) {}  // NOLINT: implicit by design, as are the rest
  Arg(PyObject* p) : p_(p) {}
  Arg(Object&& o) : owned_(std::move(o)), p_(owned_.ptr()) {}
  Arg(Kw&& k);
  Arg(bool b) : p_(b ? Py_True : Py_False) {}
  Arg(int v) : owned_(to_object(v)), p_(owned_.ptr()) {}
  Arg(long v) : owned_(to_object(v)), p_(owned_.ptr()) {}
  Arg(long long v) : owned_(to_object(v)), p_(owned_.ptr()) {}
  Arg(double v) : owned_(to_object(v)), p_(owned_.ptr()) {}
  Arg(const char* s) : owned_(to_object(s)), p_(owned_.ptr()) {}
  Arg(Name n) : p_(*n) {}

  PyObject* ptr() const { return p_; }
  bool is_keyword() const { return keyword_ != nullptr; }
  PyObject* keyword() const { return keyword_ ? *Name{keyword_} : nullptr; }
  // Identifies the keyword's name without interning it (for caches).
  NameSlot* keyword_key() const { return keyword_; }

 private:
  Object owned_;
  PyObject* p_;
  NameSlot* keyword_ = nullptr;
};

// A positional argument of Handle::method: an object that already exists, or
// a constant.
class Value {
 public:
  Value(const Handle& h) : p_(h.ptr()) {}  // NOLINT: implicit by design, as are the rest
  // A temporary (the result of an expression still to run) is refused.
  template <class H, class = std::enable_if_t<std::is_base_of_v<Handle, H> && !std::is_lvalue_reference_v<H>>>
  Value(H&&) {
    static_assert(sizeof(H) == 0, "Handle::method takes values made beforehand: name the argument's result first");
  }
  Value(bool b) : p_(b ? Py_True : Py_False) {}
  Value(int v) : owned_(to_object(v)), p_(owned_.ptr()) {}
  Value(long v) : owned_(to_object(v)), p_(owned_.ptr()) {}
  Value(long long v) : owned_(to_object(v)), p_(owned_.ptr()) {}
  Value(double v) : owned_(to_object(v)), p_(owned_.ptr()) {}
  Value(const char* s) : owned_(to_object(s)), p_(owned_.ptr()) {}
  Value(Name n) : p_(*n) {}

  PyObject* ptr() const { return p_; }

 private:
  Object owned_;
  PyObject* p_;
};

inline Arg::Arg(Kw&& k) : owned_(std::move(k.value)), p_(owned_.ptr()), keyword_(k.name.slot) {}

// ---------------------------------------------------------------------------
// The interpreter's arithmetic on objects, each one operator of the host:
// on tensors every one of these is a single elementwise torch operation.
Object operator+(Handle a, Handle b);
Object operator-(Handle a, Handle b);
Object operator*(Handle a, Handle b);
Object operator/(Handle a, Handle b);
Object operator-(Handle a);
// a < b etc. as the interpreter compares (op is Py_LT, Py_GT, ...).
Object compare(Handle a, Handle b, int op);

// f(*positional, **keywords) for a run-time number of positional values
// already made (kernel starts); the keywords as in the braced form.
Object call_vector(Handle f, std::span<const Object> positional, std::initializer_list<Arg> keywords);

// Containers: make_tuple({a, b}), make_list({a, b}), items made left to right.
Object make_tuple(std::initializer_list<Arg> items);
Object make_list(std::initializer_list<Arg> items);
void list_append(Handle list, Handle item);
// `a, b = pair` as the interpreter unpacks it: any iterable of exactly two
// items, with the interpreter's messages otherwise.
std::pair<Object, Object> unpack_pair(Handle pair);

// Reading Python numbers back.
Py_ssize_t as_ssize(Handle h);  // an index-like object (torch's numel, len, ...)
double as_double(Handle h);     // PyFloat_AsDouble

// The name of an object's type, as used in error messages.
inline const char* type_name(Handle h) { return Py_TYPE(h.ptr())->tp_name; }

}  // namespace zek
