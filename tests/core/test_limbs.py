"""Error-free transformations (TwoSum, TwoProduct), the compensated sum, the
operand adapters and limb-list addition and subtraction."""

import builtins
import math
import struct
from fractions import Fraction

import pytest
import torch
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

FACTOR = 134217729.0  # 2**27 + 1
LIMIT = 2.0**500  # operands above it are split scaled down by 2**-64

SETTINGS = settings(deadline=None, max_examples=300, suppress_health_check=[HealthCheck.function_scoped_fixture])
finite = st.floats(allow_nan=False, allow_infinity=False)
# Magnitudes where neither the split nor the product error can overflow or underflow.
moderate = st.one_of(
    st.just(0.0),
    st.floats(min_value=1e-120, max_value=1e120),
    st.floats(min_value=-1e120, max_value=-1e-120),
)


def f64(v):
    return torch.tensor(v, dtype=torch.float64)


def exact(*tensors):
    return sum((Fraction(t.item()) for t in tensors), Fraction(0))


class Sym:
    """A symbolic operand: every operator the code applies is written into
    `log` in evaluation order, with its operands in the order given."""

    def __init__(self, text, log):
        self.text, self.log = text, log

    def _op(self, sign, left, right):
        out = Sym(f"({_text(left)}{sign}{_text(right)})", self.log)
        self.log.append(out.text)
        return out

    def __add__(self, other):
        return self._op("+", self, other)

    def __sub__(self, other):
        return self._op("-", self, other)

    def __mul__(self, other):
        return self._op("*", self, other)

    def __radd__(self, other):
        return self._op("+", other, self)

    def __rsub__(self, other):
        return self._op("-", other, self)

    def __rmul__(self, other):
        return self._op("*", other, self)

    def __neg__(self):
        out = Sym(f"-{self.text}", self.log)
        self.log.append(out.text)
        return out

    def __abs__(self):
        out = Sym(f"|{self.text}|", self.log)
        self.log.append(out.text)
        return out

    # Comparisons answer as for a moderate, finite value, and are logged.
    def __gt__(self, other):
        self.log.append(f"{self.text}>{other!r}")
        return False

    def __lt__(self, other):
        self.log.append(f"{self.text}<{other!r}")
        return True


def _text(x):
    return x.text if isinstance(x, Sym) else repr(x)


def two_sum_steps(a, b):
    s = f"({a}+{b})"
    v = f"({s}-{a})"
    return [s, v, f"({s}-{v})", f"({a}-({s}-{v}))", f"({b}-{v})", f"(({a}-({s}-{v}))+({b}-{v}))"]


# ---------------------------------------------------------------------------
# TwoSum


@pytest.mark.parametrize("name", ["_two_sum", "_twosum_f64"])
def test_two_sum_steps_in_order(zr, name):
    log = []
    s, e = getattr(zr, name)(Sym("a", log), Sym("b", log))
    assert log == two_sum_steps("a", "b")
    assert (s.text, e.text) == (log[0], log[-1])


@pytest.mark.parametrize("name", ["_two_sum", "_twosum_f64"])
@SETTINGS
@given(a=finite, b=finite)
def test_two_sum_is_exact(zr, name, a, b):
    assume(math.isfinite(a + b))
    s, e = getattr(zr, name)(f64(a), f64(b))
    assert s.dtype == e.dtype == torch.float64
    assert s.item() == a + b
    assert exact(s, e) == Fraction(a) + Fraction(b)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (1e16, 1.0, (1e16, 1.0)),
        (1.0, 1e16, (1e16, 1.0)),
        (0.1, 0.2, (0.30000000000000004, -2.7755575615628914e-17)),
    ],
)
def test_two_sum_on_python_floats(zr, a, b, expected):
    for fn in (zr._two_sum, zr._twosum_f64):
        out = fn(a, b)
        assert type(out) is tuple and out == expected


def test_two_sum_overflow_and_broadcast(zr):
    s, e = zr._two_sum(1e308, 1e308)
    assert s == math.inf and math.isnan(e)
    s, e = zr._two_sum(f64([1e16, 1.0, 2.0]), f64(1.0))
    assert s.tolist() == [1e16, 2.0, 3.0] and e.tolist() == [1.0, 0.0, 0.0]


