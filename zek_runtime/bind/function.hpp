// The one function type of the module, and the one way to declare a function.
//
// A declaration, complete (copy this):
//
//   // zek_sum(x: torch.Tensor, dim: Optional[int] = None, keepdim: bool = False) -> torch.Tensor
//   Object zek_sum(const Call& c, Handle x, Optional<Int> dim, bool keepdim) {
//     Object torch = c.global("torch"_n);                    // globals by name, at call time
//     Object x64 = x.method("double"_n);
//     if (!dim.has_value()) return torch.attr("sum"_n)({x64});
//     return torch.attr("sum"_n)({x64, *dim, kw("keepdim"_n, keepdim)});  // left to right
//   }
//
//   extern const Signature zek_sum_sig = define<zek_sum>(
//       "zek_sum", "Help text.",
//       arg<"x", "torch.Tensor">(), arg<"dim", "Optional[int]">(none), arg<"keepdim", "bool">(false),
//       returns("torch.Tensor"));
//
// A method names its class: define<init>("ZEKResult.__init__", doc, arg<"self">(), ...).
// `*name` is varargs<"name">() (the body gets a Tuple); the parameters after it
// are keyword-only, as in Python:
//
//   Object zek_einsum(const Call& c, Str equation, Tuple operands, bool return_zek);
//   extern const Signature zek_einsum_sig = define<zek_einsum>(
//       "zek_einsum", kDoc, arg<"equation", "str">(), varargs<"operands">(), arg<"return_zek", "bool">(false));
//
// The body gets one C++ parameter per declared parameter, in order, typed by
// the annotation text; define<> refuses to compile when the count or a type
// does not match, or when it does not know an annotation text:
//
//   annotation                               C++ type       entry conversion (all before the body runs)
//   (none), "torch.Tensor",                  Handle         none: the object as passed
//     "Optional[torch.Tensor]",
//     "Union[torch.Tensor, ZEKResult]",
//     or any text declared stored:
//     arg<"x", "Sequence[T]", stored>()
//   "bool"                                   bool           the truth value
//   "float"                                  double         an exact float is kept; others float(v)
//   "int"                                    Int            an exact int is kept; another number int(v);
//   "Optional[int]"                          Optional<Int>    anything else "Argument '...' has incorrect type"
//   "str" / "Optional[str]"                  Str / Optional<Str>      exactly that type (no subclass),
//   "list", "List[...]"                      List                     or None for Optional, else
//   "tuple", "Tuple", "Tuple[...]"           Tuple                    "Argument '...' has incorrect type"
//   "Optional[Tuple]", "Optional[Tuple[...]]" Optional<Tuple>
//   varargs<"name">()                        Tuple          the surplus positional arguments
// Numbers (int, float, bool) are converted first, in parameter order; the
// exact-type tests follow, also in parameter order.
//
// Defaults are constants: none, true/false, an int, a double, a string.
// Return annotations are texts; "str" is enforced (an exact str or None).
//
// The signature also drives binding (positional and keyword, with the
// interpreter's wording for argument errors) and the attributes that make the
// object look like a Python function: __name__, __qualname__, __module__,
// __doc__, __defaults__, __kwdefaults__, __annotations__ (the annotation
// texts), __signature__ (read by inspect.signature) and __get__ (so it binds as
// a method; the interpreter's staticmethod and property wrap it like any
// function).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bind/object.hpp"

