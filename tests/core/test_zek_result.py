"""ZEKResult: construction, collapse, item, the shape operations and the text form."""

import inspect
import math
import struct

import pytest
import torch
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st


def f64(v):
    return torch.tensor(v, dtype=torch.float64)


def bits(values):
    """The float64 bit patterns, so that -0.0 and NaN payloads count."""
    return [struct.pack("<d", v) for v in values]


def cascade(limbs):
    """The TwoSum cascade on Python floats (IEEE double, like float64 tensors)."""
    result, carry = limbs[0], 0.0
    for limb in limbs[1:]:
        s = result + limb
        v = s - result
        e = (result - (s - v)) + (limb - v)
        result, carry = s, carry + e
    # Nothing dropped: the plain sum itself, whose zero has the sign float64
    # addition of the limbs gives (carry starts at +0.0).
    return result + carry if carry != 0 else result


# ---------------------------------------------------------------------------
# The class itself


def test_class_members_in_body_order_and_signatures(zr):
    cls = zr.ZEKResult
    assert cls.__module__ == "korvex.zek_runtime"
    assert cls.__qualname__ == "ZEKResult"
    assert cls.__bases__ == (object,)
    assert cls.__doc__.splitlines()[0] == "ZEK (Tarrow Lossless Arithmetic) Result Container."
    own = [k for k in vars(cls) if k not in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")]
    assert own == ["__init__", "collapse", "to_decimal", "_fp64_to_decimal", "item", "__float__",
                   "squeeze", "unsqueeze", "view", "reshape", "__repr__"]
    assert isinstance(vars(cls)["_fp64_to_decimal"], staticmethod)
    assert str(inspect.signature(cls.__init__)) == "(self, limbs: 'List[torch.Tensor]', device: 'str' = 'cuda')"
    assert cls.squeeze.__annotations__ == {"dim": "Optional[int]", "return": "'ZEKResult'"}
    assert str(inspect.signature(cls.view)) == "(self, *shape) -> \"'ZEKResult'\""
    assert cls.collapse.__qualname__ == "ZEKResult.collapse"
    assert cls.collapse.__doc__.startswith("Collapse limbs to single FP64 tensor using TwoSum cascade.")


def test_fields(zr):
    limbs = [torch.zeros(2, 3, dtype=torch.float32), torch.zeros(2, 3)]
    r = zr.ZEKResult(limbs, "cuda:1")
    assert r.limbs is limbs
    assert (r.device, r.n_limbs, r.shape, r.dtype) == ("cuda:1", 2, torch.Size([2, 3]), torch.float64)
    assert repr(r) == str(r) == "ZEKResult(n_limbs=2, shape=torch.Size([2, 3]))"


def test_empty(zr):
    r = zr.ZEKResult([])
    assert (r.n_limbs, r.shape, r.dtype, r.device) == (0, (), torch.float64, "cuda")
    c = r.collapse()
    assert c.dtype == torch.float64 and c.shape == () and c.device == torch.tensor(0.0).device
    assert c.item() == 0.0
    assert r.item() == 0.0 and float(r) == 0.0
    assert repr(r) == "ZEKResult(n_limbs=0, shape=())"


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "args, message",
    [
        (((f64(1.0),),), "Argument 'limbs' has incorrect type (expected list, got tuple)"),
        ((ListSub([f64(1.0)]),), "Argument 'limbs' has incorrect type (expected list, got ListSub)"),
        ((None,), "Argument 'limbs' has incorrect type (expected list, got NoneType)"),
        (([f64(1.0)], None), "Argument 'device' has incorrect type (expected str, got NoneType)"),
        (([f64(1.0)], 0), "Argument 'device' has incorrect type (expected str, got int)"),
        (((f64(1.0),), 0), "Argument 'limbs' has incorrect type (expected list, got tuple)"),  # limbs first
        ((), "__init__() takes at least 2 positional arguments (1 given)"),
        (([], "cuda", 1), "__init__() takes at most 3 positional arguments (4 given)"),
    ],
)
def test_constructor_argument_errors(zr, args, message):
    with pytest.raises(TypeError) as info:
        zr.ZEKResult(*args)
    assert str(info.value) == message