def test_function_attributes(zr):
    assert zr._two_sum.__annotations__ == {
        "a": "torch.Tensor", "b": "torch.Tensor", "return": "Tuple[torch.Tensor, torch.Tensor]"}
    assert zr._twosum_f64.__annotations__ == {"a": "torch.Tensor", "b": "torch.Tensor"}
    assert zr._compensated_sum.__annotations__["terms"] == "List[torch.Tensor]"
    assert zr._zek_add_limbs.__doc__ == "Add two sets of ZEK limbs using TwoSum cascade."
    assert zr._two_sum.__module__ == "korvex.zek_runtime"
    for name in ("_two_sum", "_twosum_f64", "_two_product", "_compensated_sum", "_extract_zek_tensor",
                 "_get_zek_limbs", "_zek_add_limbs", "_zek_sub_limbs"):
        assert name not in zr.__all__


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda zr: zr._two_sum(1.0), "_two_sum() takes exactly 2 positional arguments (1 given)"),
        (lambda zr: zr._two_product(1.0, 2.0, 3.0), "_two_product() takes exactly 2 positional arguments (3 given)"),
        (lambda zr: zr._twosum_f64(a=1.0, c=2.0), "_twosum_f64() got an unexpected keyword argument 'c'"),
        (lambda zr: zr._zek_add_limbs([], []), "_zek_add_limbs() takes exactly 3 positional arguments (2 given)"),
        (lambda zr: zr._compensated_sum((f64(1.0),)),
         "Argument 'terms' has incorrect type (expected list, got tuple)"),
        (lambda zr: zr._compensated_sum(None), "Argument 'terms' has incorrect type (expected list, got NoneType)"),
    ],
)
def test_argument_errors(zr, call, message):
    with pytest.raises(TypeError) as info:
        call(zr)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# TwoProduct


def split_steps(x):
    outer = inner = f"({FACTOR!r}*{x})"
    hi = f"({outer}-({inner}-{x}))"
    return [outer, inner, f"({inner}-{x})", hi, f"({x}-{hi})"], hi, f"({x}-{hi})"


def test_two_product_splitting_steps_in_order(zr):
    assert not hasattr(torch, "fma")
    log = []
    p, e = zr._two_product(Sym("a", log), Sym("b", log))
    a_steps, ah, al = split_steps("a")
    b_steps, bh, bl = split_steps("b")
    p_text = "(a*b)"
    r1 = f"({p_text}-({ah}*{bh}))"
    r2 = f"({r1}-({al}*{bh}))"
    r3 = f"({r2}-({ah}*{bl}))"
    tail = [f"({al}*{bl})", f"({ah}*{bh})", r1, f"({al}*{bh})", r2, f"({ah}*{bl})", r3, f"(({al}*{bl})-{r3})"]
    # Moderate operands are split as they are: the range tests come first,
    # the finiteness test of p last.
    tests = ["|a|", f"|a|>{LIMIT!r}", "|b|", f"|b|>{LIMIT!r}"]
    assert log == [p_text] + tests + a_steps + b_steps + tail + [f"|{p_text}|", f"|{p_text}|<inf"]
    assert p.text == p_text and e.text == tail[-1]


@SETTINGS
@given(a=moderate, b=moderate)
def test_two_product_splitting_is_exact(zr, a, b):
    p, e = zr._two_product(f64(a), f64(b))
    assert p.item() == a * b
    assert Fraction(p.item()) + Fraction(e.item()) == Fraction(a) * Fraction(b)


def from_bits(pattern):
    return struct.unpack("<d", struct.pack("<Q", pattern))[0]


MAX = from_bits(0x7FEFFFFFFFFFFFFF)
JUST_BELOW_2 = from_bits(0x3FFFFFFFFFFFFFFF)  # 2 - 2**-52

