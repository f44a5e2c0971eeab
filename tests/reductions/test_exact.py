"""The Decimal forms: each against an exact Fraction or high-precision
Decimal reference, the context they round in, and their errors."""

import decimal
import doctest
import itertools
import math
import re
import threading
from decimal import Decimal
from fractions import Fraction

import pytest
import torch

from conftest import fraction_sum

CUDA_MESSAGE = "ZEK requires CUDA tensor. Move tensor to GPU with .cuda()"


def f64(values):
    return torch.tensor(values, dtype=torch.float64)


def on_new_thread(fn):
    box = {}
    thread = threading.Thread(target=lambda: box.setdefault("result", fn()))
    thread.start()
    thread.join()
    return box["result"]


SUMS = [[1e16, 1.0, -1e16], [0.1] * 10, [1e308, 1e308, -1e308], [5e-324, 2.5, -2.5], [2.0**-30, 1.0, 2.0**60]]


@pytest.mark.parametrize("values", SUMS)
def test_sum_exact(zr, values):
    assert Fraction(zr.zek_sum_exact(f64(values))) == fraction_sum(values)


def test_sum_exact_documented_example(zr):
    # The example prints what it shows, digit for digit.
    globs = {"torch": torch, "zek_sum_exact": zr.zek_sum_exact}
    test = doctest.DocTestParser().get_doctest(zr.zek_sum_exact.__doc__, globs, "zek_sum_exact", None, 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.tries == 2 and runner.failures == 0
    assert zr.zek_sum_exact(f64([0.1] * 10)) == 10 * Decimal(0.1)


def test_mean_of_one_one_two_follows_the_thread_context(zr):
    x = f64([1.0, 1.0, 2.0])
    mean = zr.zek_mean_exact(x)  # the importing thread: 1000 digits
    assert str(mean) == "1." + "3" * 999
    assert on_new_thread(lambda: str(zr.zek_mean_exact(x))) == "1." + "3" * 27


def test_limb_sums_are_exact_on_every_thread(zr):
    x = f64([1.0, 1e-300, 2.0, -2.0])  # 1 + 1e-300 needs more than 1000 digits
    exact = Fraction(1) + Fraction(1e-300)
    assert Fraction(zr.zek_sum_exact(x)) == exact
    assert Fraction(on_new_thread(lambda: zr.zek_sum_exact(x))) == exact
    assert [Fraction(d) for d in on_new_thread(lambda: zr.zek_cumsum_exact(x))] == [
        Fraction(1), exact, 2 + exact, exact]


def reference_variance(values, unbiased):
    """The steps as documented: Decimal mean made a float64, float64
    deviations and squares, their exact sum, one division at 1000 digits."""
    with decimal.localcontext() as ctx:
        ctx.prec = 1000
        mean = float(Decimal(fraction_sum(values).numerator) / Decimal(fraction_sum(values).denominator) / len(values))
        squares = [(v - mean) * (v - mean) for v in values]
        total = fraction_sum(squares)
        return Decimal(total.numerator) / Decimal(total.denominator) / (len(values) - (1 if unbiased else 0))


@pytest.mark.parametrize("values", [[1.0, 2.0, 4.0], [1e9 + 0.1, 1e9 + 0.2, 1e9 + 0.4], [0.1, 0.7, -3.3, 1e-5]])
@pytest.mark.parametrize("unbiased", [True, False])
def test_variance_and_standard_deviation(zr, values, unbiased):
    x = f64(values)
    var = zr.zek_var_exact(x, unbiased=unbiased)
    assert var == reference_variance(values, unbiased)
    assert zr.zek_std_exact(x, unbiased) == var.sqrt()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda zr: zr.zek_mean_exact(f64([])), decimal.InvalidOperation),
        (lambda zr: zr.zek_var_exact(f64([])), decimal.InvalidOperation),
        (lambda zr: zr.zek_std_exact(f64([]), unbiased=False), decimal.InvalidOperation),
        (lambda zr: zr.zek_var_exact(f64([3.0])), decimal.InvalidOperation),
        (lambda zr: zr.zek_std_exact(f64([3.0])), decimal.InvalidOperation),
    ],
)
def test_division_by_zero_count(zr, call, error):
    with pytest.raises(error):
        call(zr)


def test_one_element_biased_variance_is_zero(zr):
    assert zr.zek_var_exact(f64([3.0]), unbiased=False) == 0
    assert zr.zek_std_exact(f64([3.0]), unbiased=0) == 0


def test_norm_exact(zr):
    values = [3.0, 4.0, 0.1]
    squares = [v * v for v in values]  # each rounded, as documented
    with decimal.localcontext() as ctx:
        ctx.prec = 1000
        total = fraction_sum(squares)
        expected = (Decimal(total.numerator) / Decimal(total.denominator)).sqrt()
    x = f64(values)
    assert zr.zek_norm_exact(x) == expected == zr.zek_norm_exact(x, p=2.5)
    with pytest.raises(TypeError, match=r"^Argument 'p' has incorrect type \(expected int, got str\)$"):
        zr.zek_norm_exact(x, "2")


