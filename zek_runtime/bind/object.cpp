/*
 * Wraps the C API's object protocol so that a failure becomes a thrown PyError and a new reference
 * becomes an owned Object. Calls with keywords or braced arguments gather borrowed pointers into a
 * temporary array, turn keyword names into a tuple that is usually cached, and go through the
 * vectorcall protocol. The name slots and the tuple cache are process-wide state without locks of
 * their own, so this code has to run with the GIL held. Argument objects must stay alive until the
 * call returns, because the array owns nothing.
 */
#include "bind/object.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <memory>

namespace zek {

// The exception is set before the throw, since whoever catches PyError expects to find it already
// pending. va_end comes first because throw_error does not return.
void raise(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  throw_error();
}

// Reached from Name::operator* while the slot is still empty. A failure leaves the slot null, so
// the next use tries again.
void Name::intern() const {
  slot->interned = PyUnicode_InternFromString(slot->text);
  if (slot->interned == nullptr) throw_error();
}

Object Handle::attr(Name name) const { return check(PyObject_GetAttr(p_, *name)); }

Object Handle::attr_if_present(Name name) const {
  PyObject* value = PyObject_GetAttr(p_, *name);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    // The exception must not stay pending, because the invalid Object returned here is an ordinary
    // result and later PyErr_Occurred tests would mistake it for a failure.
    PyErr_Clear();
  }
  return Object::steal(value);
}

bool Handle::has_attr(Name name) const { return attr_if_present(name).valid(); }

void Handle::set_attr(Name name, Handle value) const { check_status(PyObject_SetAttr(p_, *name, value.ptr())); }

