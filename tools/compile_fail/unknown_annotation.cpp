// A text the layer has no conversion for, not declared stored.
// expect: annotation text unknown to the function layer
#include "bind/function.hpp"

namespace zek {

Object body(const Call&, Handle) { return Object(); }

extern const Signature sig = define<body>("f", nullptr, arg<"x", "Sequence[int]">());

}  // namespace zek
