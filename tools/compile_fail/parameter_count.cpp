// The body takes two parameters, the declaration lists three.
// expect: the body takes a different number of parameters
#include "bind/function.hpp"

namespace zek {

Object body(const Call&, Handle, Handle) { return Object(); }

extern const Signature sig =
    define<body>("f", nullptr, arg<"x">(), arg<"y">(), arg<"return_zek", "bool">(false));

}  // namespace zek
