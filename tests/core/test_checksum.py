"""Reproducibility checksums and ZEKVerifiedResult."""

import hashlib
import inspect
import math
import struct

import pytest
import torch


def f64(v):
    return torch.tensor(v, dtype=torch.float64)


def reference(values):
    """SHA-256 of the values as little-endian float64, in the order given."""
    return hashlib.sha256(struct.pack(f"<{len(values)}d", *values)).hexdigest()


FULL = reference([1.0, 2.0, 3.0, 4.0])


@pytest.mark.parametrize(
    "truncate, expected",
    [
        (16, FULL[:16]),
        (64, FULL),
        (100, FULL),
        (10**30, FULL),
        (0, ""),
        (-1, FULL[:63]),
        (-64, ""),
        (-65, ""),
        (-(10**30), ""),
        (16.9, FULL[:16]),
        (-1.5, FULL[:63]),
        (True, FULL[:1]),
    ],
)
def test_truncation(zr, truncate, expected):
    assert zr.zek_checksum(f64([1.0, 2.0, 3.0, 4.0]), truncate) == expected


def test_default_lengths(zr):
    x = f64([1.0, 2.0, 3.0, 4.0])
    assert zr.zek_checksum(x) == FULL[:16]
    assert zr.zek_checksum_hex(x) == zr.zek_checksum(x, truncate=64) == FULL
    assert zr.zek_checksum_hex(x).islower()


def test_only_the_float64_elements_are_hashed(zr):
    grid32 = torch.tensor([[1.0, 2.0], [3.0, 4.0]], dtype=torch.float32)
    assert zr.zek_checksum_hex(grid32) == zr.zek_checksum_hex(f64([1.0, 2.0, 3.0, 4.0])) == FULL
    assert zr.zek_checksum_hex(grid32.t()) == reference([1.0, 3.0, 2.0, 4.0])  # row-major order of the view
    assert zr.zek_checksum_hex(torch.tensor([2**53, 2**53 + 1])) == reference([2.0**53, 2.0**53])
    assert zr.zek_checksum_hex(f64(0.5)) == reference([0.5])
    assert zr.zek_checksum_hex(torch.zeros(0)) == hashlib.sha256(b"").hexdigest()


def test_bit_patterns(zr):
    assert zr.zek_checksum(f64(0.0)) != zr.zek_checksum(f64(-0.0))
    nans = torch.tensor([0x7FF8000000000000, 0x7FF8000000000001]).view(torch.float64)
    assert zr.zek_checksum_hex(nans[:1]) == hashlib.sha256(struct.pack("<Q", 0x7FF8000000000000)).hexdigest()
    assert zr.zek_checksum(nans[:1]) != zr.zek_checksum(nans[1:])


def test_zek_result_is_collapsed_first(zr):
    r = zr.ZEKResult([f64(1e-17), f64(1.0), f64(-1.0)])
    assert zr.zek_checksum_hex(r) == reference([1e-17])


def test_no_cuda_requirement(zr, host_off):
    assert zr.zek_checksum(f64([1.0, 2.0, 3.0, 4.0])) == FULL[:16]
    assert zr.ZEKVerifiedResult(f64([1.0, 2.0, 3.0, 4.0])).verify() is True


