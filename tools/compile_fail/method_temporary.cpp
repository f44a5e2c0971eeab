// obj.method(name, {values}) looks the method up after its arguments exist, so
// an argument may not be an expression that still has to run: naming the
// result first keeps Python's order (the method, then its arguments).
// expect: Handle::method takes values made beforehand
#include "bind/function.hpp"

namespace zek {

Object body(const Call&, Handle x, Handle y) { return x.method("view"_n, {y.attr("shape"_n)}); }

extern const Signature sig = define<body>("f", nullptr, arg<"x">(), arg<"y">());

}  // namespace zek