def test_squares_beyond_float64_are_documented_limits(zr):
    # The squares are float64 products before the exact sum, as the help texts say.
    assert zr.zek_norm_exact(f64([1e-200, 3.0])) == 3
    assert zr.zek_norm_exact(f64([1e200])) == Decimal("Infinity")
    assert zr.zek_var_exact(f64([1e154, -1e154])) == Decimal("Infinity")  # 2e308 has no float64 sum


def test_prod_exact_is_the_sum_of_both_limbs(zr):
    x = f64([0.1, 0.2, 0.3, 7.0])
    value, error = (limb.item() for limb in zr.zek_prod(x, return_zek=True).limbs)
    assert error != 0
    result = zr.zek_prod_exact(x)
    assert Fraction(result) == Fraction(value) + Fraction(error)
    assert result != Decimal(zr.zek_prod(x).item())


@pytest.mark.parametrize("shape", [(6,), (2, 3), (3, 1, 2), ()])
def test_cumsum_exact(zr, shape):
    values = [1e16, 1.0, -1e16, 0.5, 1e-20, 3.0][: math.prod(shape)]
    x = f64(values).reshape(shape)
    decimals = zr.zek_cumsum_exact(x)
    assert [Fraction(d) for d in decimals] == [fraction_sum(values[: i + 1]) for i in range(len(values))]
    # The same Decimals, digit for digit and exponent for exponent, as the
    # one-position-at-a-time form.
    r = zr.zek_cumsum(x, return_zek=True)
    per_position = [r.to_decimal(index=idx) for idx in itertools.product(*map(range, shape))]
    assert [d.as_tuple() for d in decimals] == [d.as_tuple() for d in per_position]


@pytest.mark.parametrize(
    "values",
    [[-0.0, 1.0, -1.0, math.inf, -math.inf], [1e300, 1e-300, -1e300, 2.5, math.nan], [5e-324, -5e-324, 0.1, 1e22]],
)
def test_cumsum_exact_equals_the_per_position_form(zr, values):
    x = f64(values)
    r = zr.zek_cumsum(x, return_zek=True)
    per_position = [r.to_decimal(index=(i,)) for i in range(len(values))]
    for decimals in (zr.zek_cumsum_exact(x), on_new_thread(lambda: zr.zek_cumsum_exact(x))):
        assert [str(d) for d in decimals] == [str(d) for d in per_position]


def test_trace_exact(zr):
    m = f64([[1e16, 7.0, 7.0], [7.0, 1.0, 7.0]])
    assert zr.zek_trace_exact(m) == Decimal(1e16) + 1
    square = f64([[2.0, 9.0], [9.0, -0.5]])
    assert zr.zek_trace_exact(square) == Decimal("1.5")
    with pytest.raises(RuntimeError):
        zr.zek_trace_exact(f64(1.0))
    with pytest.raises(RuntimeError):
        zr.zek_trace_exact(torch.ones(2, 2, 2))


def test_trace_of_a_long_vector_sums_its_elements(zr, monkeypatch):
    n = 100_000  # its diagonal matrix would take 80 GB
    values = torch.linspace(-1.0, 3.0, n, dtype=torch.float64)
    exact = fraction_sum(values.tolist())
    monkeypatch.setattr(zr, "torch", _NoDiag())
    assert Fraction(zr.zek_trace_exact(values)) == exact
    assert zr.zek_trace_exact(f64([-0.0, 0.0])) == 0


class _NoDiag:
    def __getattr__(self, name):
        if name == "diag":
            raise AssertionError("torch.diag used for a vector")
        return getattr(torch, name)


def test_logsumexp_exact(zr):
    x = f64([0.5, 1.5, -2.0])
    value = zr.zek_logsumexp(x).item()
    result = zr.zek_logsumexp_exact(x)
    assert result == Decimal(value)  # Decimal(float) is the exact expansion


@pytest.mark.parametrize(
    "name, args",
    [("zek_sum_exact", ()), ("zek_mean_exact", ()), ("zek_var_exact", (True,)), ("zek_std_exact", (False,)),
     ("zek_norm_exact", (2,)), ("zek_trace_exact", ())],
)
def test_cuda_check(zr, host_off, recorder, name, args):
    with pytest.raises(RuntimeError, match=re.escape(CUDA_MESSAGE)):
        getattr(zr, name)(torch.ones(2, 2), *args)
    assert recorder.fetched == []


