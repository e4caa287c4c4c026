"""Reading decoded replies into records: the value coercions every reader uses, the rules they share
(the `dto` check first, `version` default 1, flags by truth value) and the path-list helpers used
before paths are sent."""

from collections.abc import Iterable, Mapping
from typing import Any

from app.apps.code_zov.worker_services.git_service.records import (
    VALID_GIT_PATH_STATUSES,
    GitHeadRef,
    GitPathStatus,
    JsonObject,
)

SHORT_ID_LENGTH = 7


def _as_object(value: Any) -> JsonObject:
    """A new one-level copy of a mapping with text keys; anything else reads as an empty mapping."""
    if not isinstance(value, Mapping):
        return {}
    return {key if isinstance(key, str) else str(key): item for key, item in value.items()}


def _object_items(value: Any) -> list[JsonObject]:
    """The items of a reply's list, each read as a mapping; anything but a list has none."""
    return [_as_object(item) for item in value] if isinstance(value, list) else []


def _string_list(value: Any) -> list[str]:
    if not isinstance(value, list):
        return []
    return [item for item in value if isinstance(item, str)]


def _optional_str(value: Any) -> str | None:
    return value if isinstance(value, str) and value else None


def _optional_int(value: Any) -> int | None:
    """Integers as they are, floats truncated toward zero (a non-finite one raises), booleans and
    everything else none."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return int(value)
    return None


def _int_value(value: Any, *, default: int = 0) -> int:
    number = _optional_int(value)
    return default if number is None else number


def _required_string(value: Any, message: str) -> str:
    if isinstance(value, str) and value:
        return value
    raise RuntimeError(message)


def _head_ref(value: Any) -> GitHeadRef | None:
    head = _as_object(value)
    full = _optional_str(head.get("full"))
    if full is None:
        return None
    return GitHeadRef(full=full, short=_optional_str(head.get("short")) or full[:SHORT_ID_LENGTH])


def _typed_status_map(statuses: JsonObject) -> dict[str, GitPathStatus]:
    return {path: status for path, status in statuses.items()
            if isinstance(status, str) and status in VALID_GIT_PATH_STATUSES}


def _dedupe_paths(paths: Iterable[str]) -> list[str]:
    seen: set[str] = set()
    kept: list[str] = []
    for path in paths:
        if path and path not in seen:
            seen.add(path)
            kept.append(path)
    return kept


def _normalized_paths(paths: Iterable[str]) -> list[str]:
    return _dedupe_paths(_normalized_path(path) for path in paths if path.strip())


def _normalized_path(path: str) -> str:
    """A project-relative path as the service takes it: trimmed, with "/" between components."""
    return path.strip().replace("\\", "/")


def _base_ref(ref: str | None) -> str:
    """A revision to compare or read at: "HEAD" when none is given."""
    return (ref or "").strip() or "HEAD"


def _flag(reply: JsonObject, key: str) -> bool:
    return bool(reply.get(key))


def _quoted(value: Any) -> str:
    return f"'{value}'" if isinstance(value, str) else repr(value)


def _reply_of(value: Any, dto: str, message: str) -> JsonObject:
    """The reply as a mapping once its `dto` names the expected record exactly."""
    reply = _as_object(value)
    if reply.get("dto") != dto:
        raise RuntimeError(message)
    return reply


def _version(reply: JsonObject) -> int:
    return _int_value(reply.get("version"), default=1)


def _checked_operation(reply: JsonObject, record: str, expected: str) -> None:
    operation = reply.get("operation")
    if operation != expected:
        raise RuntimeError(f"service.git returned {record} for {_quoted(operation)}, expected {_quoted(expected)}")
