// Exact decimal values of float64 limbs: ZEKResult.to_decimal and the static
// ZEKResult._fp64_to_decimal.
//
// A finite float64 is sign * mantissa * 2**exp with an integer mantissa below
// 2**53, so its decimal expansion is finite (at most 767 significant digits).
// The conversion builds exactly that product in Decimal arithmetic, and
// to_decimal adds such values.  Both run their arithmetic in a context of
// their own, wide enough that nothing is ever rounded, so the result is the
// exact value on every thread whatever its context says (as Decimal(float)
// is); arithmetic the caller does with it later rounds in the caller's
// context as usual.  `Decimal` and `struct` are the module globals, read at
// call time.
#include <cstdint>

#include "core/core.hpp"

namespace zek {
namespace {

constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << 52) - 1;  // 4503599627370495
constexpr std::uint64_t kImplicitBit = std::uint64_t{1} << 52;         // 4503599627370496
constexpr std::uint64_t kExponentAllOnes = 2047;

// The longest decimal expansion of a finite float64, (2**53 - 1) * 2**-1074,
// has 767 significant digits; 2**exp itself has at most 751 (5**1074).  At
// this precision the power and the product are exact for every finite value.
constexpr long long kFloat64Digits = 767;

Object decimal_module() { return check(PyImport_ImportModule("decimal")); }

// decimal.Context(prec=digits) with the widest exponent range, so that an
// exact result is never rounded, clamped or flagged as subnormal.  Made per
// call: a context carries flags, and nothing is kept between calls.
Object exact_context(Handle decimal, Handle digits) {
  Object emax = decimal.attr("MAX_EMAX"_n);
  Object emin = decimal.attr("MIN_EMIN"_n);
  return decimal.attr("Context"_n)({kw("prec"_n, digits), kw("Emax"_n, emax), kw("Emin"_n, emin)});
}

// _fp64_to_decimal(f: float) -> Decimal
//
//   if f == 0: return Decimal(0)                      (+0.0 and -0.0 alike)
//   bits = struct.unpack("Q", struct.pack("d", f))[0]
//   sign = -1 if bits >> 63 else 1
//   E = (bits >> 52) & 2047;  F = bits & (2**52 - 1)
//   normal    (1 <= E <= 2046): mantissa = F | 2**52, exp = E - 1023 - 52
//   subnormal (E == 0):         mantissa = F,         exp = -1074
//   return Decimal(sign * mantissa) * (Decimal(2) ** exp)
//
// The power is the right operand of the product, so the result's decimal
// exponent is exp for every value below 2**52 and its text keeps -exp digits
// after the point.  Power and product run at 767 digits, where both are exact
// (the same Decimal, digits and exponent, as at the importing thread's 1000).  Infinities and NaNs (E == 2047) have no
// finite value; they map to Decimal's own infinities and NaN rather than to
// the meaningless number the field arithmetic would produce.
Object fp64_to_decimal(const Call& c, double f) {
  Object decimal = c.global("Decimal"_n);
  if (f == 0.0) return decimal({0});

  Object st = c.global("struct"_n);
  Object packed = st.attr("pack"_n)({"d", f});
  Object bits_obj = st.attr("unpack"_n)({"Q", packed}).item(0);
  std::uint64_t bits = PyLong_AsUnsignedLongLong(bits_obj.ptr());
  if (PyErr_Occurred()) throw_error();

  bool negative = (bits >> 63) != 0;
  std::uint64_t biased = (bits >> 52) & kExponentAllOnes;
  std::uint64_t fraction = bits & kFractionMask;
  if (biased == kExponentAllOnes) {
    if (fraction != 0) return decimal({"NaN"});
    return decimal({negative ? "-Infinity" : "Infinity"});
  }

  std::uint64_t mantissa = biased == 0 ? fraction : (fraction | kImplicitBit);
  long long exp = biased == 0 ? 1 - 1023 - 52 : static_cast<long long>(biased) - 1023 - 52;
  long long signed_mantissa = negative ? -static_cast<long long>(mantissa) : static_cast<long long>(mantissa);

  Object scaled = decimal({signed_mantissa});
  Object two = decimal({2});
  Object context = exact_context(decimal_module(), to_object(kFloat64Digits));
  Object power = context.attr("power"_n)({two, exp});
  return context.attr("multiply"_n)({scaled, power});
}

// to_decimal(self, index: Optional[Tuple] = None) -> Decimal
//
//   total = Decimal(0)
//   for limb in self.limbs:                       (the list as it is now)
//       val = limb[index].item()          if index is given
//             limb.item()                 if limb.numel() == 1
//             limb.flatten()[0].item()    otherwise
//       total = total + self._fp64_to_decimal(val)
//   return total
//
// Limbs are added hi first, in stored order; nothing is sorted or rounded
// through float64.  The additions run at the decimal module's largest
// precision, so the total is the exact limb sum however far apart the limbs
// lie (1.0 + 2**-1074 needs 1075 digits); an exact sum is computed on its
// own digits alone, whatever the precision allows.
Object to_decimal(const Call& c, Handle self, Optional<Tuple> index) {
  Object total = c.global("Decimal"_n)({0});
  Object add = exact_sum_context().attr("add"_n);
  for_each_item(self.attr("limbs"_n), [&](Handle limb) {
    Object element;
    if (index.has_value())
      element = subscript(limb, *index);
    else if (compare(limb.method("numel"_n), to_object(1), Py_EQ).truthy())
      element = borrow(limb);
    else
      element = subscript(limb.method("flatten"_n), to_object(0));
    Object val = element.method("item"_n);
    Object exact = self.attr("_fp64_to_decimal"_n)({val});
    total = add({total, exact});
  });
  return total;
}

}  // namespace

Object exact_sum_context() {
  Object decimal = decimal_module();
  return exact_context(decimal, decimal.attr("MAX_PREC"_n));
}

extern const Signature zek_result_to_decimal_sig =
    define<to_decimal>("ZEKResult.to_decimal",
                       "Convert to exact Decimal representation.\n"
                       "\n"
                       "Args:\n"
                       "    index: Optional tuple index for multi-dimensional results.\n"
                       "           If None, the result is taken as a scalar, or its element 0 is returned.",
                       arg<"self">(), arg<"index", "Optional[Tuple]">(none), returns("Decimal"));

extern const Signature zek_result_fp64_to_decimal_sig =
    define<fp64_to_decimal>("ZEKResult._fp64_to_decimal", "Convert FP64 to exact Decimal via binary representation.",
                            arg<"f", "float">(), returns("Decimal"));

}  // namespace zek