# (a, b): operands whose splitting would overflow unscaled; the error must be
# exact wherever the product is finite.
LARGE_OPERANDS = [
    (1e301, 1.0),
    (1.0, 1e301),
    (MAX, 1.0),
    (MAX, 0.5),
    (MAX, -0.75),
    (-1.3e308, 1.1),
    (1e305, 1e-300),
    (1e305, 5e-324),  # a subnormal partner
    (3.0, 1e305),
    (JUST_BELOW_2 * 2.0**511, 2.0**511),  # p is MAX; ah*bh alone would overflow
    (1.9 * 2.0**500, 1.05 * 2.0**523),  # p just below MAX
    (2.0**511 + 2.0**460, 2.0**511 - 2.0**459),  # both operands scaled
    (0.1 * 2.0**501, 0.3 * 2.0**400),
]


@pytest.mark.parametrize("a, b", LARGE_OPERANDS)
def test_two_product_splitting_is_exact_for_large_operands(zr, a, b):
    p, e = zr._two_product(f64([a, -a]), f64([b, b]))
    assert p.tolist() == [a * b, -a * b] and math.isfinite(a * b)
    assert [Fraction(v) for v in e.tolist()] == [Fraction(a) * Fraction(b) - Fraction(a * b),
                                                 -(Fraction(a) * Fraction(b) - Fraction(a * b))]


@pytest.mark.parametrize(
    "a, b, product",
    [
        (1e300, 1e10, math.inf),
        (-MAX, 2.0, -math.inf),
        (1e200, 1e200, math.inf),
        (math.inf, 1.0, math.inf),
        (math.inf, 0.0, math.nan),
        (math.nan, 2.0, math.nan),
    ],
)
def test_two_product_error_is_zero_where_the_product_is_not_finite(zr, a, b, product):
    p, e = zr._two_product(f64([a, 3.0]), f64([b, 1.0 / 3.0]))
    assert (math.isnan(p[0].item()) if math.isnan(product) else p[0].item() == product)
    assert e[0].item() == 0.0
    assert Fraction(p[1].item()) + Fraction(e[1].item()) == 3 * Fraction(1.0 / 3.0)  # its neighbour is unharmed


@SETTINGS
@given(a=finite, b=finite)
def test_two_product_splitting_is_exact_over_the_whole_range(zr, a, b):
    p, e = zr._two_product(f64(a), f64(b))
    assert p.item() == a * b or (math.isnan(p.item()) and math.isnan(a * b))
    error = Fraction(a) * Fraction(b) - Fraction(a * b) if math.isfinite(a * b) else None
    if error is None:
        assert e.item() == 0.0
    elif Fraction(float(error)) == error:  # representable: tiny products lose it to underflow
        assert Fraction(e.item()) == error


def test_two_product_on_python_numbers(zr):
    assert zr._two_product(0.1, 0.1) == (0.010000000000000002, -8.326672684688674e-19)
    assert zr._two_product(1e301, 1.0) == (1e301, 0.0)
    assert zr._two_product(1e300, 1e10) == (math.inf, 0.0)


def exact_fma(calls):
    def fma(a, b, c):
        calls.append((a, b, c))
        if not math.isfinite(c.item()):
            return a * b + c  # fma(a, b, -inf) is -inf
        value = Fraction(a.item()) * Fraction(b.item()) + Fraction(c.item())
        return torch.tensor(float(value), dtype=torch.float64)

    return fma


def test_two_product_fused_form(zr, monkeypatch):
    calls = []
    monkeypatch.setattr(torch, "fma", exact_fma(calls), raising=False)
    a, b = f64(0.1), f64(0.1)
    p, e = zr._two_product(a, b)
    (ca, cb, neg_p), = calls
    assert ca is a and cb is b and neg_p.item() == -p.item()
    assert (p.item(), e.item()) == (0.010000000000000002, -8.326672684688674e-19)

    p, e = zr._two_product(f64(1e301), f64(1.0))
    assert (p.item(), e.item()) == (1e301, 0.0)
    p, e = zr._two_product(f64(1e300), f64(1e10))  # an overflowed product carries no error
    assert (p.item(), e.item()) == (math.inf, 0.0)
    monkeypatch.delattr(torch, "fma")
    calls.clear()
    p, e = zr._two_product(f64(0.1), f64(0.1))  # asked anew: the splitting form now
    assert (p.item(), e.item()) == (0.010000000000000002, -8.326672684688674e-19) and calls == []


