"""Tolerant readers of request records from browser editors and hosts: each takes one field and
coerces it to the kind the caller needs, falling back to a default, never failing on a wrong kind."""

from typing import Any, TypeVar

from app.apps.code_zov.monaco_editor.editor_backend_services.contracts import JsonMap, ReadonlyJsonMap

# Integers given as text must fit the wire's signed 64 bits; a longer text is no such integer
# (and is refused before Python's own digit limit would raise).
MAX_INT_TEXT_LENGTH = 64
MAX_INT = 2 ** 63 - 1

_Default = TypeVar("_Default")


def as_payload_dict(data: Any) -> JsonMap:
    """A new map of `data`'s text-keyed entries (values shared); empty for anything but a map."""
    if not isinstance(data, dict):
        return {}
    return {key: value for key, value in data.items() if isinstance(key, str)}


def get_str(payload: ReadonlyJsonMap, key: str, default: str = "") -> str:
    value = payload.get(key, default)
    return value if isinstance(value, str) else default


def get_opt_str(payload: ReadonlyJsonMap, key: str) -> str | None:
    value = payload.get(key)
    return value if isinstance(value, str) else None


def _int_or(value: Any, default: _Default) -> int | _Default:
    if isinstance(value, int):
        return int(value)  # true and false as 1 and 0
    # isdecimal: the decimal digits of every script, but no signs, blanks, points or superscripts.
    if isinstance(value, str) and 0 < len(value) <= MAX_INT_TEXT_LENGTH and value.isdecimal():
        number = int(value)
        if number <= MAX_INT:
            return number
    return default


def get_int(payload: ReadonlyJsonMap, key: str, default: int) -> int:
    return _int_or(payload.get(key, default), default)


def get_opt_int(payload: ReadonlyJsonMap, key: str) -> int | None:
    return _int_or(payload.get(key), None)


def get_bool(payload: ReadonlyJsonMap, key: str, default: bool = False) -> bool:
    value = payload.get(key, default)
    return value if isinstance(value, bool) else default
