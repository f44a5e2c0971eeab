/*
 * Turns static Signature descriptions into Python callables and classes. make_function() lays a
 * signature out as numbered slots in a FunctionObject; a call then goes through
 * function_vectorcall(), which has CallBinder fill a Call from those slots, runs the signature's
 * body on it and turns C++ exceptions into Python errors. ready_function_type() has to succeed
 * before the first make_function(), which allocates from the static type it fills in. make_class()
 * builds on make_function() and hands the finished namespace to `type`.
 */
#include "bind/function.hpp"

#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include <structmember.h>

namespace zek {
namespace {

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Kept as a pointer, not a copy: the Signature has to outlive the function object.
  const Signature* sig;
  PyObject* module;       // whose namespace the body reads
  PyObject* name;         // __name__
  PyObject* qualname;     // __qualname__
  PyObject* module_name;  // __module__
  PyObject* doc;          // __doc__
  PyObject* defaults;     // __defaults__: tuple, or None
  PyObject* kwdefaults;   // __kwdefaults__: dict, or None
  PyObject* annotations;  // __annotations__: dict of annotation texts
  // Null until get_signature() succeeds once, then reused for the object's life.
  PyObject* signature;    // __signature__, built on first use
  // The named parameters ("slots"): those bindable by position or keyword,
  // then the keyword-only ones; a `*name` parameter has no slot.
  PyObject* param_names[kMaxParams];
  PyObject* slot_defaults[kMaxParams];  // nullptr: required
  // Points at the Param's own text, so it is not freed in dealloc and lives as long as the
  // signature.
  const char* slot_text[kMaxParams];    // the name again, for messages
  Conv conv[kMaxParams];
  // Slots [0, n_normal) take positions or keywords, [n_normal, n_named) keywords only. For (a, b,
  // c=1, *, d): n_normal = 3, n_named = 4, n_required = 2.
  Py_ssize_t n_normal;    // parameters bindable by position or keyword
  Py_ssize_t n_named;     // n_normal plus the keyword-only parameters
  Py_ssize_t n_required;  // leading parameters without a default
  bool has_varargs;
  // Set when the return annotation is exactly "str"; the body may then return an exact str or
  // None.
  bool check_str_return;
};

PyTypeObject FunctionType{};  // a static type, filled in by ready_function_type()

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// Builds the Python value of a parameter default.
Object default_object(const Default& d) {
  switch (d.kind) {
    case Default::Kind::None: return borrow(Py_None);
    // A Bool default is kept in int_value, where any non-zero value means true.
    case Default::Kind::Bool: return to_object(d.int_value != 0);
    case Default::Kind::Int: return to_object(d.int_value);
    case Default::Kind::Float: return to_object(d.float_value);
    case Default::Kind::Str: return to_object(d.str_value);
    case Default::Kind::Required: break;
  }
  raise(PyExc_SystemError, "a required parameter has no default");
}

// The interpreter's wording when positional arguments are missing or surplus.
[[noreturn]] void raise_argument_count(const FunctionObject* f, Py_ssize_t given) {
  // With 2 required of 4 normal parameters, 1 given reads "takes at least 2 positional arguments
  // (1 given)" and 5 given reads "at most 4". When both bounds are 1 and there is no `*name`, it
  // reads "exactly 1 positional argument", without the plural s.
  Py_ssize_t min = f->n_required, max = f->n_normal;
  bool exact = min == max && !f->has_varargs;
  Py_ssize_t expected = given < min ? min : max;
  const char* bound = exact ? "exactly" : (given < min ? "at least" : "at most");
  raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", f->sig->name, bound, expected,
        expected == 1 ? "" : "s", given);
}

[[noreturn]] void raise_type(const char* param, const char* expected, Handle got) {
  raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param, expected,
        type_name(got));
}

// First entry pass: takes the value over and returns it or its converted replacement. Kinds that
// are not numeric pass through untouched for test_exact_type().
Object convert_number(const FunctionObject* f, Py_ssize_t i, Object value) {
  const char* name = f->slot_text[i];
  switch (f->conv[i]) {
    case Conv::OptInt:
      if (value.is_none()) return value;
      [[fallthrough]];
    case Conv::Int:
      // The exact test lets a plain int through without a copy; a bool is a subclass, so True goes
      // on to PyNumber_Long and arrives as 1.
      if (PyLong_CheckExact(value.ptr())) return value;
      // PyNumber_Long would also parse text, turning "12" into 12; a str fails PyNumber_Check and
      // is refused here first.
      if (!PyNumber_Check(value.ptr())) raise_type(name, "int", value);
      return check(PyNumber_Long(value.ptr()));  // int(v): truncates, refuses NaN/inf/complex
    case Conv::Float:
      if (PyFloat_CheckExact(value.ptr())) return value;
      return to_object(as_double(value));
    // Accepts an object of any type by its truth value, so an empty list becomes False.
    case Conv::Bool: return to_object(value.truthy());
    default: return value;
  }
}