namespace zek {

// ---------------------------------------------------------------------------
// What a body receives for an annotated parameter.  Each is a borrowed handle
// whose type the entry conversion has established.

// An exact Python int.
class Int : public Handle {
 public:
  explicit Int(Handle h) : Handle(h) {}
  Handle handle() const { return *this; }
  // The value as a C++ integer; OverflowError when it does not fit.
  Py_ssize_t as_ssize() const;
  long long as_long_long() const;
};

// An exact Python str.
class Str : public Handle {
 public:
  explicit Str(Handle h) : Handle(h) {}
  Handle handle() const { return *this; }
};

// An exact Python list.
class List : public Handle {
 public:
  explicit List(Handle h) : Handle(h) {}
  Handle handle() const { return *this; }
  Py_ssize_t size() const { return PyList_GET_SIZE(p_); }
};

// An exact Python tuple.
class Tuple : public Handle {
 public:
  explicit Tuple(Handle h) : Handle(h) {}
  Handle handle() const { return *this; }
  Py_ssize_t size() const { return PyTuple_GET_SIZE(p_); }
};

// T, or None.
template <class T>
class Optional {
 public:
  explicit Optional(Handle h) : h_(h) {}
  bool has_value() const { return !h_.is_none(); }
  T value() const { return T(h_); }
  T operator*() const { return T(h_); }
  Handle handle() const { return h_; }  // None when absent

 private:
  Handle h_;
};

// ---------------------------------------------------------------------------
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
  constexpr Default(long long v) : kind(Kind::Int), int_value(v) {}
  constexpr Default(double v) : kind(Kind::Float), float_value(v) {}
  constexpr Default(const char* v) : kind(Kind::Str), str_value(v) {}

  constexpr bool required() const { return kind == Kind::Required; }
};

// The default None: arg<"dim", "Optional[int]">(none).
inline constexpr Default none{nullptr};

enum class ParamKind : unsigned char { Normal, VarPositional, KeywordOnly };

// How a parameter is converted on entry; chosen from the annotation text.
enum class Conv : unsigned char { Stored, Int, OptInt, Float, Bool, Str, OptStr, List, Tuple, OptTuple, Unknown };

// The annotation texts whose values are passed on as they are.
constexpr bool is_stored_text(std::string_view a) {
  return a.empty() || a == "torch.Tensor" || a == "Optional[torch.Tensor]" || a == "Union[torch.Tensor, ZEKResult]";
}

constexpr Conv conversion_for(std::string_view a) {
  if (is_stored_text(a)) return Conv::Stored;
  if (a == "int") return Conv::Int;
  if (a == "Optional[int]") return Conv::OptInt;
  if (a == "float") return Conv::Float;
  if (a == "bool") return Conv::Bool;
  if (a == "str") return Conv::Str;
  if (a == "Optional[str]") return Conv::OptStr;
  if (a == "list" || a.starts_with("List[")) return Conv::List;
  if (a == "tuple" || a == "Tuple" || a.starts_with("Tuple[")) return Conv::Tuple;
  if (a == "Optional[Tuple]" || a.starts_with("Optional[Tuple[")) return Conv::OptTuple;
  return Conv::Unknown;
}

struct Param {
  const char* name;
  const char* annotation = nullptr;  // the text written in the signature, or none
  Default default_value = {};
  ParamKind kind = ParamKind::Normal;
  Conv conv = Conv::Stored;
};

class Call;
using Body = Object (*)(Call&);

// Enough for the widest signature of the module with room to spare; define<>
// refuses a longer one at compile time.
inline constexpr std::size_t kMaxParams = 32;

struct Signature {
  const char* name;
  const char* qualname = nullptr;  // defaults to name; "ZEKResult.collapse" for methods
  const char* doc = nullptr;
  const char* returns = nullptr;  // return annotation text; "str" is enforced
  Body body = nullptr;            // define<>'s entry point: binds the slots to the body's types
  Param param_table[kMaxParams] = {};
  std::size_t n_params = 0;

  std::span<const Param> params() const { return {param_table, n_params}; }
};

// What a body receives besides its parameters: the module whose namespace
// the function reads.
class Call {
 public:
  // A module-level name as the module's namespace holds it at this moment,
  // then the builtins, as a Python function's global lookup does; NameError
  // when neither has it.
  Object global(Name name) const;
  Handle module() const { return module_; }

