"""The module's function type: attributes, signatures, binding and its messages,
entry conversions, method binding, globals read at call time, and references."""

import gc
import inspect
import pickle
import sys

import pytest
import torch


@pytest.fixture
def t():
    return torch.tensor([1.0, 2.0, 3.0], dtype=torch.float64)


class TestAttributes:
    def test_function_attributes(self, zr):
        f = zr.zek_checksum
        assert f.__name__ == f.__qualname__ == "zek_checksum"
        assert f.__module__ == "korvex.zek_runtime"
        assert f.__doc__.startswith("Compute SHA256 checksum of ZEK result for reproducibility verification.")
        assert f.__defaults__ == (16,)
        assert f.__annotations__ == {"x": "Union[torch.Tensor, ZEKResult]", "truncate": "int", "return": "str"}
        assert list(f.__annotations__) == ["x", "truncate", "return"]
        assert str(inspect.signature(f)) == "(x: 'Union[torch.Tensor, ZEKResult]', truncate: 'int' = 16) -> 'str'"
        assert pickle.loads(pickle.dumps(f)) is f

    def test_no_defaults_is_none(self, zr):
        assert zr.zek_eq.__defaults__ is None
        assert zr.get_backend_info.__defaults__ is None

    def test_methods_bind_like_functions(self, zr, t):
        r = zr.ZEKResult([t])
        cls_attr = zr.ZEKResult.__dict__
        assert zr.ZEKResult.squeeze.__qualname__ == "ZEKResult.squeeze"
        assert r.squeeze.__self__ is r and r.squeeze.__func__ is zr.ZEKResult.squeeze
        assert str(inspect.signature(r.squeeze)) == "(dim: 'Optional[int]' = None) -> \"'ZEKResult'\""
        assert str(inspect.signature(zr.ZEKResult.view)) == "(self, *shape) -> \"'ZEKResult'\""
        assert isinstance(cls_attr["_fp64_to_decimal"], staticmethod)
        assert isinstance(zr.ZEKVerifiedResult.__dict__["checksum"], property)
        members = [k for k in cls_attr if not k.startswith("__") or k in ("__init__", "__float__", "__repr__")]
        assert members == [
            "__init__", "collapse", "to_decimal", "_fp64_to_decimal", "item", "__float__",
            "squeeze", "unsqueeze", "view", "reshape", "__repr__",
        ]

    def test_creation_order_in_namespace(self, zr):
        names = list(vars(zr))
        start = names.index("torch")
        assert names[start : start + 9] == [
            "torch", "struct", "hashlib", "Decimal", "getcontext", "Optional", "List", "Union", "Tuple",
        ]
        assert names.index("ZEKResult") < names.index("__all__") < names.index("cp")
        assert names.index("get_backend_info") < names.index("zek_checksum") < names.index("ZEKVerifiedResult")


