"""Safe readers of the registry's loosely typed JSON: a value of the wrong kind reads as empty or as
the default instead of failing. Plus the atomic writer every registry file goes through."""

import os
from pathlib import Path
from typing import Any

from app.apps.code_zov import persistence_io
from app.libs.private_files import make_private_directories

JsonValue = Any
JsonObject = dict[str, Any]
ExtensionEntry = JsonObject
ExtensionMap = dict[str, ExtensionEntry]
LanguageSlot = JsonObject
LanguageSlotMap = dict[str, LanguageSlot]
Registry = JsonObject
ManifestSummary = JsonObject

# Files from outside (manifests, code-server's list, settings) larger than this are not read.
MAX_JSON_FILE_BYTES = 16 * 1024 * 1024


class FileTooLarge(OSError):
    pass


def read_text_limited(path: str | os.PathLike, limit: int = MAX_JSON_FILE_BYTES) -> str:
    """The file as text, CR LF and CR turned into LF; refuses a file larger than `limit`."""
    if os.stat(path).st_size > limit:
        raise FileTooLarge(f"file larger than {limit} bytes: {path}")
    payload = persistence_io.read_bytes(path)
    if len(payload) > limit:
        raise FileTooLarge(f"file larger than {limit} bytes: {path}")
    return persistence_io.decode_utf8(payload)


def read_bytes_limited(path: str | os.PathLike, limit: int) -> bytes:
    """The whole file, refused when larger than `limit`; reads no more than that, and allocates
    for the file's size rather than for the limit."""
    with open(path, "rb") as file:
        size = os.fstat(file.fileno()).st_size
        if size > limit:
            raise FileTooLarge(f"file larger than {limit} bytes: {path}")
        payload = file.read(size + 1)
        if len(payload) > size:  # it grew while being read
            payload += file.read(limit + 1 - len(payload))
    if len(payload) > limit:
        raise FileTooLarge(f"file larger than {limit} bytes: {path}")
    return payload


def path_within(path: str, root: str) -> bool:
    """Whether the resolved `path` is the resolved `root` or lies below it."""
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def _json_object_from_text(text: str) -> JsonObject | None:
    try:
        value = persistence_io.decode_json(text)
    except (ValueError, RecursionError):
        return None
    return {str(key): item for key, item in value.items()} if isinstance(value, dict) else None


def _json_list_from_text(text: str) -> list | None:
    try:
        value = persistence_io.decode_json(text)
    except (ValueError, RecursionError):
        return None
    return list(value) if isinstance(value, list) else None


def _object_dict(value: Any) -> JsonObject:
    return {str(key): item for key, item in value.items()} if isinstance(value, dict) else {}


def _object_list(value: Any) -> list:
    return list(value) if isinstance(value, list) else []


def _str_list(value: Any) -> list[str]:
    return [item for item in _object_list(value) if isinstance(item, str)]


def _extension_map(value: Any) -> ExtensionMap:
    return {key: _object_dict(item) for key, item in _object_dict(value).items() if isinstance(item, dict)}


_slot_map = _extension_map


def _entry_string(entry: JsonObject, key: str, default: str = "") -> str:
    value = entry.get(key)
    return value if isinstance(value, str) else default


def _entry_bool(entry: JsonObject, key: str, default: bool = False) -> bool:
    value = entry.get(key)
    return value if isinstance(value, bool) else default


def _entry_string_list(entry: JsonObject, key: str) -> list[str]:
    return _str_list(entry.get(key))


def _entry_object_dict(entry: JsonObject, key: str) -> JsonObject:
    return _object_dict(entry.get(key))


def _grammar_entries(entry: JsonObject) -> list[JsonObject]:
    return [_object_dict(item) for item in _object_list(entry.get("grammars"))]


def _registry_extension_count(registry: JsonObject) -> int:
    return len(_extension_map(registry.get("extensions")))


def _registry_slot_count(registry: JsonObject) -> int:
    return len(_slot_map(registry.get("language_slots")))


def _write_json_object_atomic(path: str | os.PathLike, value: JsonObject) -> None:
    target = Path(path)
    make_private_directories(target.parent)
    payload = persistence_io.encode_json(value, indent=2, trailing_newline=True)
    persistence_io.write_bytes_atomic(target, payload, temporary_prefix=f".{target.name}.", temporary_suffix=".tmp")
