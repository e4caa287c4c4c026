"""The evaluator: what code may be, what it sees, and how its result is bounded."""

import asyncio
import enum
import json
import sys

import pytest

from app.libs.runtime_debug_eval import (
    MAX_CODE_BYTES,
    MAX_RESULT_BYTES,
    DebugEvalError,
    _Bounding,
    bounded_result,
    evaluate,
    inspect_runtime,
)

LIMIT = {"value": None, "truncated": True, "reason": "result byte limit"}
NON_JSON = "<non-JSON object; inspect explicitly>"


class Backend:
    def __init__(self):
        self.counter = 0

    async def answer(self):
        await asyncio.sleep(0)
        return 41


def run(code, backend=None):
    return asyncio.run(evaluate(code, backend if backend is not None else Backend()))


CODE = [
    ("expression", "1 + 1", {"value": 2, "truncated": False}),
    ("statements setting result", "x = 2\nresult = x + 3", {"value": 5, "truncated": False}),
    ("statements without result", "x = 2", {"value": None, "truncated": False}),
    ("top-level await", "await asyncio.sleep(0, 'slept')", {"value": "slept", "truncated": False}),
    ("await then expression", "(await asyncio.sleep(0)) or 7", {"value": 7, "truncated": False}),
    ("statements with await", "await asyncio.sleep(0)\nresult = 3", {"value": 3, "truncated": False}),
    ("coroutine result", "backend.answer()", {"value": 41, "truncated": False}),
    ("names in order", "list(globals())[:3]", {"value": ["backend", "asyncio", "inspect_runtime"], "truncated": False}),
    ("inspect", "inspect_runtime().isclass(int)", {"value": True, "truncated": False}),
    ("32,768 bytes", "1" + " " * (MAX_CODE_BYTES - 1), {"value": 1, "truncated": False}),
    ("tuple", "(1, 'a')", {"value": [1, "a"], "truncated": False}),
]


@pytest.mark.parametrize("name,code,expected", CODE, ids=[case[0] for case in CODE])
def test_code(name, code, expected):
    assert run(code) == expected


@pytest.mark.parametrize("code", [
    "", " \n\t ", "1" + " " * MAX_CODE_BYTES, "1#" + "é" * (MAX_CODE_BYTES // 2),
])
def test_blank_or_oversized_code_is_refused_before_compiling(code):
    with pytest.raises(DebugEvalError) as raised:
        run(code)
    assert raised.value.code == "runtimeDebug.invalidCode"
    assert str(raised.value) == "Code must be nonempty and at most 32 KiB"
    assert isinstance(raised.value, ValueError)


@pytest.mark.parametrize("code,failure", [
    ("1 +", SyntaxError), ("1 / 0", ZeroDivisionError), ("x = 1\nx", None), ("2 ** 64", OverflowError),
])
def test_failures_propagate(code, failure):
    if failure is None:  # each evaluation has its own namespace
        run("y = 1")
        failure, code = NameError, "y"
    with pytest.raises(failure):
        run(code)


def test_the_backend_is_the_live_object():
    backend = Backend()
    run("backend.counter += 1", backend)
    run("backend.counter += 1", backend)
    assert backend.counter == 2


def test_inspect_unavailable(monkeypatch):
    assert inspect_runtime() is sys.modules["inspect"]
    monkeypatch.setitem(sys.modules, "inspect", None)
    with pytest.raises(DebugEvalError) as raised:
        run("inspect_runtime()")
    assert (raised.value.code, str(raised.value)) == ("runtimeDebug.inspectUnavailable", "Python inspect is unavailable")


def nested(levels):
    value: list = []
    for _ in range(levels - 1):
        value = [value]
    return value


def cycle():
    value: list = [1]
    value.append(value)
    return value


class Own:
    pass


class Text(str):
    pass


class Number(int):
    pass


class Colour(enum.IntEnum):
    RED = 1


SHARED = [1]

BOUNDED = [
    ("text of 4096", "x" * 4096, "x" * 4096, False),
    ("text of 5000", "x" * 5000, "x" * 4096, True),
    ("3000 items", list(range(3000)), list(range(2047)), True),
    ("cycle", cycle(), [1, "<cycle/shared>"], True),
    ("shared", {"a": SHARED, "b": SHARED}, {"a": [1], "b": "<cycle/shared>"}, True),
    ("long key", {"k" * 2000: 1, "ok": 2}, {"ok": 2}, True),
    ("key of 1024", {"k" * 1024: 1}, {"k" * 1024: 1}, False),
    ("integer key", {1: "a", "ok": 2}, {"ok": 2}, True),
    ("set", {1, 2}, NON_JSON, True),
    ("own class", Own(), NON_JSON, True),
    ("str subclass", Text("a"), NON_JSON, True),
    ("int subclass", Number(1), NON_JSON, True),
    ("int enum", [Colour.RED], [NON_JSON], True),
    ("module", sys, NON_JSON, True),
    ("2 ** 5000", 2**5000, "<large integer>", True),
    ("non-finite", [float("inf"), float("-inf"), float("nan"), 1.5], ["inf", "-inf", "nan", 1.5], False),
    ("scalars", [None, True, False, -(2**63), 2**64 - 1, ""], [None, True, False, -(2**63), 2**64 - 1, ""], False),
]


@pytest.mark.parametrize("name,value,bounded,truncated", BOUNDED, ids=[case[0] for case in BOUNDED])
def test_bounded_result(name, value, bounded, truncated):
    assert bounded_result(value) == {"value": bounded, "truncated": truncated}


def test_nesting_stops_below_depth_twelve():
    record = bounded_result(nested(20))
    value = record["value"]
    for _ in range(12):
        assert isinstance(value, list) and len(value) == 1
        value = value[0]
    assert value == ["<limit>"]
    assert record["truncated"] is True


def test_wide_integers_pass_the_visitor_but_fail_the_result():
    # The visitor passes up to 4096 bits; the pipe carries only the 64-bit ranges.
    bounding = _Bounding()
    assert bounding.visit(2**4095, 0) == 2**4095 and not bounding.truncated
    for value in (2**4095, 2**64, -(2**63) - 1, {"deep": [1, 2**70]}):
        with pytest.raises(OverflowError, match="outside the pipe's 64-bit range"):
            bounded_result(value)


def exact_size_value(size):
    """A list of texts whose result record encodes to exactly `size` bytes."""
    texts = ["x" * 4096] * 15
    base = len(json.dumps({"value": texts + [""], "truncated": False}, separators=(",", ":")))
    return texts + ["x" * (size - base)]


def test_the_result_byte_limit():
    assert bounded_result(exact_size_value(MAX_RESULT_BYTES))["truncated"] is False
    assert bounded_result(exact_size_value(MAX_RESULT_BYTES + 1)) == LIMIT
    assert bounded_result({f"k{i}": "v" * 100 for i in range(1000)}) == LIMIT


def test_text_that_cannot_be_encoded_fails_the_measurement():
    with pytest.raises(UnicodeEncodeError):
        bounded_result(["\ud800"])