// Second entry pass: only tests, never converts. Subclasses are refused as well, so a named tuple
// does not pass for Conv::Tuple.
void test_exact_type(const FunctionObject* f, Py_ssize_t i, Handle value) {
  const char* name = f->slot_text[i];
  switch (f->conv[i]) {
    case Conv::OptStr:
      if (value.is_none()) return;
      [[fallthrough]];
    case Conv::Str:
      if (!PyUnicode_CheckExact(value.ptr())) raise_type(name, "str", value);
      return;
    case Conv::List:
      if (!PyList_CheckExact(value.ptr())) raise_type(name, "list", value);
      return;
    case Conv::OptTuple:
      if (value.is_none()) return;
      [[fallthrough]];
    case Conv::Tuple:
      if (!PyTuple_CheckExact(value.ptr())) raise_type(name, "tuple", value);
      return;
    default: return;
  }
}

// Slot names are interned, as are keyword names written in Python source, so the pointer test
// usually settles a match; the comparison covers names built at run time.
bool same_name(PyObject* a, PyObject* b) { return a == b || PyUnicode_Compare(a, b) == 0; }

}  // namespace

// Binds a vectorcall's arguments to the signature's parameters, fills the
// defaults and runs the entry conversions.
struct CallBinder {
  // Fills slots in the order positions, keywords, defaults, and each step relies on an empty slot
  // meaning "not given yet". Errors are thrown, and the caller's Call drops whatever was bound so
  // far.
  static void bind(FunctionObject* f, Call& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Set before the early return below, because a body without parameters may still look up
    // globals.
    call.module_ = f->module;
    Py_ssize_t n_kw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (f->n_named == 0 && !f->has_varargs) {
      if (n_kw > 0) raise(PyExc_TypeError, "%.200s() %s", f->sig->name, "takes no keyword arguments");
      if (nargs > 0) raise(PyExc_TypeError, "%.200s() %s (%zd given)", f->sig->name, "takes no arguments", nargs);
      return;
    }
    if (nargs > f->n_normal && !f->has_varargs) raise_argument_count(f, nargs);

    // With n_normal = 2, a `*name` parameter and 5 positional arguments, 2 go to slots and args[2]
    // to args[4] go to the tuple.
    Py_ssize_t n_bound = nargs < f->n_normal ? nargs : f->n_normal;
    for (Py_ssize_t i = 0; i < n_bound; ++i) call.args_[i] = borrow(args[i]);
    if (f->has_varargs) {
      Py_ssize_t extra = nargs - n_bound;
      // Made even when nothing is left over, so the body finds an empty tuple rather than null.
      call.varargs_ = check(PyTuple_New(extra));
      for (Py_ssize_t i = 0; i < extra; ++i)
        PyTuple_SET_ITEM(call.varargs_.ptr(), i, borrow(args[n_bound + i]).release());
    }

    // Vectorcall puts keyword values right after the positional ones: in f(1, 2, z=3) nargs is 2
    // and z's value is args[2].
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t i = 0;
      while (i < f->n_named && !same_name(key, f->param_names[i])) ++i;
      // A `*name` parameter has no slot, so its name used as a keyword ends up here too.
      if (i == f->n_named) raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f->sig->name, key);
      // The slot may have been filled by position or by an earlier keyword.
      if (call.args_[i].valid())
        raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", f->sig->name, key);
      call.args_[i] = borrow(args[nargs + k]);
    }

    for (Py_ssize_t i = 0; i < f->n_named; ++i) {
      if (call.args_[i].valid()) continue;
      if (f->slot_defaults[i] == nullptr) {
        // Counts the slots before the first gap, not the arguments passed: for required (a, b),
        // calling f(b=1) reports 0 given.
        if (i < f->n_normal) raise_argument_count(f, i);
        raise(PyExc_TypeError, "%s() needs keyword-only argument %U", f->sig->name, f->param_names[i]);
      }
      // The same default object is handed out on every call; it still goes through the conversions
      // below.
      call.args_[i] = borrow(f->slot_defaults[i]);
    }

    // Conversions can run Python code such as __int__ or __bool__. All of them finish before the
    // first type test, so a bad number in a later parameter is reported ahead of a wrong str in an
    // earlier one.
    for (Py_ssize_t i = 0; i < f->n_named; ++i) call.args_[i] = convert_number(f, i, std::move(call.args_[i]));
    for (Py_ssize_t i = 0; i < f->n_named; ++i) test_exact_type(f, i, call.args_[i]);
  }
};

