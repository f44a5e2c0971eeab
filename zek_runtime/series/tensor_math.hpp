// Elementwise float64 arithmetic on whole tensors for the series functions.
//
// Every step is one torch operation (or one interpreter operator on tensors)
// with its own rounding, in the order written.  The error-free
// transformations are the module's _two_sum and _two_product, looked up by
// name at every use, so a rebound module global is followed.
#pragma once

#include <initializer_list>
#include <utility>

#include "bind/function.hpp"

namespace zek::series {

// A value carried as an unevaluated sum hi + lo: a double-double, or the two
// accumulators of a compensated series (its TwoSum result and the plain sum
// of the TwoSum errors).
struct Pair {
  Object hi;
  Object lo;
  Object value() const { return hi + lo; }  // one rounding
};

// Tensor-and-number arithmetic: the number becomes a Python float operand.
inline Object operator+(Handle a, double b) { return a + Handle(to_object(b)); }
inline Object operator-(Handle a, double b) { return a - Handle(to_object(b)); }
inline Object operator*(Handle a, double b) { return a * Handle(to_object(b)); }
inline Object operator/(Handle a, double b) { return a / Handle(to_object(b)); }
inline Object operator-(double a, Handle b) { return Handle(to_object(a)) - b; }
inline Object operator/(double a, Handle b) { return Handle(to_object(a)) / b; }

// Integer tensor bit operations (the interpreter's >>, <<, &).
Object shift_right(Handle a, Handle bits);
Object shift_left(Handle a, Handle bits);
Object bit_and(Handle a, Handle mask);
Object shift_right(Handle a, long bits);
Object bit_and(Handle a, long mask);

// Comparisons of a tensor with a number, elementwise.
Object less(Handle a, double b);
Object less_equal(Handle a, double b);
Object greater(Handle a, double b);
Object greater_equal(Handle a, double b);
Object equal(Handle a, double b);

// The torch operations of one call, with `like` (a float64 tensor) giving
// the shape and device of the constants it makes.
class Math {
 public:
  Math(const Call& c, Handle like) : c_(c), torch_(c.global("torch"_n)), like_(like) {}
  Math with_like(Handle like) const { return Math(c_, torch_, like); }

  Handle torch() const { return torch_; }
  // torch.<name>(args...), the arguments evaluated left to right.
  Object fn(Name name, std::initializer_list<Arg> args) const { return torch_.attr(name)(args); }

  Object where(Handle cond, Handle a, Handle b) const { return fn("where"_n, {cond, a, b}); }
  // torch.full_like(like, v): a float64 constant of like's shape and device.
  Object full(double v) const { return fn("full_like"_n, {like_, v}); }
  Object zeros() const { return fn("zeros_like"_n, {like_}); }
  Object abs(Handle a) const { return fn("abs"_n, {a}); }
  Object signbit(Handle a) const { return fn("signbit"_n, {a}); }
  // v where x has its sign bit clear, -v where it is set (-0.0 included):
  // how an odd function's value at |x| becomes its value at x, exactly.
  Object with_sign_of(Handle v, Handle x) const;

  // The module's _two_sum(a, b) as (s, e), a + b == s + e.
  Pair two_sum(Handle a, Handle b) const;
  // The module's _two_product(a, b) as (p, e), a * b == p + e while the
  // operands are far from overflow (about 1e300): callers reduce first.
  Pair two_product(Handle a, Handle b) const;

  // hi + lo of a constant carried as a double-double, minus v (with v's own
  // rounding error lo_v added plainly): the compensated difference.
  Object constant_minus(double hi, double lo, Handle v, Handle v_lo) const;
  Object constant_plus(double hi, double lo, Handle v, Handle v_lo) const;

 private:
  Math(const Call& c, Handle torch, Handle like) : c_(c), torch_(borrow(torch)), like_(like) {}
  const Call& c_;
  Object torch_;
  Handle like_;
};

// Entry steps of every series function: a ZEKResult operand is collapsed,
// then the CUDA test.
Object collapsed_on_device(const Call& c, Handle x);
// The entry steps and the float64 conversion.
Object float64_operand(const Call& c, Handle x);
// Exit step: the value, or ZEKResult([value], device=str(x.device)).
Object finish(const Call& c, bool return_zek, Handle value, Handle x);

// A one-operand series function f with f(-x) = -f(x) or f(-x) = f(x): the
// entry steps, value = magnitude(m, |x|), the sign bit of x for an odd f,
// and the exit step.  Working on |x| makes the symmetry hold bit for bit.
enum class Symmetry { kOdd, kEven };
template <class Magnitude>
Object symmetric_function(const Call& c, Handle operand, bool return_zek, Symmetry symmetry,
                          const Magnitude& magnitude) {
  Object x = float64_operand(c, operand);
  Math m(c, x);
  Object a = m.abs(x);
  Object value = magnitude(m, a);
  if (symmetry == Symmetry::kOdd) value = m.with_sign_of(value, x);
  return finish(c, return_zek, value, x);
}

}  // namespace zek::series