def test_value_errors(zr):
    with pytest.raises(AttributeError):
        zr.zek_checksum(1.5)
    with pytest.raises(RuntimeError):
        zr.zek_checksum(torch.ones(2, dtype=torch.float64, requires_grad=True))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda zr: zr.zek_checksum(f64(1.0), "16"), "Argument 'truncate' has incorrect type (expected int, got str)"),
        (lambda zr: zr.zek_checksum(None, "16"), "Argument 'truncate' has incorrect type (expected int, got str)"),
        (lambda zr: zr.zek_checksum_hex(f64(1.0), 16),
         "zek_checksum_hex() takes exactly 1 positional argument (2 given)"),
        (lambda zr: zr.zek_checksum(), "zek_checksum() takes at least 1 positional argument (0 given)"),
        (lambda zr: zr.zek_verify(f64(1.0), None), "Argument 'expected' has incorrect type (expected str, got NoneType)"),
        (lambda zr: zr.zek_verify(f64(1.0), None, "x"),
         "Argument 'truncate' has incorrect type (expected int, got str)"),  # truncate comes first
        (lambda zr: zr.zek_verify(f64(1.0), "abc", bad=1), "zek_verify() got an unexpected keyword argument 'bad'"),
        (lambda zr: zr.ZEKVerifiedResult(), "__init__() takes at least 2 positional arguments (1 given)"),
        (lambda zr: zr.ZEKVerifiedResult(f64(1.0), 5),
         "Argument 'checksum' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_errors(zr, call, message):
    with pytest.raises(TypeError) as info:
        call(zr)
    assert str(info.value) == message


def test_signatures(zr):
    assert str(inspect.signature(zr.zek_verify)) == (
        "(x: 'Union[torch.Tensor, ZEKResult]', expected: 'str', truncate: 'int' = 16, "
        "raise_on_mismatch: 'bool' = True) -> 'bool'"
    )
    assert zr.zek_checksum.__doc__.startswith("Compute SHA256 checksum of ZEK result for reproducibility verification.")


# ---------------------------------------------------------------------------
# zek_verify


def test_verify_comparisons(zr):
    x = f64([1.0, 2.0, 3.0, 4.0])
    assert zr.zek_verify(x, FULL[:16]) is True
    assert zr.zek_verify(x, FULL) is True  # the first 16 characters are compared
    assert zr.zek_verify(x, FULL, truncate=64) is True
    assert zr.zek_verify(x, FULL, truncate=1000) is True  # an expected of 64 characters is compared whole
    assert zr.zek_verify(x, FULL + "0", truncate=1000, raise_on_mismatch=False) is False
    assert zr.zek_verify(x, FULL[:16], truncate=64, raise_on_mismatch=False) is False
    assert zr.zek_verify(x, FULL[:16].upper(), raise_on_mismatch=False) is False
    assert zr.zek_verify(x, FULL[:16], raise_on_mismatch=0) is True


def test_verify_mismatch_message(zr):
    x = f64([1.0, 2.0, 3.0, 4.0])
    with pytest.raises(ValueError) as info:
        zr.zek_verify(x, "0123456789abcdefXYZ")
    assert str(info.value) == (
        "ZEK checksum mismatch!\n"
        f"  Got:      {FULL[:16]}\n"
        "  Expected: 0123456789abcdef\n"
        "  This indicates non-reproducible computation."
    )


def test_verify_entry_order(zr):
    class Truth:
        def __bool__(self):
            raise RuntimeError("truth test")

    with pytest.raises(RuntimeError, match="truth test"):
        zr.zek_verify(f64(1.0), None, raise_on_mismatch=Truth())  # before the type test of expected
    with pytest.raises(TypeError, match="expected"):
        zr.zek_verify(None, None)  # before x is looked at


@pytest.mark.parametrize(
    "truncate, expected, shown",
    [
        (0, "definitely-wrong", "0"),
        (0.9, "", "0"),  # truncated as int() does, then refused
        (-1, FULL, "-1"),  # would compare all but the last character of each side
        (-100, "definitely-wrong", "-100"),
        (-(2**63) - 1, "abc", str(-(2**63) - 1)),
    ],
)
def test_verify_refuses_a_truncate_below_one(zr, monkeypatch, truncate, expected, shown):
    hashed = []
    monkeypatch.setattr(zr, "zek_checksum", lambda *a, **k: hashed.append(a) or "")
    with pytest.raises(ValueError) as info:
        zr.zek_verify(f64([1.0, 2.0, 3.0, 4.0]), expected, truncate=truncate, raise_on_mismatch=False)
    assert str(info.value) == f"zek_verify(): truncate must be at least 1, got {shown}"
    assert hashed == []  # refused before anything is hashed


def test_verify_truncate_beyond_64_bits(zr, monkeypatch):
    seen = []
    real = zr.zek_checksum
    monkeypatch.setattr(zr, "zek_checksum", lambda x, truncate: seen.append(truncate) or real(x, truncate=truncate))
    with pytest.raises(OverflowError):
        zr.zek_verify(f64(1.0), "abc", truncate=2**63)
    assert seen == [2**63]  # the checksum was computed first


def test_calls_go_through_the_module(zr, monkeypatch):
    monkeypatch.setattr(zr, "zek_checksum", lambda x, truncate=16: "f" * min(truncate, 64))
    assert zr.zek_checksum_hex(f64(1.0)) == "f" * 64
    assert zr.zek_verify(f64(1.0), "ffff", truncate=4) is True
    v = zr.ZEKVerifiedResult(f64(1.0))
    assert v.checksum == "f" * 16


# ---------------------------------------------------------------------------
# ZEKVerifiedResult


def test_verified_result_class(zr):
    cls = zr.ZEKVerifiedResult
    assert cls.__bases__ == (object,)
    assert cls.__doc__.splitlines()[0] == "A ZEK result with embedded checksum for provenance tracking."
    own = [k for k in vars(cls) if not k.startswith("__") or k in ("__init__", "__repr__")]
    assert own == ["__init__", "checksum", "checksum_full", "verify", "item", "__repr__"]
    assert isinstance(vars(cls)["checksum"], property) and isinstance(vars(cls)["checksum_full"], property)
    assert cls.checksum.__doc__ == "Get the checksum (16 hex chars)."


def test_verified_result_checksums(zr):
    t = f64([1.0, 2.0, 3.0, 4.0])
    v = zr.ZEKVerifiedResult(t)
    assert v.value is t and v._checksum == v.checksum == FULL[:16] and v._device == "cpu"
    assert zr.ZEKVerifiedResult(t, "").checksum == FULL[:16]
    assert v.checksum_full == FULL
    assert v.verify() is True
    assert zr.ZEKVerifiedResult(t, FULL).verify() is True  # verified on its first 16 characters
    assert repr(v) == f"ZEKVerifiedResult(checksum='{FULL[:16]}', device='cpu')"


@pytest.mark.parametrize("stored", ["deadbeef", FULL[:15], FULL[:16].upper()])
def test_verified_result_with_a_wrong_checksum(zr, stored):
    v = zr.ZEKVerifiedResult(f64([1.0, 2.0, 3.0, 4.0]), stored)
    assert v.checksum == stored  # stored unchanged, not examined
    with pytest.raises(ValueError, match="ZEK checksum mismatch!"):
        v.verify()


def test_verified_result_after_an_in_place_change(zr):
    t = f64([1.0, 2.0, 3.0, 4.0])
    v = zr.ZEKVerifiedResult(t)
    t[0] = 5.0
    with pytest.raises(ValueError) as info:
        v.verify()
    assert f"Expected: {FULL[:16]}" in str(info.value)
    assert v.checksum == FULL[:16]
    assert v.checksum_full == reference([5.0, 2.0, 3.0, 4.0])
    v.value = f64([1.0, 2.0, 3.0, 4.0])
    assert v.verify() is True


def test_verified_result_device_text(zr):
    r = zr.ZEKResult([f64(2.0)], "cuda:3")
    v = zr.ZEKVerifiedResult(r)
    assert v._device == "cuda:3" and v.item() == 2.0
    assert v.checksum == reference([2.0])[:16]
    assert repr(v) == f"ZEKVerifiedResult(checksum='{reference([2.0])[:16]}', device='cuda:3')"

    class NoDevice:
        pass

    assert zr.ZEKVerifiedResult(NoDevice(), "abc")._device == "cpu"

    class BrokenDevice:
        @property
        def device(self):
            raise RuntimeError("device lookup")

    with pytest.raises(RuntimeError, match="device lookup"):
        zr.ZEKVerifiedResult(BrokenDevice(), "abc")
    with pytest.raises(AttributeError):
        zr.ZEKVerifiedResult(NoDevice())  # no checksum given: hashing needs double()


def test_verified_result_properties_are_read_only_and_checked(zr):
    v = zr.ZEKVerifiedResult(f64(1.0))
    with pytest.raises(AttributeError):
        v.checksum = "x"
    with pytest.raises(AttributeError):
        v.checksum_full = "x"
    v._checksum = 7
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        v.checksum
    v._checksum = None
    assert v.checksum is None


def test_verified_result_item(zr):
    assert zr.ZEKVerifiedResult(f64([1.5])).item() == 1.5
    with pytest.raises(RuntimeError):
        zr.ZEKVerifiedResult(f64([1.0, 2.0])).item()