Py_ssize_t Int::as_ssize() const {
  Py_ssize_t v = PyLong_AsSsize_t(p_);
  // -1 is also a valid result; only a pending error tells an overflow from a real -1.
  // as_long_long() works the same way.
  if (v == -1 && PyErr_Occurred()) throw_error();
  return v;
}

long long Int::as_long_long() const {
  long long v = PyLong_AsLongLong(p_);
  if (v == -1 && PyErr_Occurred()) throw_error();
  return v;
}

// Looks a name up as Python code in the module would: module namespace first, then builtins.
// Nothing is cached, so a name rebound in the module is seen on the next lookup.
Object Call::global(Name name) const {
  PyObject* key = *name;
  PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module_.ptr()), key);
  // Builtins are tried only for a plain miss; a lookup that failed with an error keeps that error,
  // which the NameError below must not replace.
  if (value == nullptr && !PyErr_Occurred()) value = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw_error();
  }
  // The dictionary lookup lends its reference, and later code may rebind the name, so the result
  // takes its own.
  return borrow(value);
}

namespace {

// The boundary between C++ and the interpreter: no exception may leave it, and a null result has
// to come with a Python error set.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionObject* f = as_function(self);
  // A failed enter must not be paired with a leave, hence the return ahead of the try block.
  if (Py_EnterRecursiveCall(" while calling a korvex function")) return nullptr;
  PyObject* out = nullptr;
  try {
    // Lives inside the try block, so the bound arguments are released before the recursion level
    // is left.
    Call call;
    CallBinder::bind(f, call, args, PyVectorcall_NARGS(nargsf), kwnames);
    Object result = f->sig->body(call);
    if (f->check_str_return && !PyUnicode_CheckExact(result.ptr()) && !result.is_none())
      raise(PyExc_TypeError, "Expected %s, got %.200s", "str", type_name(result));
    // Reached only after the return check; on each exception path `out` stays null. A PyError
    // needs no handling, since it stands for a Python error already set.
    out = result.release();
  } catch (const PyError&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // A Python error that is already pending says more than what(), so it is kept.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, e.what());
  }
  Py_LeaveRecursiveCall();
  return out;
}

// Reports the references that can form cycles, chiefly the module, whose namespace usually holds
// this function. Slot defaults are left out: default_object() makes only None, bools, numbers and
// strings, which refer to nothing else.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(f->module);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->signature);
  return 0;
}

// Must cover the same fields as function_traverse(). Py_CLEAR leaves null behind, so dealloc can
// run this again after the collector has.
int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->signature);
  return 0;
}

void function_dealloc(PyObject* self) {
  FunctionObject* f = as_function(self);
  // Comes first, so that a collection set off by the releases below cannot traverse a
  // half-dismantled object.
  PyObject_GC_UnTrack(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module_name);
  Py_CLEAR(f->doc);
  // Runs over the whole array; unused entries are null from make_function(). The loop variable is
  // a reference because Py_CLEAR writes null back.
  for (PyObject*& n : f->param_names) Py_CLEAR(n);
  for (PyObject*& d : f->slot_defaults) Py_CLEAR(d);
  PyObject_GC_Del(self);
}

// Binds like a Python function: looked up on an instance it becomes a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Without an instance, as in a lookup on the class, the function itself is returned, and None
  // counts as no instance.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// inspect.Signature of the parameters, with annotation texts and defaults.
