// The control case: a declaration that matches its body compiles, so the
// refusals beside it fail for their own reason and not for a missing header.
// expect: compiles
#include "bind/function.hpp"

namespace zek {

Object body(const Call&, Handle, Optional<Int>, bool, double, Str, List, Tuple, Optional<Tuple>, Tuple, Int) {
  return Object();
}

extern const Signature accepted_sig = define<body>(
    "accepted", nullptr, arg<"x", "torch.Tensor">(), arg<"dim", "Optional[int]">(none), arg<"keepdim", "bool">(false),
    arg<"eps", "float">(1e-5), arg<"name", "str">("a"), arg<"items", "List[int]">(), arg<"shape", "Tuple[int, int]">(),
    arg<"index", "Optional[Tuple]">(none), varargs<"rest">(), arg<"p", "int">(2), returns("torch.Tensor"));

Object stored_body(const Call&, Handle) { return Object(); }
extern const Signature stored_sig = define<stored_body>("stored", nullptr, arg<"s", "Sequence[int]", stored>());

}  // namespace zek