bool Handle::truthy() const {
  int r = PyObject_IsTrue(p_);
  // The status is tested first because -1 means an error and would otherwise read as true.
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

Object Handle::operator()() const { return check(PyObject_CallNoArgs(p_)); }

Object Handle::method(Name name) const { return check(PyObject_CallMethodNoArgs(p_, *name)); }

namespace {

// The keyword-name tuples of calls, made once for each distinct sequence of
// names and kept for the life of the process, so that a call with keywords
// allocates no tuple.  Keyed by the names' interning functions (one per name
// literal), which identify a name without touching it.  Guarded by the GIL.
class KwnamesCache {
 public:
  using Key = NameSlot*;
  static constexpr std::size_t kMaxNames = 4;  // longer sequences are not cached
  static constexpr std::size_t kSlots = 64;    // distinct sequences the module uses, with room

  // A new reference to the tuple of names, in order.
  Object get(const Key* keys, std::size_t n) {
    if (n > kMaxNames) return make(keys, n);
    // Starting from the length and multiplying at each step makes the hash depend on the order of
    // names, as the tuple does.
    std::size_t h = n;
    for (std::size_t i = 0; i < n; ++i) h = h * 31 + (reinterpret_cast<std::uintptr_t>(keys[i]) >> 4);
    // Linear probing that wraps around: a start at slot 63 goes on to 0, then 1. Entries are never
    // removed, so the first empty slot proves the sequence is not cached.
    for (std::size_t probe = 0; probe < kSlots; ++probe) {
      Entry& e = slots_[(h + probe) % kSlots];
      if (e.tuple == nullptr) {
        // Made before the entry is touched, so a throw while interning a name leaves the slot
        // empty.
        Object t = make(keys, n);
        e.n = n;
        std::copy_n(keys, n, e.keys);
        // A non-null tuple marks the slot as used. The cache keeps this reference for itself,
        // apart from the one returned.
        e.tuple = Py_NewRef(t.ptr());
        return t;
      }
      if (e.n == n && std::equal(keys, keys + n, e.keys)) return borrow(e.tuple);
    }
    // With the table full, the call still works but gets a tuple of its own.
    return make(keys, n);
  }

 private:
  struct Entry {
    std::size_t n = 0;
    Key keys[kMaxNames] = {};
    PyObject* tuple = nullptr;
  };
  static Object make(const Key* keys, std::size_t n) {
    Object t = check(PyTuple_New(static_cast<Py_ssize_t>(n)));
    // PyTuple_SET_ITEM takes over a reference, hence the new one for each name. If interning
    // throws midway, t releases the partly filled tuple.
    for (std::size_t i = 0; i < n; ++i)
      PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(*Name{keys[i]}));
    return t;
  }
  Entry slots_[kSlots];
};

KwnamesCache kwnames_cache;

// PyObject_Vectorcall wants positional values followed by keyword values in
// one array, with the keyword names in a tuple.  argv[0] stays free for
// PY_VECTORCALL_ARGUMENTS_OFFSET, which lets a bound method prepend self
// without copying; the values start at argv[1].
Object vectorcall(PyObject* callable, PyObject** argv, std::size_t n_positional, std::span<const Arg> keywords) {
  // Stays invalid without keywords, so its null pointer tells the vectorcall that there are none.
  Object kwnames;
  if (!keywords.empty()) {
    KwnamesCache::Key keys[KwnamesCache::kMaxNames];
    std::unique_ptr<KwnamesCache::Key[]> many;
    KwnamesCache::Key* k = keys;
    if (keywords.size() > KwnamesCache::kMaxNames) {
      many.reset(new KwnamesCache::Key[keywords.size()]);
      k = many.get();
    }
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      k[i] = keywords[i].keyword_key();
      argv[1 + n_positional + i] = keywords[i].ptr();
    }
    kwnames = kwnames_cache.get(k, keywords.size());
  }
  // The count covers positional values only. For f({a, b, kw(...)}), a and b sit in argv[1] and
  // argv[2], the keyword's value in argv[3], and n_positional is 2.
  return check(PyObject_Vectorcall(callable, argv + 1, n_positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

// An argument array with room for `n` values after the free slot 0; on the
// stack for the usual few.
class ArgvBuffer {
 public:
  explicit ArgvBuffer(std::size_t n) {
    if (n > kInline) {
      heap_.reset(new PyObject*[n + 1]);
      argv_ = heap_.get();
    }
  }
  PyObject** get() { return argv_; }

 private:
  static constexpr std::size_t kInline = 12;
  PyObject* inline_[kInline + 1];
  std::unique_ptr<PyObject*[]> heap_;
  // Points into this object while the inline array is in use, so a buffer must stay where it was
  // built.
  PyObject** argv_ = inline_;
};

}  // namespace

Object Handle::operator()(std::initializer_list<Arg> args) const {
  ArgvBuffer buffer(args.size());
  PyObject** argv = buffer.get();
  std::size_t n_positional = 0;
  for (const Arg& a : args) {
    if (a.is_keyword()) break;
    argv[1 + n_positional++] = a.ptr();
  }
  // Everything from the first keyword on; the check below rejects a positional value among them,
  // which would otherwise reach the cache with a null key.
  std::span<const Arg> keywords(args.begin() + n_positional, args.size() - n_positional);
  for (const Arg& a : keywords)
    if (!a.is_keyword()) raise(PyExc_SystemError, "internal call with a positional argument after a keyword");
  return vectorcall(p_, argv, n_positional, keywords);
}

Object Handle::method(Name name, std::initializer_list<Value> args) const {
  // PyObject_VectorcallMethod wants the receiver in argv[0], the arguments after it.
  ArgvBuffer buffer(args.size());
  PyObject** argv = buffer.get();
  argv[0] = p_;
  // Starts at 1 because the receiver counts as an argument here: two values give n = 3.
  std::size_t n = 1;
  for (const Value& v : args) argv[n++] = v.ptr();
  return check(PyObject_VectorcallMethod(*name, argv, n, nullptr));
}

Object call_vector(Handle f, std::span<const Object> positional, std::initializer_list<Arg> keywords) {
  ArgvBuffer buffer(positional.size() + keywords.size());
  PyObject** argv = buffer.get();
  for (std::size_t i = 0; i < positional.size(); ++i) argv[1 + i] = positional[i].ptr();
  for (const Arg& a : keywords)
    if (!a.is_keyword()) raise(PyExc_SystemError, "internal call with a positional argument after a keyword");
  return vectorcall(f.ptr(), argv, positional.size(), std::span<const Arg>(keywords.begin(), keywords.size()));
}

Object make_tuple(std::initializer_list<Arg> items) {
  Object t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  // The tuple takes over the reference given to it, while the Arg still releases its own, so each
  // item needs a new one.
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

// The result is whatever object the comparison yields, not necessarily a bool; callers wanting a
// yes or no apply truthy().
Object compare(Handle a, Handle b, int op) { return check(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

std::pair<Object, Object> unpack_pair(Handle pair) {
  PyObject* iterator = PyObject_GetIter(pair.ptr());
  // The message is replaced only for a type that offers no iteration at all; a TypeError raised
  // inside an object's own __iter__ passes through unchanged.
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
    // PyIter_Next returns null both at the end and on an error, so the pending exception decides
    // which it was. On a plain end, i equals the number of items received.
    items[i] = Object::steal(PyIter_Next(it.ptr()));
    if (!items[i].valid()) {
      if (PyErr_Occurred()) throw_error();
      raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
    }
  }
  // A third item is requested to prove there are exactly two, so an iterator passed in is advanced
  // past its second item.
  Object surplus = Object::steal(PyIter_Next(it.ptr()));
  if (surplus.valid()) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (PyErr_Occurred()) throw_error();
  return {std::move(items[0]), std::move(items[1])};
}

void list_append(Handle list, Handle item) { check_status(PyList_Append(list.ptr(), item.ptr())); }

Py_ssize_t as_ssize(Handle h) {
  // Naming an exception type makes an out-of-range value raise instead of being clamped. Since -1
  // is also a valid result, only a pending exception marks a failure.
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
