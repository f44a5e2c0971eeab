// "float" gives a double; a body reading it as a Handle would see no object.
// expect: the body's C++ parameter type does not match the annotation
#include "bind/function.hpp"

namespace zek {

Object body(const Call&, Handle, Handle) { return Object(); }

extern const Signature sig = define<body>("f", nullptr, arg<"x">(), arg<"negative_slope", "float">(0.01));

}  // namespace zek
