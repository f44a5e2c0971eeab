"""A short tour of korvex.zek_runtime on the host platform.

Float64 addition rounds every partial sum; the module keeps what each rounding
drops as further limbs, so a chain of operations can carry it to the end."""

import decimal
from fractions import Fraction

import torch
import zek_host

zek_host.activate()  # no GPU here: host tensors stand in for CUDA tensors
import korvex.zek_runtime as zr  # noqa: E402

values = torch.tensor([1e16, 3.14159, -1e16, 2.71828e-5, 1e-3], dtype=torch.float64)
exact = sum(Fraction(v) for v in values.tolist())

plain = 0.0
for v in values.tolist():
    plain += v

# A running sum as limbs: each zek_add keeps the rounding error of the step.
acc = zr.ZEKResult([values[0]], device=str(values.device))
for v in values[1:]:
    acc = zr.zek_add(acc, v, return_zek=True)

print("summing", values.tolist())
print(f"  exact value         {float(exact)!r}")
print(f"  plain float64 loop  {plain!r}")
print(f"  zek_add limbs       {acc}  ->  collapse {acc.collapse().item()!r}")
print(f"  as a Decimal        {acc.to_decimal().normalize()}")
print(f"  exact as a Decimal  {decimal.Decimal(exact.numerator) / decimal.Decimal(exact.denominator)}")

# TwoProduct: the product and its exact rounding error.
x = torch.tensor([1.0 + 2.0**-30, 0.1], dtype=torch.float64)
p = zr.zek_mul(x, x, return_zek=True)
print("\nsquaring", x.tolist())
for i in range(2):
    hi, err = p.limbs[0][i].item(), p.limbs[1][i].item()
    assert Fraction(hi) + Fraction(err) == Fraction(x[i].item()) ** 2
    print(f"  {hi!r} + {err!r}  (exactly x*x)")

# Two runs, one checksum: the bits are the same.
again = zr.ZEKResult([values[0]], device=str(values.device))
for v in values[1:]:
    again = zr.zek_add(again, v, return_zek=True)
print(f"\nchecksum of the sum {zr.zek_checksum(acc)}; same on a second run: {zr.zek_verify(again, zr.zek_checksum(acc))}")
print("backend:", zr.get_backend_info())
