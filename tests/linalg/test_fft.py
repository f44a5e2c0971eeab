"""The Fourier transforms: both roads against torch.fft, the radix-2 routine
against a butterfly-by-butterfly rendering, lengths, axes, dtypes, round trips
and the argument and device errors."""

import math
import re

import pytest
import torch

C128 = torch.complex128


def close(a, b, rel=1e-13):
    """Every element within `rel` of the largest magnitude of the reference."""
    assert a.shape == b.shape
    scale = max(b.abs().max().item(), 1.0)
    assert (a - b).abs().max().item() <= rel * scale


def literal_butterfly(x, inverse=False):
    """One butterfly at a time: clone, swap into bit-reversed order, then per
    stage and butterfly a twiddle from the rounded angle angle_base * k, a
    complex product, a sum and a difference; the inverse divided by n."""
    n = x.shape[-1]
    if n <= 1:
        return x
    x = x.clone()
    bits = int(torch.log2(torch.tensor(n)).item())
    for i in range(n):
        j = int(f"{i:0{bits}b}"[::-1], 2)
        if i < j:
            xj, xi = x[..., j].clone(), x[..., i].clone()
            x[..., i], x[..., j] = xj, xi
    size = 2
    while size <= n:
        half = size // 2
        angle_base = (2.0 * torch.pi if inverse else -2.0 * torch.pi) / size
        for start in range(0, n, size):
            for k in range(half):
                angle = angle_base * k
                w = torch.complex(
                    torch.cos(torch.tensor(angle, dtype=torch.float64)),
                    torch.sin(torch.tensor(angle, dtype=torch.float64)),
                )
                t = x[..., start + k + half] * w
                u = x[..., start + k].clone()
                x[..., start + k] = u + t
                x[..., start + k + half] = u - t
        size *= 2
    return x / n if inverse else x


def signal(shape, seed, dtype=torch.float64):
    g = torch.Generator().manual_seed(seed)
    if dtype.is_complex:
        return torch.randn(shape, dtype=dtype, generator=g)
    return torch.randn(shape, dtype=torch.float64, generator=g).to(dtype)


@pytest.mark.parametrize("n", [2, 4, 8, 64, 1024])
@pytest.mark.parametrize("inverse", [False, True])
def test_radix2_stages_agree_with_single_butterflies(zr, n, inverse):
    x = signal((2, n) if n < 1024 else (n,), n, C128)
    close(zr._zek_fft_butterfly(x, inverse), literal_butterfly(x, inverse))


def test_radix2_keeps_complex64_and_leaves_its_input_alone(zr):
    x = signal((3, 16), 7, torch.complex64)
    before = x.clone()
    out = zr._zek_fft_butterfly(x, inverse=True)
    assert out.dtype == torch.complex64 and torch.equal(x, before)
    close(out.to(C128), torch.fft.ifft(x.to(C128)), rel=1e-6)
    one = torch.tensor([2 + 1j])
    assert zr._zek_fft_butterfly(one) is one


def test_radix2_of_no_signals_builds_nothing_of_the_axis_length(zr):
    x = torch.ones(1, 1, dtype=C128).expand(0, 2**40)  # no elements, a huge last axis
    for out in (zr._zek_fft_butterfly(x), zr.zek_fft(x), zr.zek_ifft(x)):
        assert out.shape == x.shape and out.dtype == C128 and out is not x


# (shape, dim, n): power-of-two lengths on the last axis take the radix-2
# road, everything else torch.fft's; both must give torch.fft's transform.
CASES = [
    ((8,), -1, None),
    ((4, 32), -1, None),
    ((6,), -1, None),  # not a power of two
    ((8, 3), 0, None),  # not the last axis
    ((3, 8), 1, None),  # the last axis, but not named -1
    ((5,), -1, 8),  # padded to 8
    ((6,), -1, 4),  # cut to 4
    ((4,), -1, 4),
    ((2, 5), 0, 7),
]


@pytest.mark.parametrize("shape, dim, n", CASES)
@pytest.mark.parametrize("dtype", [torch.float64, torch.float32, C128])
def test_forward_and_inverse_match_torch(zr, shape, dim, n, dtype):
    x = signal(shape, 11, dtype)
    ref_in = x if dtype.is_complex else x.double()
    fwd = zr.zek_fft(x, n=n, dim=dim)
    assert fwd.dtype == (dtype if dtype.is_complex else C128)
    close(fwd, torch.fft.fft(ref_in, n=n, dim=dim))
    inv = zr.zek_ifft(x, n=n, dim=dim)
    close(inv.to(C128), torch.fft.ifft(x, n=n, dim=dim).to(C128), rel=1e-6 if dtype == torch.float32 else 1e-13)


