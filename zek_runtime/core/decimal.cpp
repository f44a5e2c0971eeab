// Exact decimal values of float64 limbs: ZEKResult.to_decimal and the static
// ZEKResult._fp64_to_decimal.
//
// A finite float64 is sign * mantissa * 2**exp with an integer mantissa below
// 2**53, so its decimal expansion is finite (at most 767 significant digits).
// The conversion builds exactly that product in Decimal arithmetic, which is
// exact whenever the calling thread's decimal context carries at least 767
// digits (the module sets 1000 on the importing thread).  `Decimal` and
// `struct` are the module globals, read at call time.
#include <cstdint>

#include "core/core.hpp"

namespace zek {
namespace {

constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << 52) - 1;  // 4503599627370495
constexpr std::uint64_t kImplicitBit = std::uint64_t{1} << 52;         // 4503599627370496
constexpr std::uint64_t kExponentAllOnes = 2047;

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
// The power is taken first and is the right operand of the product, so the
// result's decimal exponent is exp for every value below 2**52 and its text
// keeps -exp digits after the point.  Infinities and NaNs (E == 2047) have no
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

  Object power = check(PyNumber_Power(decimal({2}).ptr(), to_object(exp).ptr(), Py_None));
  Object scaled = decimal({signed_mantissa});
  return scaled * power;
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
// Limbs are added hi first, in stored order, each addition one Decimal
// operation in the calling thread's context; nothing is sorted or rounded
// through float64.
Object to_decimal(const Call& c, Handle self, Optional<Tuple> index) {
  Object total = c.global("Decimal"_n)({0});
  for_each_item(self.attr("limbs"_n), [&](Handle limb) {
    Object element;
    if (index.has_value())
      element = subscript(limb, *index);
    else if (compare(limb.attr("numel"_n)(), to_object(1), Py_EQ).truthy())
      element = borrow(limb);
    else
      element = subscript(limb.attr("flatten"_n)(), to_object(0));
    Object val = element.attr("item"_n)();
    Object exact = self.attr("_fp64_to_decimal"_n)({val});
    total = total + exact;
  });
  return total;
}

}  // namespace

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
