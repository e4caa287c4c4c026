"""JSON with comments, as theme files are written: line and block comments and trailing commas
are removed outside strings, then the text is read as standard JSON. And the tolerant readers of
loosely typed JSON that every theme read goes through."""

import json
import re
from typing import Any

_STRING = r'"[^"\\]*(?:\\.[^"\\]*)*"?'  # an unterminated string runs to the end
_COMMENTS = re.compile(rf'(?P<string>{_STRING})|(?P<line>//[^\r\n]*)|(?P<block>/\*.*?\*/)|(?P<open>/\*)', re.DOTALL)
_TRAILING_COMMAS = re.compile(rf'(?P<string>{_STRING})|,(?=\s*[}}\]])', re.DOTALL)
_NOT_LINE_END = re.compile(r"[^\n]")


def _strip_comments(source: str) -> str | None:
    unterminated = False

    def replace(token: re.Match) -> str:
        nonlocal unterminated
        if token.group("string") is not None:
            return token.group()
        if token.group("block") is not None:
            # a block comment keeps its line ends, so line numbers after it stay the same
            return _NOT_LINE_END.sub(" ", token.group())
        if token.group("open") is not None:
            unterminated = True
        return ""

    stripped = _COMMENTS.sub(replace, source)
    return None if unterminated else stripped


def _strip_trailing_commas(text: str) -> str:
    return _TRAILING_COMMAS.sub(lambda token: token.group("string") or "", text)


def _parse_jsonc(source: str) -> dict[str, Any] | None:
    try:
        value = json.loads(source)  # plain JSON has no comment and no trailing comma to remove
    except (ValueError, RecursionError):
        stripped = _strip_comments(source)
        if stripped is None:
            return None
        try:
            value = json.loads(_strip_trailing_commas(stripped))
        except (ValueError, RecursionError):
            return None
    return _record(value) if isinstance(value, dict) else None


def _record(value: Any) -> dict[str, Any]:
    return {key: item for key, item in value.items() if isinstance(key, str)} if isinstance(value, dict) else {}


def _records(value: Any) -> list[dict[str, Any]]:
    return [_record(item) for item in value if isinstance(item, dict)] if isinstance(value, list) else []


def _string(value: Any, default: str) -> str:
    return value if isinstance(value, str) else default