def test_small_known_transforms(zr):
    assert torch.equal(zr.zek_fft(torch.tensor([1.0, 0, 0, 0], dtype=torch.float64)), torch.ones(4, dtype=C128))
    close(zr.zek_fft(torch.tensor([0.0, 1, 0, 0], dtype=torch.float64)), torch.tensor([1, -1j, -1, 1j]))
    for n in (None, 3):  # [i, 0] keeps its imaginary part on both roads
        assert torch.allclose(zr.zek_fft(torch.tensor([1j, 0]), n=n)[:2], torch.tensor([1j, 1j]))
    real_one = torch.tensor([3.0], dtype=torch.float64)
    assert torch.equal(zr.zek_fft(real_one), torch.tensor([3 + 0j]))
    complex_one = torch.tensor([2 + 1j])
    assert zr.zek_fft(complex_one) is complex_one and zr.zek_ifft(complex_one) is complex_one
    # -1.0 is converted to -1 and so takes the radix-2 road
    close(zr.zek_fft(signal((8,), 3), dim=-1.0), torch.fft.fft(signal((8,), 3)))


@pytest.mark.parametrize("length", [1, 2, 5, 6, 7, 8, 9, 16, 31])
def test_real_round_trips_of_odd_and_even_lengths(zr, length):
    s = signal((length,), length)
    spectrum = zr.zek_rfft(s)
    assert spectrum.dtype == C128 and spectrum.shape == (length // 2 + 1,)
    close(spectrum, torch.fft.rfft(s))
    back = zr.zek_irfft(spectrum, n=length)
    assert back.dtype == torch.float64
    close(back, s)
    close(back, torch.fft.irfft(torch.fft.rfft(s), n=length))


@pytest.mark.parametrize("m, n", [(5, None), (5, 8), (5, 7), (5, 3), (5, 12), (2, None), (3, 5)])
def test_irfft_of_any_spectrum_matches_torch(zr, m, n):
    x = signal((m,), m + 100, C128)
    out = zr.zek_irfft(x, n=n)
    ref = torch.fft.irfft(x, n=n)
    assert out.shape == ref.shape
    close(out, ref)


def test_real_transforms_along_axis_zero(zr):
    x = signal((8, 3), 5)
    spectrum = zr.zek_rfft(x, dim=0)
    assert spectrum.shape == (5, 3)
    close(spectrum, torch.fft.rfft(x, dim=0))
    back = zr.zek_irfft(spectrum, dim=0)
    assert back.shape == (8, 3)
    close(back, x)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda zr: zr.zek_fft(torch.zeros(0, dtype=torch.float64)), RuntimeError, "Invalid number of data points"),
        (lambda zr: zr.zek_irfft(torch.ones(1, dtype=C128)), RuntimeError, "Invalid number of data points"),
        (lambda zr: zr.zek_fft(torch.ones(4), n=-1), RuntimeError, ""),
        (lambda zr: zr.zek_fft(torch.ones(4), n="8"), TypeError, "Argument 'n' has incorrect type (expected int, got str)"),
        (lambda zr: zr.zek_ifft(torch.ones(4), dim=None), TypeError, "Argument 'dim' has incorrect type"),
        (lambda zr: zr.zek_fft(torch.ones(4), dim=3), IndexError, ""),
        (lambda zr: zr.zek_rfft(torch.ones(4, dtype=C128)), RuntimeError, "rfft expects a real input tensor"),
        (lambda zr: zr.zek_fft(zr.ZEKResult([torch.ones(2, dtype=torch.float64)], "cpu")), AttributeError, "is_cuda"),
    ],
)
def test_errors(zr, call, error, text):
    with pytest.raises(error, match=re.escape(text) if text else None):
        call(zr)


@pytest.mark.parametrize("name", ["zek_fft", "zek_ifft", "zek_rfft", "zek_irfft"])
def test_host_tensors_are_refused_before_any_work(zr, host_off, name):
    with pytest.raises(RuntimeError, match=r"ZEK requires CUDA tensor\. Move tensor to GPU with \.cuda\(\)"):
        getattr(zr, name)(torch.ones(8, dtype=torch.float32))


def test_calls_go_through_the_module_namespace(zr, monkeypatch):
    seen = []
    butterfly = zr._zek_fft_butterfly

    def spy(x, inverse=False):
        seen.append(inverse)
        return butterfly(x, inverse=inverse)

    monkeypatch.setattr(zr, "_zek_fft_butterfly", spy)
    zr.zek_irfft(zr.zek_rfft(signal((8,), 1)))
    assert seen == [False, True]


def test_signatures_and_help_texts(zr):
    import inspect

    assert str(inspect.signature(zr.zek_fft)) == "(x: 'torch.Tensor', n: 'Optional[int]' = None, dim: 'int' = -1) -> 'torch.Tensor'"
    assert str(inspect.signature(zr._zek_fft_butterfly)) == "(x: 'torch.Tensor', inverse: 'bool' = False) -> 'torch.Tensor'"
    assert zr.zek_fft.__doc__.startswith("\n        TRUE ZEK 1D FFT using compensated Cooley-Tukey butterfly.\n")
    assert zr.zek_rfft.__doc__ == "TRUE ZEK Real FFT."
    assert zr.zek_irfft.__doc__ == "TRUE ZEK Inverse Real FFT."
    assert zr.zek_ifft.__doc__.startswith("TRUE ZEK Inverse FFT using compensated butterfly.")
    assert "_zek_fft_butterfly" not in zr.__all__ and {"zek_fft", "zek_ifft", "zek_rfft", "zek_irfft"} <= set(zr.__all__)
    assert len(zr.__all__) == len(set(zr.__all__))
