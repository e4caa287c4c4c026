"""Evaluation of one piece of diagnostic code inside the app, with its result bounded to a small
JSON-safe form that can always be sent back over the pipe."""

import asyncio
import importlib
import json
import math
import types
from typing import Any

MAX_CODE_BYTES = 32768
MAX_RESULT_BYTES = 65536

COMPILE_FILENAME = "<zov-runtime-eval>"
ALLOW_TOP_LEVEL_AWAIT = 0x2000

_BUDGET = 2048
_MAX_DEPTH = 12
_MAX_TEXT = 4096
_MAX_KEY = 1024
_MAX_INT_BITS = 4096
# What the pipe carries of an integer; a wider one cannot be answered.
_PIPE_INT_MIN = -(1 << 63)
_PIPE_INT_MAX = (1 << 64) - 1

LIMIT_MARKER = "<limit>"
NON_JSON_MARKER = "<non-JSON object; inspect explicitly>"
LARGE_INTEGER_MARKER = "<large integer>"
SHARED_MARKER = "<cycle/shared>"
RESULT_BYTE_LIMIT = "result byte limit"

_SCALARS = (bool, int, float, str)
_CONTAINERS = (dict, list, tuple)


class DebugEvalError(ValueError):
    """A refusal of the evaluator, answered with its own code."""

    def __init__(self, code: str, message: str) -> None:
        super().__init__(message)
        self.code = code


def inspect_runtime() -> types.ModuleType:
    """The interpreter's inspect module, for the evaluated code."""
    try:
        return importlib.import_module("inspect")
    except ImportError as error:
        raise DebugEvalError("runtimeDebug.inspectUnavailable", "Python inspect is unavailable") from error


async def evaluate(code: str, backend: Any) -> dict[str, Any]:
    """Runs `code` (one expression, or statements that may set `result`; `await` allowed at the top
    level) and gives its bounded result. Failures of compiling, running and measuring propagate."""
    if not code.strip() or len(code.encode("utf-8")) > MAX_CODE_BYTES:
        raise DebugEvalError("runtimeDebug.invalidCode", "Code must be nonempty and at most 32 KiB")
    namespace: dict[str, Any] = {"backend": backend, "asyncio": asyncio, "inspect_runtime": inspect_runtime}
    try:
        compiled = compile(code, COMPILE_FILENAME, "eval", flags=ALLOW_TOP_LEVEL_AWAIT, dont_inherit=True)
        expression = True
    except SyntaxError:
        compiled = compile(code, COMPILE_FILENAME, "exec", flags=ALLOW_TOP_LEVEL_AWAIT, dont_inherit=True)
        expression = False
    value = eval(compiled, namespace, namespace)
    if isinstance(value, types.CoroutineType):
        value = await value
    if not expression:
        value = namespace.get("result")
    return bounded_result(value)


def bounded_result(value: Any) -> dict[str, Any]:
    """The result record of `value`, or the limit record when its compact JSON is too large."""
    bounding = _Bounding()
    record = {"value": bounding.visit(value, 0), "truncated": bounding.truncated}
    if bounding.wide_integer:
        # Within the visitor's 4096 bits but beyond what the pipe carries: failing here answers
        # the request, where failing in the reply write would leave it unanswered.
        raise OverflowError("result holds an integer outside the pipe's 64-bit range")
    size = len(json.dumps(record, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8"))
    if size > MAX_RESULT_BYTES:
        return {"value": None, "truncated": True, "reason": RESULT_BYTE_LIMIT}
    return record


class _Bounding:
    """One bounding: the budget of values, the containers seen and whether anything was cut."""

    __slots__ = ("budget", "seen", "truncated", "wide_integer")

    def __init__(self) -> None:
        self.budget = _BUDGET
        self.seen: set[int] = set()
        self.truncated = False
        self.wide_integer = False

    def visit(self, value: Any, depth: int) -> Any:
        self.budget -= 1
        if self.budget < 0 or depth > _MAX_DEPTH:
            self.truncated = True
            return LIMIT_MARKER
        kind = type(value)
        if value is None or kind in _SCALARS:
            return self._scalar(value, kind)
        if kind not in _CONTAINERS:
            self.truncated = True
            return NON_JSON_MARKER
        # The visited value is alive for the whole bounding, so identities stay unique.
        if id(value) in self.seen:
            self.truncated = True
            return SHARED_MARKER
        self.seen.add(id(value))
        if kind is dict:
            bounded: dict[str, Any] = {}
            for key, item in value.items():
                if self.budget <= 0:
                    self.truncated = True
                    break
                self.budget -= 1
                if type(key) is str and len(key) <= _MAX_KEY:
                    bounded[key] = self.visit(item, depth + 1)
                else:
                    self.truncated = True
            return bounded
        items = []
        for item in value:
            if self.budget <= 0:
                self.truncated = True
                break
            items.append(self.visit(item, depth + 1))
        return items

    def _scalar(self, value: Any, kind: type) -> Any:
        if kind is str:
            if len(value) > _MAX_TEXT:
                self.truncated = True
                return value[:_MAX_TEXT]
            return value
        if kind is int or kind is bool:
            if value.bit_length() > _MAX_INT_BITS:
                self.truncated = True
                return LARGE_INTEGER_MARKER
            if not _PIPE_INT_MIN <= value <= _PIPE_INT_MAX:
                self.wide_integer = True
            return value
        if kind is float and not math.isfinite(value):
            return str(value)
        return value