BINDING_ERRORS = [
    ("zek_add", (1,), {}, "zek_add() takes at least 2 positional arguments (1 given)"),
    ("zek_add", (1, 2, True, 1), {}, "zek_add() takes at most 3 positional arguments (4 given)"),
    ("zek_add", (1, 2), {"foo": 1}, "zek_add() got an unexpected keyword argument 'foo'"),
    ("zek_add", (1, 2), {"x": 1}, "zek_add() got multiple values for keyword argument 'x'"),
    ("zek_add", (), {"y": 1, "return_zek": True}, "zek_add() takes at least 2 positional arguments (0 given)"),
    ("zek_mul", (1,), {"return_zek": True}, "zek_mul() takes at least 2 positional arguments (1 given)"),
    ("zek_eq", (1,), {}, "zek_eq() takes exactly 2 positional arguments (1 given)"),
    ("zek_sign", (), {}, "zek_sign() takes exactly 1 positional argument (0 given)"),
    ("zek_where", (1, 2, 3, 4), {}, "zek_where() takes exactly 3 positional arguments (4 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(zr, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(zr, name)(*args, **kwargs)
    assert str(info.value) == message


def test_method_binding_counts_self(zr):
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at least 2 positional arguments \(1 given\)$"):
        zr.ZEKResult()
    with pytest.raises(TypeError, match=r"^view\(\) takes at least 1 positional argument \(0 given\)$"):
        zr.ZEKResult.view()
    with pytest.raises(TypeError, match=r"^collapse\(\) takes exactly 1 positional argument \(2 given\)$"):
        zr.ZEKResult([]).collapse(1)


class TestEntryConversions:
    @pytest.mark.parametrize("truncate, length", [(16.9, 16), (True, 1), (2**70, 64), (-1, 63)])
    def test_int_takes_numbers_as_int_does(self, zr, t, truncate, length):
        assert len(zr.zek_checksum(t, truncate)) == length

    @pytest.mark.parametrize(
        "value, error",
        [("8", TypeError), (None, TypeError), (float("nan"), ValueError), (float("inf"), OverflowError), (1j, TypeError)],
    )
    def test_int_refusals(self, zr, t, value, error):
        with pytest.raises(error) as info:
            zr.zek_checksum(t, value)
        if value is None or isinstance(value, str):
            assert str(info.value) == (
                f"Argument 'truncate' has incorrect type (expected int, got {type(value).__name__})"
            )

    def test_conversions_run_before_the_body_in_parameter_order(self, zr):
        # truncate is converted before expected is type-tested, and both before x is used.
        with pytest.raises(TypeError, match="'truncate'"):
            zr.zek_verify(object(), None, truncate="x")
        with pytest.raises(TypeError, match=r"Argument 'expected' has incorrect type \(expected str, got NoneType\)"):
            zr.zek_verify(object(), None)

    def test_exact_types(self, zr, t):
        class MyList(list):
            pass

        for limbs in [(t,), MyList([t]), None]:
            with pytest.raises(TypeError, match=r"Argument 'limbs' has incorrect type \(expected list, got "):
                zr.ZEKResult(limbs)
        with pytest.raises(TypeError, match=r"Argument 'device' has incorrect type \(expected str, got int\)"):
            zr.ZEKResult([t], device=0)

    def test_bool_takes_truth_value_and_propagates_its_error(self, zr, t):
        class Bad:
            def __bool__(self):
                raise ZeroDivisionError("no truth")

        with pytest.raises(ZeroDivisionError):
            zr.zek_add(t, t, Bad())
        assert isinstance(zr.zek_add(t, t, "yes"), zr.ZEKResult)
        assert isinstance(zr.zek_add(t, t, None), torch.Tensor)

    def test_float_takes_real_numbers(self, zr, t):
        class Index:
            def __index__(self):
                return 2

        assert zr.zek_clamp(t, Index(), 2.5).tolist() == [2.0, 2.0, 2.5]
        with pytest.raises(TypeError):
            zr.zek_clamp(t, "1", 2.0)
        with pytest.raises(OverflowError):
            zr.zek_clamp(t, 10**400, 2.0)

    def test_str_return_is_checked(self, zr, t):
        v = zr.ZEKVerifiedResult(t)
        v._checksum = 5
        with pytest.raises(TypeError, match=r"^Expected str, got int$"):
            v.checksum


def test_globals_are_read_at_call_time(zr, t, monkeypatch):
    calls = []
    real = zr._zek_add_limbs

    def spy(*args):
        calls.append(len(args))
        return real(*args)

    monkeypatch.setattr(zr, "_zek_add_limbs", spy)
    zr.zek_add(zr.ZEKResult([t]), t)
    assert calls == [3]
    monkeypatch.delattr(zr, "_zek_add_limbs")
    with pytest.raises(NameError, match="_zek_add_limbs"):
        zr.zek_add(zr.ZEKResult([t]), t)


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_references_and_memory_stay_flat(zr):
    x = torch.rand(64, dtype=torch.float64)
    y = torch.rand(64, dtype=torch.float64)
    r = zr.ZEKResult([x, y])
    flag = object()  # truth value only; must not be kept

    def work():
        zr.zek_add(x, y)
        zr.zek_add(r, y, return_zek=True)
        zr.zek_mul(x, y, return_zek=flag)
        zr.zek_checksum(r, 8.5)
        r.reshape(8, 8).to_decimal((1, 2))
        zr.get_backend_info()
        for bad in [lambda: zr.zek_add(x), lambda: zr.zek_add(x, y, z=flag), lambda: zr.zek_checksum(x, flag)]:
            try:
                bad()
            except TypeError:
                pass

    for _ in range(200):
        work()
    gc.collect()
    before = [sys.getrefcount(o) for o in (x, y, r, flag)]
    rss = _rss_bytes()
    for _ in range(3000):
        work()
    gc.collect()
    assert [sys.getrefcount(o) for o in (x, y, r, flag)] == before
    assert _rss_bytes() - rss < 8 * 2**20


class TestEvaluationOrder:
    """Attribute reads inside one Python expression happen left to right: with
    two attributes missing, the error names the one written first."""

    @pytest.mark.parametrize(
        "make, deleted, call, first",
        [
            (lambda zr, t: zr.ZEKResult([t]), ("n_limbs", "shape"), repr, "n_limbs"),
            (lambda zr, t: zr.ZEKVerifiedResult(t), ("_checksum", "_device"), repr, "_checksum"),
            (lambda zr, t: zr.ZEKVerifiedResult(t), ("value", "_checksum"), lambda v: v.verify(), "value"),
        ],
    )
    def test_first_missing_attribute_is_reported(self, zr, t, make, deleted, call, first):
        obj = make(zr, t)
        for name in deleted:
            delattr(obj, name)
        with pytest.raises(AttributeError, match=f"'{first}'"):
            call(obj)

    def test_callee_is_looked_up_before_its_arguments(self, zr, t, monkeypatch):
        # verify() reads the global zek_verify before self.value.
        v = zr.ZEKVerifiedResult(t)
        del v.value
        monkeypatch.delattr(zr, "zek_verify")
        with pytest.raises(NameError, match="zek_verify"):
            v.verify()


class TestKeywordOnly:
    """Parameters after *operands bind by keyword only (zek_einsum)."""

    @pytest.fixture
    def einsum(self, zr):
        if not hasattr(zr, "zek_einsum"):
            pytest.skip("zek_einsum is not built yet")
        return zr.zek_einsum

    def test_signature_and_defaults(self, einsum):
        sig = inspect.signature(einsum)
        assert str(sig) == "(equation: 'str', *operands, return_zek: 'bool' = False)"
        assert sig.parameters["return_zek"].kind is inspect.Parameter.KEYWORD_ONLY
        assert einsum.__kwdefaults__ == {"return_zek": False}
        assert einsum.__defaults__ is None

    def test_binding_messages(self, einsum, t):
        with pytest.raises(TypeError, match=r"^zek_einsum\(\) takes at least 1 positional argument \(0 given\)$"):
            einsum()
        with pytest.raises(TypeError, match=r"^zek_einsum\(\) got an unexpected keyword argument 'foo'$"):
            einsum("i,i->", t, t, foo=1)
        with pytest.raises(TypeError, match=r"expected str, got int"):
            einsum(1, t, t)
        # The first positional argument is the equation, so naming it again repeats it.
        with pytest.raises(TypeError, match=r"got multiple values for keyword argument 'equation'"):
            einsum("i,i->", t, equation="i->")