 private:
  friend struct CallBinder;
  template <auto, class...>
  friend struct Invoke;
  Object args_[kMaxParams];  // the named parameters, in declared order without *name
  Object varargs_;
  Handle module_;
};

// ---------------------------------------------------------------------------
// The declaration form (see the top of this file).

// Marks an annotation text as recorded only: arg<"x", "Sequence[T]", stored>().
inline constexpr bool stored = true;

template <FixedString N, FixedString A, bool Stored>
struct ArgDecl {
  Default default_value;
  static constexpr Conv conv = Stored ? Conv::Stored : conversion_for(std::string_view(A.text));
  static constexpr ParamKind kind = ParamKind::Normal;
  static_assert(conv != Conv::Unknown,
                "annotation text unknown to the function layer: use one of the texts listed in bind/function.hpp, "
                "or declare it recorded-only with arg<name, text, stored>()");
  constexpr Param param() const { return {N.text, A.text[0] ? A.text : nullptr, default_value, kind, conv}; }
};

template <FixedString N>
struct VarArgsDecl {
  static constexpr ParamKind kind = ParamKind::VarPositional;
  constexpr Param param() const { return {N.text, nullptr, {}, kind, Conv::Stored}; }
};

struct ReturnsDecl {
  const char* text;
};

// A parameter `name: annotation = default`; no annotation when A is "".
template <FixedString N, FixedString A = "", bool Stored = false>
constexpr ArgDecl<N, A, Stored> arg(Default default_value = {}) {
  return {default_value};
}

// `*name`: collects the surplus positional arguments into a Tuple.
template <FixedString N>
constexpr VarArgsDecl<N> varargs() {
  return {};
}

// The return annotation text.
constexpr ReturnsDecl returns(const char* text) { return {text}; }

namespace detail {

template <class D>
constexpr bool is_returns = std::is_same_v<D, ReturnsDecl>;
template <class D>
constexpr bool is_varargs = false;
template <FixedString N>
constexpr bool is_varargs<VarArgsDecl<N>> = true;

// The C++ type a body takes for a conversion.
template <Conv C>
struct ParamType {
  using type = Handle;
};
template <>
struct ParamType<Conv::Int> {
  using type = Int;
};
template <>
struct ParamType<Conv::OptInt> {
  using type = Optional<Int>;
};
template <>
struct ParamType<Conv::Float> {
  using type = double;
};
template <>
struct ParamType<Conv::Bool> {
  using type = bool;
};
template <>
struct ParamType<Conv::Str> {
  using type = Str;
};
template <>
struct ParamType<Conv::OptStr> {
  using type = Optional<Str>;
};
template <>
struct ParamType<Conv::List> {
  using type = List;
};
template <>
struct ParamType<Conv::Tuple> {
  using type = Tuple;
};
template <>
struct ParamType<Conv::OptTuple> {
  using type = Optional<Tuple>;
};

template <class D>
struct DeclType {
  using type = typename ParamType<D::conv>::type;
};
template <FixedString N>
struct DeclType<VarArgsDecl<N>> {
  using type = Tuple;
};

// The body's parameter types after `const Call&`.
template <class F>
struct BodyParams;
template <class... Ts>
struct BodyParams<Object (*)(const Call&, Ts...)> {
  using types = std::tuple<Ts...>;
};

// Instantiated once per parameter, so that a mismatch names the parameter,
// its annotation and the body's type in the compiler's note.
template <class Decl, class Declared, class Taken>
constexpr bool check_param_type() {
  static_assert(std::is_same_v<Declared, Taken>,
                "the body's C++ parameter type does not match the annotation of this parameter "
                "(see the table in bind/function.hpp)");
  return true;
}

template <class Decls, class Types, std::size_t... I>
constexpr bool check_params(std::index_sequence<I...>) {
  return (check_param_type<std::tuple_element_t<I, Decls>, typename DeclType<std::tuple_element_t<I, Decls>>::type,
                           std::tuple_element_t<I, Types>>() &&
          ...);
}

constexpr const char* last_component(const char* qualname) {
  const char* name = qualname;
  for (const char* p = qualname; *p; ++p)
    if (*p == '.') name = p + 1;
  return name;
}

template <class T>
T from_slot(Handle h) {
  if constexpr (std::is_same_v<T, bool>)
    return h.is(Py_True);
  else if constexpr (std::is_same_v<T, double>)
    return PyFloat_AS_DOUBLE(h.ptr());
  else
    return T(h);
}

}  // namespace detail