def test_two_product_fused_steps_in_order(zr, monkeypatch):
    log = []
    monkeypatch.setattr(torch, "fma", lambda a, b, c: Sym(f"fma({a.text},{b.text},{c.text})", log), raising=False)
    p, e = zr._two_product(Sym("a", log), Sym("b", log))
    assert log == ["(a*b)", "-(a*b)", "|(a*b)|", "|(a*b)|<inf"]
    assert e.text == "fma(a,b,-(a*b))"


def test_two_product_asks_hasattr_of_the_module_global(zr, monkeypatch):
    class Torch:
        def __init__(self, error):
            self.error = error

        def __getattr__(self, name):
            return getattr(torch, name)

        @property
        def fma(self):
            raise self.error

    monkeypatch.setattr(zr, "torch", Torch(AttributeError("no fma here")))
    p, e = zr._two_product(f64(3.0), f64(5.0))  # AttributeError means absent
    assert (p.item(), e.item()) == (15.0, 0.0)
    monkeypatch.setattr(zr, "torch", Torch(RuntimeError("broken lookup")))
    with pytest.raises(RuntimeError, match="broken lookup"):
        zr._two_product(f64(3.0), f64(5.0))


# ---------------------------------------------------------------------------
# Compensated sum


def test_compensated_sum(zr, monkeypatch):
    s, e = zr._compensated_sum([])
    assert s is not e and s.shape == e.shape == ()
    assert s.dtype == e.dtype == torch.get_default_dtype() and s.item() == e.item() == 0.0

    t = f64([1.0, 2.0])
    s, e = zr._compensated_sum([t])
    assert s is not t and s.tolist() == [1.0, 2.0] and e.tolist() == [0.0, 0.0]

    terms = [f64(1e16), f64(1.0), f64(1.0), f64(-1e16)]
    s, e = zr._compensated_sum(terms)
    assert (s.item(), e.item()) == (0.0, 2.0)  # the plain sum loses both ones

    calls, real = [], zr._two_sum

    def spy(a, b):
        calls.append(b)
        return list(real(a, b))  # any pair of two values unpacks

    monkeypatch.setattr(zr, "_two_sum", spy)
    s, e = zr._compensated_sum(terms)
    assert [c is t for c, t in zip(calls, terms[1:])] == [True, True, True]
    assert (s.item(), e.item()) == (0.0, 2.0)


def test_compensated_sum_unpacks_exactly_two(zr, monkeypatch):
    monkeypatch.setattr(zr, "_two_sum", lambda a, b: (a, b, a))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        zr._compensated_sum([f64(1.0), f64(2.0)])
    monkeypatch.setattr(zr, "_two_sum", lambda a, b: (a,))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        zr._compensated_sum([f64(1.0), f64(2.0)])


# ---------------------------------------------------------------------------
# Operand adapters


def test_extract_zek_tensor(zr):
    t = torch.tensor([1.0, 2.0], dtype=torch.float32)
    out, flag = zr._extract_zek_tensor(t)
    assert out is t and flag is False
    r = zr.ZEKResult([f64(1e-17), f64(1.0), f64(-1.0)])
    out, flag = zr._extract_zek_tensor(r)
    assert flag is True and out.item() == 1e-17


def test_get_zek_limbs(zr):
    class Sub(zr.ZEKResult):
        pass

    limbs = [f64(1.0)]
    r = Sub(limbs)
    got = zr._get_zek_limbs(r)
    assert got is limbs
    got.append(f64(2.0))
    assert len(r.limbs) == 2
    t = torch.tensor([1.5], dtype=torch.float32)
    wrapped = zr._get_zek_limbs(t)
    assert type(wrapped) is list and len(wrapped) == 1 and wrapped[0].dtype == torch.float64
    with pytest.raises(AttributeError):
        zr._get_zek_limbs(1.5)


# ---------------------------------------------------------------------------
# Limb-list addition and subtraction


def values(r):
    return [l.item() for l in r.limbs]


@pytest.mark.parametrize(
    "x, y, expected",
    [
        ([1.0], [1e16], [1e16, 1.0]),
        ([1e16], [1.0], [1e16, 1.0]),
        ([1.0], [2.0], [3.0]),
        ([1.0], [-1.0], [0.0]),
        ([1e16, 1.0], [1.0], [1e16, 1.0, 1.0]),
        ([2.0**53], [1.0, 1.0], [2.0**53, 1.0, 1.0]),
    ],
)
def test_add_limbs_cases(zr, x, y, expected):
    r = zr._zek_add_limbs([f64(v) for v in x], [f64(v) for v in y], "cuda:0")
    assert type(r) is zr.ZEKResult and r.device == "cuda:0"
    assert values(r) == expected


