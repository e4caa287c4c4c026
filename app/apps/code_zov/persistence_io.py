"""The one path through which the app's JSON state files reach the disk: whole reads, atomic
replacing writes, and the text and JSON conversions those files share. Inside the worker, reads go
through the worker's bridge (installed once by the app's start), and writes through
`durable_files`, which does the same; without it they use the platform's file services, with the
same results."""

import json
import os
import re
from typing import Any, Protocol

from app.libs.durable_files import replace_file, replace_file_unique

JsonDecodeError = json.JSONDecodeError


class NativePersistence(Protocol):
    def persistence_read(self, path: Any) -> bytes: ...


_native: NativePersistence | None = None


def configure_native(bridge: NativePersistence) -> None:
    global _native
    if _native is not None:
        raise RuntimeError("native persistence already configured")
    _native = bridge


def read_bytes(path: str | os.PathLike) -> bytes:
    if _native is not None:
        payload = _native.persistence_read(path)
        if not isinstance(payload, bytes):
            raise TypeError(f"persistence_read answered {type(payload).__name__}, not bytes")
        return payload
    with open(path, "rb") as file:
        return file.read()


def decode_utf8(payload: bytes) -> str:
    return payload.decode("utf-8").replace("\r\n", "\n").replace("\r", "\n")


def decode_json(text: str) -> Any:
    """Also refuses a leading byte-order mark."""
    return json.loads(text)


_SURROGATE = re.compile("[\ud800-\udfff]")


def encode_json(value: Any, *, ensure_ascii: bool = True, indent: int | None = None,
                trailing_newline: bool = False) -> bytes:
    text = json.dumps(value, ensure_ascii=ensure_ascii, indent=indent, separators=(",", ": ") if indent is not None
                      else (", ", ": "))
    if trailing_newline:
        text += "\n"
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        # A lone surrogate (an undecodable byte of a file name) has no UTF-8 form: it alone is
        # written as an escape, which reads back as the same code point.
        return _SURROGATE.sub(lambda match: f"\\u{ord(match.group()):04x}", text).encode("utf-8")


def write_bytes_atomic(path: str | os.PathLike, payload: bytes, *, temporary_path: str | os.PathLike | None = None,
                       temporary_prefix: str | None = None, temporary_suffix: str = "") -> None:
    if temporary_path is not None:
        replace_file(path, payload, temporary_path)
    else:
        replace_file_unique(path, payload, temporary_prefix, temporary_suffix)