// The entry point define<> makes for a body: reads each bound slot as the
// body's parameter type.
template <auto BodyFn, class... Decls>
struct Invoke {
  template <std::size_t I>
  static constexpr std::size_t slot_of() {
    constexpr bool varargs_before[] = {detail::is_varargs<Decls>..., false};
    std::size_t before = 0;
    for (std::size_t i = 0; i < I; ++i) before += varargs_before[i];
    return I - before;
  }
  template <std::size_t I, class T>
  static T get(Call& c) {
    using D = std::tuple_element_t<I, std::tuple<Decls...>>;
    if constexpr (detail::is_varargs<D>)
      return Tuple(c.varargs_);
    else
      return detail::from_slot<T>(c.args_[slot_of<I>()]);
  }
  template <class... Ts, std::size_t... I>
  static Object call(Call& c, std::tuple<Ts...>*, std::index_sequence<I...>) {
    return BodyFn(c, get<I, Ts>(c)...);
  }
  static Object run(Call& c) {
    using Types = typename detail::BodyParams<decltype(BodyFn)>::types;
    return call(c, static_cast<Types*>(nullptr), std::make_index_sequence<std::tuple_size_v<Types>>());
  }
};

// Declares a function: define<body>(qualified name, help text or nullptr,
// arg<...>()..., [returns(text)]).  The name is the last dotted component of
// the qualified name ("ZEKResult.__init__" is __init__ of ZEKResult).
template <auto BodyFn, class... Items>
constexpr Signature define(const char* qualname, const char* doc, Items... items) {
  using Types = typename detail::BodyParams<decltype(BodyFn)>::types;
  constexpr std::size_t n_items = sizeof...(Items);
  constexpr bool has_returns = n_items > 0 &&
                               detail::is_returns<std::tuple_element_t<n_items - 1, std::tuple<Items..., int>>>;
  constexpr std::size_t n_params = n_items - (has_returns ? 1 : 0);
  static_assert(((detail::is_returns<Items> ? 1 : 0) + ... + 0) == (has_returns ? 1 : 0),
                "returns(...) goes once, after the parameters");
  static_assert(n_params <= kMaxParams, "more parameters than kMaxParams");
  static_assert(n_params == std::tuple_size_v<Types>,
                "the body takes a different number of parameters (after const Call&) than the declaration lists");
  static_assert(((detail::is_varargs<Items> ? 1 : 0) + ... + 0) <= 1, "at most one varargs<>() parameter");
  Signature sig{};
  sig.qualname = qualname;
  sig.name = detail::last_component(qualname);
  sig.doc = doc;
  bool after_varargs = false;
  auto add = [&](auto item) {
    if constexpr (detail::is_returns<decltype(item)>) {
      sig.returns = item.text;
    } else {
      Param p = item.param();
      if (p.kind == ParamKind::VarPositional)
        after_varargs = true;
      else if (after_varargs)
        p.kind = ParamKind::KeywordOnly;
      sig.param_table[sig.n_params++] = p;
    }
  };
  (add(items), ...);
  if constexpr (n_params == std::tuple_size_v<Types>) {
    using Decls = std::tuple<Items...>;
    static_assert(detail::check_params<Decls, Types>(std::make_index_sequence<n_params>()));
    sig.body = &Invoke<BodyFn, Items...>::run;
  }
  return sig;
}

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