def test_add_limbs_single_and_empty(zr):
    a = torch.zeros(0)
    r = zr._zek_add_limbs([a], [], "cpu")
    assert r.limbs[0] is a and r.n_limbs == 1  # no key is computed for a lone limb
    assert zr._zek_add_limbs([], [a], "cpu").limbs[0] is a
    empty = zr._zek_add_limbs([], [], "cpu")
    assert type(empty) is zr.ZEKResult and empty.n_limbs == 0 and empty.limbs == []
    assert empty.collapse().item() == 0.0
    assert zr._zek_sub_limbs([], [], "cpu").n_limbs == 0
    with pytest.raises(TypeError, match="Argument 'device'"):
        zr._zek_add_limbs([a], [], None)


def test_add_limbs_leaves_inputs_alone(zr):
    x, y = [f64(1.0)], [f64(1e16)]
    x_copy, y_copy = list(x), list(y)
    zr._zek_add_limbs(x, y, "cpu")
    assert x == x_copy and y == y_copy
    assert x[0].item() == 1.0


@SETTINGS
@given(st.lists(st.floats(min_value=-1e200, max_value=1e200), min_size=1, max_size=4), st.integers(0, 4))
def test_add_limbs_keeps_the_exact_value(zr, limbs, cut):
    x, y = [f64(v) for v in limbs[:cut]], [f64(v) for v in limbs[cut:]]
    r = zr._zek_add_limbs(x, y, "cpu")
    assert 1 <= r.n_limbs <= 4
    assert exact(*r.limbs) == sum(map(Fraction, limbs), Fraction(0))
    # the running sum comes first: the plain sum in order of decreasing magnitude
    if len(limbs) > 1:
        running = 0.0
        for v in sorted(limbs, key=lambda v: -abs(v)):
            running += v
        assert r.limbs[0].item() == running
        assert all(l.item() != 0 for l in r.limbs[1:])


def test_add_limbs_stable_sort_ties(zr):
    # Three limbs of equal largest magnitude: they are added in concatenated
    # order (x's first, each list in its own order), which decides the errors.
    big = 2.0**53
    a, b, c = f64([big, 1.0]), f64([1.0, big]), f64([big, big])
    assert values_of(zr._zek_add_limbs([a], [b, c], "cpu")) == [[2 * big, 2 * big], [1.0, 1.0]]
    assert values_of(zr._zek_add_limbs([a], [c, b], "cpu")) == [[2 * big, 2 * big], [0.0, 1.0], [1.0, 0.0]]
    assert values_of(zr._zek_add_limbs([c], [a, b], "cpu")) == [[2 * big, 2 * big], [0.0, 1.0], [1.0, 0.0]]
    assert values_of(zr._zek_add_limbs([a, b], [c], "cpu")) == [[2 * big, 2 * big], [1.0, 1.0]]


def values_of(r):
    return [l.tolist() for l in r.limbs]


def test_add_limbs_retention_is_whole_tensor(zr):
    r = zr._zek_add_limbs([f64([1e16, 1.0])], [f64([1.0, 1.0])], "cpu")
    assert values_of(r) == [[1e16, 2.0], [1.0, 0.0]]  # kept whole, its zero included
    # An overflowed element gets a zero error and costs its neighbours nothing.
    overflowed = zr._zek_add_limbs([f64([1e16, math.inf])], [f64([1.0, 1.0])], "cpu")
    assert values_of(overflowed) == [[1e16, math.inf], [1.0, 0.0]]
    neg_zero = zr._zek_add_limbs([f64([-0.0])], [f64([-0.0])], "cpu")
    assert neg_zero.n_limbs == 1


