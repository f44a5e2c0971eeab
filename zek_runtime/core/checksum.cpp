// Reproducibility checksums: the SHA-256 of a value's float64 elements, and
// ZEKVerifiedResult, a value kept beside its checksum.
//
// The hashed bytes are the elements alone, as float64 in row-major order and
// in the host's native byte order (little-endian on x86-64): no shape, dtype
// or device enters the hash, so equal values give equal checksums wherever
// and however they were held.  `hashlib`, `ZEKResult` and the module's own
// functions are looked up at call time.
#include "core/core.hpp"

namespace zek {
namespace {

// text[:stop], the interpreter's slice rule (a negative stop counts from the
// end, and any stop saturates instead of overflowing).
Object prefix(Handle text, Handle stop) {
  Object slice = check(PySlice_New(nullptr, stop.ptr(), nullptr));
  return subscript(text, slice);
}

// zek_checksum(x, truncate: int = 16) -> str
//
//   x = x.collapse() if x is a ZEKResult
//   data = x.double().cpu().contiguous().numpy().tobytes()
//   full = hashlib.sha256(data).hexdigest()     (64 lower-case hex digits)
//   return full[:min(truncate, 64)]
Object zek_checksum(const Call& c, Handle x_in, Int truncate) {
  Object x = borrow(x_in);
  if (x.isinstance(c.global("ZEKResult"_n))) x = x.method("collapse"_n);
  Object host = x.method("double"_n).method("cpu"_n).method("contiguous"_n);
  Object data = host.method("numpy"_n).method("tobytes"_n);
  Object full = c.global("hashlib"_n).attr("sha256"_n)({data}).method("hexdigest"_n);
  Object limit = to_object(64);
  return prefix(full, compare(limit, truncate, Py_LT).truthy() ? Handle(limit) : truncate);
}

Object zek_checksum_hex(const Call& c, Handle x) { return c.global("zek_checksum"_n)({x, kw("truncate"_n, 64)}); }

// zek_verify(x, expected: str, truncate: int = 16, raise_on_mismatch: bool = True)
//
// Compares the fresh checksum with expected[:truncate], for a truncate of at
// least 1 (ValueError otherwise, before anything is hashed).  Only the computed
// side is capped at 64 characters; the expected side is cut with truncate
// itself, taken as a signed 64-bit index (OverflowError beyond that range).
Object zek_verify(const Call& c, Handle x, Str expected, Int truncate, bool raise_on_mismatch) {
  // A cut to no characters (or to "all but the last few", as a slice reads a
  // negative stop) would compare next to nothing and report it as a match.
  if (compare(truncate, to_object(1), Py_LT).truthy())
    raise(PyExc_ValueError, "zek_verify(): truncate must be at least 1, got %S", truncate.ptr());
  Object actual = c.global("zek_checksum"_n)({x, kw("truncate"_n, truncate)});
  // The cut itself saturates; only the range test of a signed 64-bit index can fail.
  truncate.as_ssize();
  Object expected_truncated = prefix(expected, truncate);
  Object match = compare(actual, expected_truncated, Py_EQ);
  if (raise_on_mismatch && !match.truthy())
    raise(PyExc_ValueError,
          "ZEK checksum mismatch!\n"
          "  Got:      %S\n"
          "  Expected: %S\n"
          "  This indicates non-reproducible computation.",
          actual.ptr(), expected_truncated.ptr());
  return match;
}

// ZEKVerifiedResult(value, checksum: Optional[str] = None)
//
// A given non-empty checksum is stored as it is, unexamined; otherwise the
// value's own 16-character checksum is computed.  The device text is taken
// once, from `value.device` when the value has one.
Object verified_init(const Call& c, Handle self, Handle value, Optional<Str> checksum) {
  self.set_attr("value"_n, value);
  Object stored = checksum.handle().truthy() ? borrow(checksum.handle()) : c.global("zek_checksum"_n)({value});
  self.set_attr("_checksum"_n, stored);
  Object device = value.attr_if_present("device"_n);
  self.set_attr("_device"_n, device.valid() ? device.str() : to_object("cpu"));
  return borrow(Py_None);
}

Object verified_checksum(const Call&, Handle self) { return self.attr("_checksum"_n); }

Object verified_checksum_full(const Call& c, Handle self) {
  return c.global("zek_checksum_hex"_n)({self.attr("value"_n)});
}

// Compares the first 16 characters of the stored checksum with a fresh one,
// raising on a mismatch.
Object verified_verify(const Call& c, Handle self) {
  return c.global("zek_verify"_n)({self.attr("value"_n), self.attr("_checksum"_n), kw("raise_on_mismatch"_n, true)});
}

Object verified_item(const Call&, Handle self) { return self.attr("value"_n).method("item"_n); }

Object verified_repr(const Call&, Handle self) {
  Object checksum = self.attr("_checksum"_n);
  Object device = self.attr("_device"_n);
  return check(PyUnicode_FromFormat("ZEKVerifiedResult(checksum='%S', device='%S')", checksum.ptr(), device.ptr()));
}

const Signature verified_init_sig = define<verified_init>("ZEKVerifiedResult.__init__", nullptr, arg<"self">(),
                                                          arg<"value", "Union[torch.Tensor, ZEKResult]">(),
                                                          arg<"checksum", "Optional[str]">(none));

const Signature verified_checksum_sig = define<verified_checksum>(
    "ZEKVerifiedResult.checksum", "Get the checksum (16 hex chars).", arg<"self">(), returns("str"));

const Signature verified_checksum_full_sig = define<verified_checksum_full>(
    "ZEKVerifiedResult.checksum_full", "Get the full 64-char SHA256 checksum.", arg<"self">(), returns("str"));

const Signature verified_verify_sig =
    define<verified_verify>("ZEKVerifiedResult.verify", "Verify that current value still matches stored checksum.",
                            arg<"self">(), returns("bool"));

const Signature verified_item_sig =
    define<verified_item>("ZEKVerifiedResult.item", "Get scalar value.", arg<"self">(), returns("float"));

const Signature verified_repr_sig = define<verified_repr>("ZEKVerifiedResult.__repr__", nullptr, arg<"self">());

const Member kVerifiedMembers[] = {
    {&verified_init_sig},
    {&verified_checksum_sig, Member::Kind::Property},
    {&verified_checksum_full_sig, Member::Kind::Property},
    {&verified_verify_sig},
    {&verified_item_sig},
    {&verified_repr_sig},
};

constexpr const char* kVerifiedDoc =
    "A ZEK result with embedded checksum for provenance tracking.\n"
    "\n"
    "Keeps a value (a tensor or a ZEKResult) together with the SHA-256 checksum of its\n"
    "float64 elements, so that the value can be verified again later:\n"
    "\n"
    "    result = ZEKVerifiedResult(zek_sum(x))\n"
    "    stored = result.checksum\n"
    "    result.verify()   # True, or ValueError when the value has changed";

}  // namespace

constexpr const char* kChecksumDoc =
    "Compute SHA256 checksum of ZEK result for reproducibility verification.\n"
    "\n"
    "The checksum covers the float64 elements in row-major order and nothing else;\n"
    "a ZEKResult is collapsed first.  The hex digest is cut to min(truncate, 64) characters.";

constexpr const char* kVerifyDoc = "Verify that a ZEK result matches an expected checksum.\n"
                                   "\n"
                                   "Raises ValueError on a mismatch unless raise_on_mismatch is false, in which case\n"
                                   "False is returned.";

extern const Signature zek_checksum_sig = define<zek_checksum>("zek_checksum", kChecksumDoc,
                                                               arg<"x", "Union[torch.Tensor, ZEKResult]">(),
                                                               arg<"truncate", "int">(16), returns("str"));

extern const Signature zek_checksum_hex_sig =
    define<zek_checksum_hex>("zek_checksum_hex", "Compute full 64-character SHA256 hex checksum.",
                             arg<"x", "Union[torch.Tensor, ZEKResult]">(), returns("str"));

extern const Signature zek_verify_sig =
    define<zek_verify>("zek_verify", kVerifyDoc, arg<"x", "Union[torch.Tensor, ZEKResult]">(), arg<"expected", "str">(),
                       arg<"truncate", "int">(16), arg<"raise_on_mismatch", "bool">(true), returns("bool"));

Object make_zek_verified_result_class(Handle module) {
  return make_class(module, "ZEKVerifiedResult", kVerifiedDoc, kVerifiedMembers);
}

}  // namespace zek