PyObject* get_signature(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  if (f->signature != nullptr) return Py_NewRef(f->signature);
  try {
    Object inspect = check(PyImport_ImportModule("inspect"));
    Object parameter = inspect.attr("Parameter"_n);
    Object empty = parameter.attr("empty"_n);
    Object params = check(PyList_New(0));
    // Advances only for parameters that have a slot, in step with make_function(): in (a, *rest,
    // b=1), a is slot 0 and b is slot 1.
    Py_ssize_t slot = 0;
    for (const Param& p : f->sig->params()) {
      Name kind_name = p.kind == ParamKind::VarPositional ? "VAR_POSITIONAL"_n
                       : p.kind == ParamKind::KeywordOnly ? "KEYWORD_ONLY"_n
                                                          : "POSITIONAL_OR_KEYWORD"_n;
      Object kind = parameter.attr(kind_name);
      Object annotation = p.annotation ? to_object(p.annotation) : empty;
      Object default_value = empty;
      if (p.kind != ParamKind::VarPositional) {
        if (f->slot_defaults[slot] != nullptr) default_value = borrow(f->slot_defaults[slot]);
        ++slot;
      }
      list_append(params, parameter({p.name, kind, kw("default"_n, default_value), kw("annotation"_n, annotation)}));
    }
    Object returns = f->sig->returns ? to_object(f->sig->returns) : empty;
    Object sig = inspect.attr("Signature"_n)({params, kw("return_annotation"_n, returns)});
    // Stored only once complete, so a failure above leaves the field null and the next access
    // tries again.
    f->signature = sig.release();
    return Py_NewRef(f->signature);
  } catch (const PyError&) {
    return nullptr;
  }
}

// Pickled by reference, like a Python function: module and qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

// T_OBJECT reads a null field as None, which matters while make_function() is still filling the
// object and after function_clear().
PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module_name), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(FunctionObject, defaults), READONLY, nullptr},
    {"__kwdefaults__", T_OBJECT, offsetof(FunctionObject, kwdefaults), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(FunctionObject, annotations), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// inspect.signature() looks for this attribute. Computing it on access puts off the import of
// inspect until someone asks.
PyGetSetDef function_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Object text_or_none(const char* s) { return s ? to_object(s) : borrow(Py_None); }

}  // namespace

void ready_function_type() {
  // Makes repeated calls harmless: a type that is already ready is left alone.
  if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&FunctionType), 1);  // what PyVarObject_HEAD_INIT would set
  FunctionType.tp_name = "korvex.zek_runtime.zek_function";
  FunctionType.tp_basicsize = sizeof(FunctionObject);
  // METHOD_DESCRIPTOR lets the interpreter call obj.f(x) as f(obj, x) without creating a bound
  // method; it is valid only while function_descr_get() binds in just that way. Without BASETYPE,
  // Python code cannot subclass the type.
  FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                          Py_TPFLAGS_METHOD_DESCRIPTOR;
  FunctionType.tp_doc = "A function of korvex.zek_runtime.";
  FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  // Calls made with a tuple and a dict are repacked and reach function_vectorcall() too, so there
  // is one binding path.
  FunctionType.tp_call = PyVectorcall_Call;
  FunctionType.tp_dealloc = function_dealloc;
  FunctionType.tp_traverse = function_traverse;
  FunctionType.tp_clear = function_clear;
  FunctionType.tp_descr_get = function_descr_get;
  FunctionType.tp_repr = function_repr;
  FunctionType.tp_members = function_members;
  FunctionType.tp_getset = function_getset;
  FunctionType.tp_methods = function_methods;
  check_status(PyType_Ready(&FunctionType));
}

