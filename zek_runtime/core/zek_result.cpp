// ZEKResult: a result kept as its limbs [hi, err1, err2, ...], whose exact sum
// is the value.
//
// The class is an ordinary interpreter class whose fields are plain instance
// attributes; every method reads them afresh, so a caller who reassigns
// `limbs` or `device` is seen by the next call.  All tensor work is done with
// the interpreter's operators on the limbs themselves, one torch operation per
// step, so broadcasting, dtype promotion and devices are torch's own.
#include "core/core.hpp"

namespace zek {
namespace {

// __init__(self, limbs: List[torch.Tensor], device: str = 'cuda')
//
// The function layer has already tested that `limbs` is exactly a list and
// `device` exactly a str.  The fields are set in this order, so a first limb
// without `shape` fails after limbs, device and n_limbs are in place.
Object init(const Call& c, Handle self, List limbs, Str device) {
  self.set_attr("limbs"_n, limbs);  // the caller's own list, not a copy
  self.set_attr("device"_n, device);
  Py_ssize_t n = limbs.size();
  self.set_attr("n_limbs"_n, to_object(static_cast<long long>(n)));
  Object shape = n > 0 ? limbs.item(0).attr("shape"_n) : check(PyTuple_New(0));
  self.set_attr("shape"_n, shape);
  self.set_attr("dtype"_n, c.global("torch"_n).attr("float64"_n));
  return borrow(Py_None);
}

// self.limbs[i], read from the current list on every use.
Object limb_at(Handle self, Py_ssize_t i) { return self.attr("limbs"_n).item(i); }

// collapse(self): fold the limbs, in stored order, with a TwoSum cascade.
//
//   result = limbs[0]; carry = 0
//   for each further limb:
//       s = result + limb                      (the rounded partial sum)
//       v = s - result
//       e = (result - (s - v)) + (limb - v)    (its exact rounding error)
//       result = s; carry = carry + e
//   return result + carry
//
// `result` is the plain left-to-right sum of the limbs; the errors it drops
// are set aside in `carry` and added back once.  Where that plain sum is not
// finite the cascade's errors are meaningless (inf - inf is NaN: limbs
// [inf, 0] would give NaN), so there the plain sum itself is returned; so it
// is where nothing was dropped (carry == 0), which keeps the sign that
// float64 addition of the limbs gives a zero: the carry starts at +0.0 and
// TwoSum's zero errors are +0.0, and -0.0 + +0.0 would be +0.0.
Object collapse(const Call& c, Handle self) {
  Object n_limbs = self.attr("n_limbs"_n);
  if (compare(n_limbs, to_object(0), Py_EQ).truthy()) {
    Object torch = c.global("torch"_n);
    return torch.attr("tensor"_n)({0.0, kw("dtype"_n, torch.attr("float64"_n))});
  }

  // n_limbs says there are limbs; a list emptied since construction has no
  // first limb to start from, which deserves a better word than the list's
  // own "index out of range".
  Object limbs = self.attr("limbs"_n);
  if (PyList_Check(limbs.ptr()) && PyList_GET_SIZE(limbs.ptr()) == 0)
    raise(PyExc_IndexError, "cannot collapse a ZEKResult whose limb list was emptied after construction (n_limbs=%S)",
          n_limbs.ptr());

  if (compare(n_limbs, to_object(1), Py_EQ).truthy()) return limb_at(self, 0).method("double"_n);

  Object result = limb_at(self, 0).method("double"_n);
  Object carry = c.global("torch"_n).attr("zeros_like"_n)({result});
  Py_ssize_t n = as_ssize(self.attr("n_limbs"_n));
  for (Py_ssize_t i = 1; i < n; ++i) {
    Object limb = limb_at(self, i).method("double"_n);
    auto [s, e] = two_sum_step(result, limb);
    result = s;
    carry = carry + e;
  }
  Object total = result + carry;
  Object torch = c.global("torch"_n);
  Object finite = torch.attr("isfinite"_n)({result});
  Object carried = compare(carry, to_object(0), Py_NE);
  Object use_total = torch.attr("logical_and"_n)({finite, carried});
  return torch.attr("where"_n)({use_total, total, result});
}

// item(self): element 0 of the collapsed tensor, in row-major order.
Object item(const Call&, Handle self) {
  Object collapsed = self.method("collapse"_n);
  if (compare(collapsed.method("numel"_n), to_object(1), Py_EQ).truthy()) return collapsed.method("item"_n);
  return subscript(collapsed.method("flatten"_n), to_object(0)).method("item"_n);
}

Object to_float(const Call&, Handle self) { return self.method("item"_n); }

// The shape operations: apply one tensor method to every limb of the current
// list and wrap the new limbs in a ZEKResult (the module's class, looked up
// now) with the same device text.
template <class Apply>
Object map_limbs(const Call& c, Handle self, Apply&& apply) {
  Object new_limbs = check(PyList_New(0));
  for_each_item(self.attr("limbs"_n), [&](Handle limb) { list_append(new_limbs, apply(limb)); });
  Object zek_result = c.global("ZEKResult"_n);
  return zek_result({new_limbs, self.attr("device"_n)});
}

Object squeeze(const Call& c, Handle self, Optional<Int> dim) {
  Handle d = dim.handle();
  return map_limbs(c, self,
                   [&](Handle l) { return dim.has_value() ? l.method("squeeze"_n, {d}) : l.method("squeeze"_n); });
}

Object unsqueeze(const Call& c, Handle self, Int dim) {
  return map_limbs(c, self, [&](Handle l) { return l.method("unsqueeze"_n, {dim}); });
}

// l.method(*shape), the positional arguments passed on as they came.
Object call_with_varargs(Handle method, Handle args) { return check(PyObject_Call(method.ptr(), args.ptr(), nullptr)); }

Object view(const Call& c, Handle self, Tuple shape) {
  return map_limbs(c, self, [&](Handle l) { return call_with_varargs(l.attr("view"_n), shape); });
}

Object reshape(const Call& c, Handle self, Tuple shape) {
  return map_limbs(c, self, [&](Handle l) { return call_with_varargs(l.attr("reshape"_n), shape); });
}

// The class name is fixed text, also for subclasses.
Object repr(const Call&, Handle self) {
  Object n_limbs = self.attr("n_limbs"_n);
  Object shape = self.attr("shape"_n);
  return check(PyUnicode_FromFormat("ZEKResult(n_limbs=%S, shape=%S)", n_limbs.ptr(), shape.ptr()));
}

const Signature init_sig = define<init>("ZEKResult.__init__", nullptr, arg<"self">(),
                                        arg<"limbs", "List[torch.Tensor]">(), arg<"device", "str">("cuda"));

const Signature collapse_sig = define<collapse>("ZEKResult.collapse",
                                                "Collapse limbs to single FP64 tensor using TwoSum cascade.\n"
                                                "\n"
                                                "Note: This loses information! Use to_decimal() for exact result.",
                                                arg<"self">(), returns("torch.Tensor"));

const Signature item_sig =
    define<item>("ZEKResult.item", "Return collapsed scalar value as Python float.", arg<"self">(), returns("float"));

const Signature float_sig =
    define<to_float>("ZEKResult.__float__", "Allow float() conversion.", arg<"self">(), returns("float"));

const Signature squeeze_sig = define<squeeze>("ZEKResult.squeeze", "Squeeze dimensions from all limbs.", arg<"self">(),
                                              arg<"dim", "Optional[int]">(none), returns("'ZEKResult'"));

const Signature unsqueeze_sig = define<unsqueeze>("ZEKResult.unsqueeze", "Unsqueeze dimension in all limbs.",
                                                  arg<"self">(), arg<"dim", "int">(), returns("'ZEKResult'"));

const Signature view_sig = define<view>("ZEKResult.view", "View all limbs with new shape.", arg<"self">(),
                                        varargs<"shape">(), returns("'ZEKResult'"));

const Signature reshape_sig = define<reshape>("ZEKResult.reshape", "Reshape all limbs.", arg<"self">(),
                                              varargs<"shape">(), returns("'ZEKResult'"));

const Signature repr_sig = define<repr>("ZEKResult.__repr__", nullptr, arg<"self">());

// The members in class-body order.
const Member kMembers[] = {
    {&init_sig},
    {&collapse_sig},
    {&zek_result_to_decimal_sig},
    {&zek_result_fp64_to_decimal_sig, Member::Kind::StaticMethod},
    {&item_sig},
    {&float_sig},
    {&squeeze_sig},
    {&unsqueeze_sig},
    {&view_sig},
    {&reshape_sig},
    {&repr_sig},
};

constexpr const char* kDoc = "ZEK (Tarrow Lossless Arithmetic) Result Container.\n"
                             "\n"
                             "Holds a result as its limbs [hi, err1, err2, ...]:\n"
                             "  hi   - the primary float64 result\n"
                             "  err1 - the first error term of the arithmetic that produced it\n"
                             "  err2 - the error of that error, and so on\n"
                             "\n"
                             "The true result is the sum of all limbs.";

}  // namespace

Object make_zek_result_class(Handle module) { return make_class(module, "ZEKResult", kDoc, kMembers); }

}  // namespace zek