@pytest.mark.parametrize(
    "x_limbs, y_limbs, index, value",
    [
        ([[1e16, math.inf]], [[1.0, 1.0]], (0,), 10**16 + 1),
        ([[1e16, math.nan]], [[1.0, 1.0]], (0,), 10**16 + 1),
        ([[math.inf, 1e16]], [[1.0, -1.0]], (1,), 10**16 - 1),
        ([[1e16, -math.inf], [1.0, 0.0]], [[1.0, math.inf]], (0,), 10**16 + 2),
        ([[1e308, 2.0**-60]], [[1e308, 1.0]], (1,), 1 + Fraction(2) ** -60),  # element 0 overflows
    ],
)
def test_add_limbs_non_finite_element_costs_no_other_its_error(zr, x_limbs, y_limbs, index, value):
    r = zr.zek_add(zr.ZEKResult([f64(l) for l in x_limbs], "cpu"), f64(y_limbs[0]), return_zek=True)
    assert Fraction(r.to_decimal(index)) == value
    assert not any(l.isnan().any() for l in r.limbs[1:])  # no error limb holds a NaN


def test_add_limbs_four_limb_cap(zr):
    x = [f64(v) for v in (1e48, 1e32, 1e16, 1.0)]
    y = [f64(v) for v in (3e40, 3e24, 3e8, 0.5)]
    r = zr._zek_add_limbs(x, y, "cpu")
    assert r.n_limbs == 4
    mags = [abs(l.item()) for l in r.limbs]
    assert mags == sorted(mags, reverse=True)
    running = 0.0
    for v in sorted((t.item() for t in x + y), key=abs, reverse=True):
        running += v
    assert r.limbs[0].item() == running
    # the cap drops the smallest errors: their value is missing from the result
    assert exact(*r.limbs) != exact(*x, *y)

    # exactly four entries after the cascade stay in cascade order
    four = zr._zek_add_limbs([f64(1e16), f64(1.0)], [f64(2.5), f64(0.25)], "cpu")
    assert values(four) == [1e16 + 4, 0.5, -1.0, 0.25]


def test_add_limbs_sorts_with_a_fresh_key_each_time(zr, monkeypatch):
    keys, key_functions = [], []

    def spy(iterable, *, key):
        key_functions.append(key)
        items = list(iterable)
        keys.append([key(t) for t in items])
        return builtins.sorted(items, key=key)

    monkeypatch.setattr(zr, "sorted", spy, raising=False)
    x = [f64(v) for v in (1e48, 1e32, 1e16, 1.0)]
    y = [f64(v) for v in (3e40, 3e24, 3e8, 0.5)]
    zr._zek_add_limbs(x, y, "cpu")
    assert len(key_functions) == 2 and key_functions[0] is not key_functions[1]
    assert all(k.__name__ == "<lambda>" for k in key_functions)
    assert keys[0] == [-v.item() for v in x + y]
    assert keys[0][0] == -1e48 and isinstance(keys[0][0], float)


def test_sub_limbs(zr, monkeypatch):
    t = f64([1.0, -2.0, 0.5])
    r = zr._zek_sub_limbs([t], [t], "cpu")
    assert values_of(r) == [[0.0, 0.0, 0.0]]
    r = zr._zek_sub_limbs([f64(1.0)], (f64(-1e16),), "cpu")  # any iterable of limbs
    assert values(r) == [1e16, 1.0]

    calls = []
    monkeypatch.setattr(zr, "_zek_add_limbs", lambda *args: calls.append(args) or "added")
    x = [f64(1.0)]
    assert zr._zek_sub_limbs(x, [f64(2.0)], "dev") == "added"
    (cx, cy, cd), = calls
    assert cx is x and [l.item() for l in cy] == [-2.0] and cd == "dev"


def test_add_limbs_of_tensors_without_elements(zr):
    # An empty limb has no largest magnitude; it sorts as a zero limb, so empty
    # operands go through the limb road as they do through the kernel road.
    e = torch.empty(0, 3, dtype=torch.float64)
    r = zr._zek_add_limbs([e, e.clone()], [e.clone()], "cpu")
    assert r.n_limbs == 1 and r.limbs[0].shape == (0, 3)
    assert zr.zek_add(zr.ZEKResult([e], "cpu"), e).shape == (0, 3)
    assert zr.zek_sub(e, zr.ZEKResult([e, e], "cpu"), return_zek=True).collapse().shape == (0, 3)