def test_constructor_keyword_errors(zr):
    with pytest.raises(TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'dev'$"):
        zr.ZEKResult([], dev="cpu")
    with pytest.raises(TypeError, match=r"^__init__\(\) got multiple values for keyword argument 'limbs'$"):
        zr.ZEKResult([], limbs=[])
    assert zr.ZEKResult(device="cpu", limbs=[]).device == "cpu"


def test_first_limb_without_shape(zr):
    with pytest.raises(AttributeError):
        zr.ZEKResult([1.0, f64(1.0)])
    # only the first limb is looked at
    assert zr.ZEKResult([f64(1.0), "not a tensor"]).n_limbs == 2


# ---------------------------------------------------------------------------
# collapse


def test_collapse_one_limb(zr):
    limb = f64([1.0, 2.0])
    assert zr.ZEKResult([limb]).collapse() is limb
    single = torch.tensor([1.5], dtype=torch.float32)
    out = zr.ZEKResult([single]).collapse()
    assert out.dtype == torch.float64 and out is not single and out.tolist() == [1.5]


@pytest.mark.parametrize(
    "limbs, expected",
    [
        ([1e-17, 1.0, -1.0], 1e-17),  # left-to-right addition would give 0.0
        ([2.0**53, 1.0, 1.0], 2.0**53 + 2),  # left-to-right addition would give 2**53
        ([1.0, 1e-17], 1.0),
    ],
)
def test_collapse_stored_order_cases(zr, limbs, expected):
    out = zr.ZEKResult([f64(v) for v in limbs]).collapse()
    assert out.dtype == torch.float64 and out.shape == ()
    assert out.item() == expected


@settings(deadline=None, max_examples=150, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    st.lists(
        st.lists(st.floats(allow_nan=False, allow_infinity=False, min_value=-1e300, max_value=1e300),
                 min_size=3, max_size=3),
        min_size=2, max_size=5,
    )
)
def test_collapse_matches_the_cascade_bit_for_bit(zr, columns):
    limbs = [f64(col) for col in columns]
    out = zr.ZEKResult(limbs).collapse().tolist()
    expected = [cascade([col[j] for col in columns]) for j in range(3)]
    assert bits(out) == bits(expected)


@pytest.mark.parametrize(
    "limbs, expected",
    [
        ([math.inf, 0.0], math.inf),
        ([-math.inf, 1.0, 1e-17], -math.inf),
        ([1.0, math.inf], math.inf),
        ([1e308, 1e308], math.inf),  # the running sum overflows
        ([math.inf, -math.inf], math.nan),
        ([math.nan, 1.0], math.nan),
    ],
)
def test_collapse_non_finite_gives_the_plain_sum(zr, limbs, expected):
    out = zr.ZEKResult([f64(v) for v in limbs]).collapse().item()
    if math.isnan(expected):
        assert math.isnan(out)
    else:
        assert out == expected


@pytest.mark.parametrize(
    "limbs, expected",
    [
        ([-0.0, -0.0], -0.0),
        ([-0.0, -0.0, -0.0, -0.0], -0.0),
        ([-0.0, 0.0], 0.0),  # float64 addition: -0.0 + 0.0 is +0.0
        ([0.0, -0.0], 0.0),
        ([1.0, -1.0], 0.0),
        ([-1e16, 1.0, 1e16, -1.0], 0.0),  # the carry cancels the running sum exactly
        ([-5e-324, 5e-324], 0.0),
    ],
)
def test_collapse_zero_sign_is_float64_addition(zr, limbs, expected):
    out = zr.ZEKResult([f64(v) for v in limbs]).collapse()
    assert bits([out.item()]) == bits([expected])
    columns = zr.ZEKResult([f64([v, 1.0]) for v in limbs]).collapse()  # element by element
    assert bits(columns.tolist()[:1]) == bits([expected])


def test_collapse_non_finite_element_leaves_finite_ones_exact(zr):
    limbs = [f64([math.inf, 1e-17]), f64([0.0, 1.0]), f64([0.0, -1.0])]
    assert zr.ZEKResult(limbs).collapse().tolist() == [math.inf, 1e-17]


def test_collapse_broadcasts_like_torch(zr):
    out = zr.ZEKResult([f64([1.0, 2.0]), f64(0.5)]).collapse()
    assert out.shape == (2,)
    assert out.tolist() == [1.5, 2.5]


def test_collapse_goes_by_n_limbs(zr):
    limbs = [f64(1.0), f64(2.0)]
    r = zr.ZEKResult(limbs)
    limbs.append(f64(4.0))
    assert r.collapse().item() == 3.0
    assert repr(r) == "ZEKResult(n_limbs=2, shape=torch.Size([]))"
    assert r.reshape(1).n_limbs == 3

    shrunk = [f64(1.0), f64(2.0), f64(4.0)]
    r = zr.ZEKResult(shrunk)
    del shrunk[2]
    with pytest.raises(IndexError):
        r.collapse()


def test_collapse_of_an_emptied_limb_list(zr):
    limbs = [f64(1.0)]
    r = zr.ZEKResult(limbs)
    limbs.clear()
    for method in (r.collapse, r.item, r.__float__):
        with pytest.raises(IndexError, match="emptied after construction"):
            method()


def test_collapse_reads_torch_at_call_time(zr, monkeypatch):
    seen = []

    class Spy:
        def __getattr__(self, name):
            seen.append(name)
            return getattr(torch, name)

    monkeypatch.setattr(zr, "torch", Spy())
    zr.ZEKResult([f64(1.0), f64(2.0)]).collapse()
    assert "zeros_like" in seen


# ---------------------------------------------------------------------------
# item and float()


def test_item_is_the_first_element_in_row_major_order(zr):
    limbs = [f64([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]).t(), f64(0.25)]
    r = zr.ZEKResult(limbs)
    assert r.item() == 1.25
    assert isinstance(r.item(), float)
    assert float(zr.ZEKResult([f64(0.5)])) == 0.5


def test_item_of_an_empty_tensor_fails_in_torch(zr):
    with pytest.raises(IndexError):
        zr.ZEKResult([torch.zeros(0, dtype=torch.float64)]).item()


# ---------------------------------------------------------------------------
# Shape operations


def test_shape_operations(zr):
    limbs = [f64([[1.0, 2.0, 3.0]]), f64([[4.0, 5.0, 6.0]])]
    r = zr.ZEKResult(limbs, "cuda:7")
    cases = [
        (r.squeeze(), (3,)),
        (r.squeeze(0), (3,)),
        (r.squeeze(0.9), (3,)),  # int(0.9) == 0
        (r.squeeze(1), (1, 3)),
        (r.unsqueeze(0), (1, 1, 3)),
        (r.unsqueeze(True), (1, 1, 3)),
        (r.view(-1), (3,)),
        (r.view(3, 1), (3, 1)),
        (r.reshape(3), (3,)),
        (r.reshape((1, 3, 1)), (1, 3, 1)),
    ]
    for out, shape in cases:
        assert type(out) is zr.ZEKResult
        assert out.device == "cuda:7" and out.n_limbs == 2 and out.shape == shape
        assert [tuple(l.shape) for l in out.limbs] == [shape, shape]
    # the views share storage with the old limbs; the old object is unchanged
    v = r.view(-1)
    v.limbs[0][0] = 9.0
    assert limbs[0][0, 0].item() == 9.0
    assert r.shape == (1, 3) and r.limbs is limbs


def test_shape_operation_errors(zr):
    r = zr.ZEKResult([f64([[1.0, 2.0, 3.0]])])
    with pytest.raises(TypeError, match=r"^Argument 'dim' has incorrect type \(expected int, got str\)$"):
        r.squeeze("0")
    with pytest.raises(TypeError, match=r"^Argument 'dim' has incorrect type \(expected int, got NoneType\)$"):
        r.unsqueeze(None)
    with pytest.raises(TypeError, match=r"^unsqueeze\(\) takes exactly 2 positional arguments \(1 given\)$"):
        r.unsqueeze()
    with pytest.raises(TypeError):
        r.view()  # torch's own complaint
    with pytest.raises(RuntimeError):
        r.view(4)
    r.device = None
    with pytest.raises(TypeError, match="Argument 'device'"):
        r.squeeze()


def test_shape_operations_build_the_module_class(zr, monkeypatch):
    class Sub(zr.ZEKResult):
        pass

    s = Sub([f64([1.0])], "cpu")
    assert type(s.view(1)) is zr.ZEKResult
    assert repr(s) == "ZEKResult(n_limbs=1, shape=torch.Size([1]))"
    monkeypatch.setattr(zr, "ZEKResult", Sub)
    assert type(zr.ZEKResult([f64([1.0])]).view(1)) is Sub