Object make_function(Handle module, const Signature& sig) {
  std::span<const Param> params = sig.params();
  // The slot arrays have a fixed size, so this check guards every index used below.
  if (params.size() > kMaxParams) raise(PyExc_SystemError, "%s: too many parameters", sig.name);
  // PyObject_GC_New does not zero the fields after the object header, so each pointer has to be
  // set by hand before traverse or dealloc may see it.
  Object self = check(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, &FunctionType)));
  FunctionObject* f = as_function(self.ptr());
  // Fill every field before anything can fail, so dealloc sees a whole object.
  f->vectorcall = function_vectorcall;
  f->sig = &sig;
  f->module = Py_NewRef(module.ptr());
  f->name = f->qualname = f->module_name = f->doc = f->defaults = f->kwdefaults = f->annotations = f->signature =
      nullptr;
  for (PyObject*& n : f->param_names) n = nullptr;
  for (PyObject*& d : f->slot_defaults) d = nullptr;
  f->n_normal = f->n_named = f->n_required = 0;
  f->has_varargs = false;
  f->check_str_return = sig.returns != nullptr && std::strcmp(sig.returns, "str") == 0;
  // Allocations below may start a collection that traverses this object. If one of the steps
  // throws, `self` drops the partly filled function.
  PyObject_GC_Track(self.ptr());

  f->name = to_object(sig.name).release();
  f->qualname = to_object(sig.qualname ? sig.qualname : sig.name).release();
  f->module_name = module.attr("__name__"_n).release();
  f->doc = text_or_none(sig.doc).release();

  Object defaults = check(PyList_New(0));
  Object kwdefaults = check(PyDict_New());
  Object annotations = check(PyDict_New());
  bool typed = sig.n_params > 0;  // declared with define<>, which chose each conversion
  for (const Param& p : params) {
    if (p.annotation) check_status(PyDict_SetItemString(annotations.ptr(), p.name, to_object(p.annotation).ptr()));
    if (p.kind == ParamKind::VarPositional) {
      f->has_varargs = true;
      continue;
    }
    // Whatever follows a `*name` parameter can be reached only by keyword, even if it is declared
    // as an ordinary one.
    bool keyword_only = p.kind == ParamKind::KeywordOnly || f->has_varargs;
    // n_named runs ahead of n_normal once a keyword-only slot exists; another positional one would
    // break the split of slots into two ranges.
    if (!keyword_only && f->n_named > f->n_normal)
      raise(PyExc_SystemError, "%s: positional parameter after a keyword-only one", sig.name);
    Py_ssize_t i = f->n_named++;
    f->param_names[i] = check(PyUnicode_InternFromString(p.name)).release();
    f->slot_text[i] = p.name;
    Conv conv = typed ? p.conv : conversion_for(p.annotation ? p.annotation : "");
    // Both entry passes leave Stored alone, so an annotation without a known conversion accepts
    // any object unchanged.
    f->conv[i] = conv == Conv::Unknown ? Conv::Stored : conv;
    if (!p.default_value.required()) f->slot_defaults[i] = default_object(p.default_value).release();
    if (keyword_only) {
      if (f->slot_defaults[i] != nullptr)
        check_status(PyDict_SetItem(kwdefaults.ptr(), f->param_names[i], f->slot_defaults[i]));
      continue;
    }
    f->n_normal = f->n_named;
    if (p.default_value.required()) {
      // A default already collected means a gap: __defaults__ belongs to the last positional
      // parameters, so required ones may not follow.
      if (PyList_GET_SIZE(defaults.ptr()) > 0)
        raise(PyExc_SystemError, "%s: required parameter after a default", sig.name);
      f->n_required = i + 1;
    } else {
      list_append(defaults, f->slot_defaults[i]);
    }
  }
  if (sig.returns) check_status(PyDict_SetItemString(annotations.ptr(), "return", to_object(sig.returns).ptr()));
  // Python functions show None rather than an empty tuple or dict when there are no defaults;
  // __kwdefaults__ below does the same.
  f->defaults = PyList_GET_SIZE(defaults.ptr()) > 0 ? check(PyList_AsTuple(defaults.ptr())).release()
                                                    : Py_NewRef(Py_None);
  f->kwdefaults = PyDict_GET_SIZE(kwdefaults.ptr()) > 0 ? kwdefaults.release() : Py_NewRef(Py_None);
  f->annotations = annotations.release();
  return self;
}

// Does what a class statement does: fills a namespace, then calls type(name, bases, namespace)
// with object as the only base.
Object make_class(Handle module, const char* name, const char* doc, std::span<const Member> members) {
  Object ns = check(PyDict_New());
  // Set explicitly, since type() would otherwise take the module name from whichever Python frame
  // is running.
  check_status(PyDict_SetItemString(ns.ptr(), "__module__", module.attr("__name__"_n).ptr()));
  check_status(PyDict_SetItemString(ns.ptr(), "__qualname__", to_object(name).ptr()));
  check_status(PyDict_SetItemString(ns.ptr(), "__doc__", text_or_none(doc).ptr()));
  for (const Member& m : members) {
    Object fn = make_function(module, *m.sig);
    // A plain method is stored as it is, because function_descr_get() binds it on lookup; a static
    // method needs the wrapper to prevent that, and a property calls the function as its getter.
    switch (m.kind) {
      case Member::Kind::StaticMethod: fn = check(PyStaticMethod_New(fn.ptr())); break;
      case Member::Kind::Property: fn = Handle(reinterpret_cast<PyObject*>(&PyProperty_Type))({fn}); break;
      case Member::Kind::Method: break;
    }
    check_status(PyDict_SetItemString(ns.ptr(), m.sig->name, fn.ptr()));
  }
  Handle type(reinterpret_cast<PyObject*>(&PyType_Type));
  Object bases = make_tuple({Handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))});
  return type({name, bases, ns});
}

}  // namespace zek