def test_signatures_and_first_lines(zr):
    import inspect

    assert str(inspect.signature(zr.zek_var_exact)) == "(x: 'torch.Tensor', unbiased: 'bool' = True) -> 'Decimal'"
    assert str(inspect.signature(zr.zek_cumsum_exact)) == "(x: 'torch.Tensor') -> 'List[Decimal]'"
    first = {name: getattr(zr, name).__doc__.splitlines()[0] for name in zr.__all__ if name.endswith("_exact") and "dot" not in name and "mat" not in name and "bmm" not in name}
    assert first == {
        "zek_sum_exact": "TRUE ZERO COMPUTATIONAL ERROR sum.",
        "zek_mean_exact": "TRUE ZERO COMPUTATIONAL ERROR mean.",
        "zek_var_exact": "TRUE ZERO COMPUTATIONAL ERROR variance.",
        "zek_std_exact": "TRUE ZERO COMPUTATIONAL ERROR standard deviation.",
        "zek_norm_exact": "TRUE ZERO COMPUTATIONAL ERROR L2 norm.",
        "zek_prod_exact": "TRUE ZERO COMPUTATIONAL ERROR product.",
        "zek_cumsum_exact": "TRUE ZERO COMPUTATIONAL ERROR cumulative sum.",
        "zek_trace_exact": "TRUE ZERO COMPUTATIONAL ERROR matrix trace.",
        "zek_logsumexp_exact": "TRUE ZERO COMPUTATIONAL ERROR logsumexp.",
    }


def _Swap(zr, monkeypatch, name, value, method, answer):
    """An operand whose one method rebinds a module global before it answers,
    so a call shows whether the module read that global before or after."""

    def run(*_):
        monkeypatch.setattr(zr, name, value)
        return answer

    return type("Swap", (), {method: run})()


class _Without:
    """`inner` with one attribute gone: reading it fails the test."""

    def __init__(self, inner, name):
        self._inner, self._name = inner, name

    def __getattr__(self, name):
        if name == self._name:
            raise AssertionError(f"{name} read after the swap")
        return getattr(self._inner, name)


GLOBALS_READ_FIRST = [
    # torch.sqrt(zek_var(x, unbiased=u)): sqrt is read before zek_var runs.
    ("zek_std", lambda zr, mp: mp.setattr(zr, "zek_var", lambda x, **kw: mp.setattr(zr, "torch", _Without(torch, "sqrt"))
                                          or torch.tensor(9.0, dtype=torch.float64)),
     lambda zr: zr.zek_std(f64([1.0])).item(), 3.0),
    # ZEKResult([limb / n for limb in sum_result.limbs], ...): the class before the divisions.
    ("zek_mean", lambda zr, mp: mp.setattr(zr, "zek_sum", lambda x, **kw: zr.ZEKResult(
        [torch.tensor(1.0), _Swap(zr, mp, "ZEKResult", None, "__truediv__", torch.tensor(0.0))], "cpu")),
     lambda zr: zr.zek_mean(f64([1.0, 2.0]), return_zek=True).n_limbs, 2),
    # torch.tensor(float(mean_dec), ...): torch.tensor before float().
    ("zek_var_exact", lambda zr, mp: mp.setattr(zr, "zek_mean_exact", lambda x: _Swap(
        zr, mp, "torch", _Without(torch, "tensor"), "__float__", 2.0)),
     lambda zr: zr.zek_var_exact(f64([1.0, 3.0])), 2),
    # torch.diag(x.double()): diag before the operand's double().
    ("zek_trace_exact", lambda zr, mp: None,
     lambda zr: zr.zek_trace_exact(_TraceOperand(zr)), Decimal(5)),
    # ZEKResult._fp64_to_decimal(result.item()): the class before item().
    ("zek_logsumexp_exact", lambda zr, mp: mp.setattr(zr, "zek_logsumexp", lambda x, **kw: _Swap(
        zr, mp, "ZEKResult", _Without(zr.ZEKResult, "_fp64_to_decimal"), "item", 0.5)),
     lambda zr: zr.zek_logsumexp_exact(f64([1.0])), Decimal("0.5")),
]


@pytest.mark.parametrize("name, setup, call, expected", GLOBALS_READ_FIRST, ids=[g[0] for g in GLOBALS_READ_FIRST])
def test_globals_are_read_where_the_expression_reads_them(zr, monkeypatch, name, setup, call, expected):
    monkeypatch.setattr(zr, "torch", zr.torch)  # restored after the swaps
    monkeypatch.setattr(zr, "ZEKResult", zr.ZEKResult)
    setup(zr, monkeypatch)
    assert call(zr) == expected


class _TraceOperand:
    def __init__(self, zr):
        self._zr = zr

    def dim(self):
        return 2

    def double(self):
        self._zr.torch = _Without(torch, "diag")  # undone by the test's monkeypatch
        return f64([[2.0, 9.0], [9.0, 3.0]])
