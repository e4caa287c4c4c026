"""JSON with comments, as theme files are written: line and block comments and trailing commas
are removed outside strings, then the text is read as standard JSON. And the tolerant readers of
loosely typed JSON that every theme read goes through."""

import json
import re
from typing import Any

_STRING = r'"(?:[^"\\]|\\.)*"?'  # an unterminated string runs to the end
_COMMENTS = re.compile(_STRING + r'|//[^\r\n]*|/\*|[^"/]+|/', re.DOTALL)
_TRAILING_COMMAS = re.compile(_STRING + r'|(?P<trailing>,)(?=\s*[}\]])|[^",]+|,', re.DOTALL)


def _strip_comments(source: str) -> str | None:
    out: list[str] = []
    position = 0
    while position < len(source):
        token = _COMMENTS.match(source, position)
        text = token.group()
        if text.startswith("//"):
            position = token.end()
            continue
        if text == "/*":
            end = source.find("*/", position + 2)
            if end < 0:
                return None
            # a block comment keeps its line ends, so line numbers after it stay the same
            out.append("".join("\n" if char == "\n" else " " for char in source[position:end + 2]))
            position = end + 2
            continue
        out.append(text)
        position = token.end()
    return "".join(out)


def _strip_trailing_commas(text: str) -> str:
    return "".join(token.group() for token in _TRAILING_COMMAS.finditer(text) if token.group("trailing") is None)


def _parse_jsonc(source: str) -> dict[str, Any] | None:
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
