// The one function type of the module.
//
// Every module function and every method of the module's classes is an
// instance of this type, driven by a static Signature:
//
//   constexpr Param kAddParams[] = {{"x"}, {"y"}, {"return_zek", "bool", false}};
//   Object add(Call& c);
//   extern const Signature zek_add_sig{
//       .name = "zek_add", .doc = "...", .params = kAddParams, .body = &add};
//
// The signature drives binding (positional and keyword, with the interpreter's
// wording for argument errors), the entry conversions chosen by the annotation
// text, the return check of "-> str", and the attributes that make the object
// look like a Python function: __name__, __qualname__, __module__, __doc__,
// __defaults__, __annotations__ (the annotation texts), __signature__ (read by
// inspect.signature) and __get__ (so it binds as a method; the interpreter's
// staticmethod and property wrap it like any function).
//
// Entry conversions, by annotation text:
//   "int", "Optional[int]"   an exact int is kept; another number becomes int(v);
//                            anything else raises "Argument '...' has incorrect type"
//   "float"                  an exact float is kept; others go through float conversion
//   "bool"                   the truth value
//   "str", "Optional[str]", "list", "List[...]", "tuple", "Tuple[...]",
//   "Optional[Tuple]"        exactly that type (no subclass), or None for Optional
// Numbers are converted first, in parameter order; the exact-type tests follow,
// also in parameter order.  Other annotations are recorded, not enforced.
#pragma once

#include <cstddef>
#include <span>

#include "bind/object.hpp"

namespace zek {

// A parameter default: a constant fixed when the function is made.
struct Default {
  enum class Kind { Required, None, Bool, Int, Float, Str };
  Kind kind = Kind::Required;
  long long int_value = 0;
  double float_value = 0.0;
  const char* str_value = nullptr;

  constexpr Default() = default;
  constexpr Default(std::nullptr_t) : kind(Kind::None) {}
  constexpr Default(bool v) : kind(Kind::Bool), int_value(v) {}
  constexpr Default(int v) : kind(Kind::Int), int_value(v) {}
  constexpr Default(double v) : kind(Kind::Float), float_value(v) {}
  constexpr Default(const char* v) : kind(Kind::Str), str_value(v) {}

  constexpr bool required() const { return kind == Kind::Required; }
};

enum class ParamKind { Normal, VarPositional };

struct Param {
  const char* name;
  const char* annotation = nullptr;  // the text written in the signature, or none
  Default default_value = {};
  ParamKind kind = ParamKind::Normal;
};

// `*name`: collects the surplus positional arguments into a tuple.
constexpr Param var_positional(const char* name) { return Param{name, nullptr, {}, ParamKind::VarPositional}; }

class Call;
using Body = Object (*)(Call&);

struct Signature {
  const char* name;
  const char* qualname = nullptr;  // defaults to name; "ZEKResult.collapse" for methods
  const char* doc = nullptr;
  std::span<const Param> params = {};
  const char* returns = nullptr;  // return annotation text; "str" is enforced
  Body body = nullptr;
};

inline constexpr std::size_t kMaxParams = 8;

// What a body receives: the bound, converted arguments and the module whose
// namespace the function reads.
class Call {
 public:
  // The argument bound to parameter i (after its entry conversion).
  Handle arg(std::size_t i) const { return args_[i]; }
  // Parameter i was annotated bool: its truth value.
  bool flag(std::size_t i) const { return args_[i].is(Py_True); }
  // Parameter i was annotated float: its value.
  double real(std::size_t i) const { return PyFloat_AS_DOUBLE(args_[i].ptr()); }
  // The tuple that a `*name` parameter collected.
  Handle varargs() const { return varargs_; }

  // A module-level name as the module's namespace holds it at this moment,
  // then the builtins, as a Python function's global lookup does; NameError
  // when neither has it.
  Object global(Name name) const;
  Handle module() const { return module_; }

 private:
  friend struct CallBinder;
  Object args_[kMaxParams];
  Object varargs_;
  Handle module_;
};

// Makes a function object reading the namespace of `module`.
Object make_function(Handle module, const Signature& sig);

// The members of a class made with make_class, in class-body order.
struct Member {
  enum class Kind { Method, StaticMethod, Property };
  const Signature* sig;
  Kind kind = Kind::Method;
};

// type(name, (object,), namespace): a plain class of the interpreter whose
// members are functions of this type.
Object make_class(Handle module, const char* name, const char* doc, std::span<const Member> members);

// Adds the function type to the module (at start-up, before any function).
void ready_function_type();

}  // namespace zek
