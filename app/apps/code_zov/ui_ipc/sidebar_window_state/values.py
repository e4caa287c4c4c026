"""Constants and the lenient coercions that every value from a client or from disk goes through
before the sidebar window state uses it. None of them fails."""

import math
import re
import secrets
import time
from typing import Any, Final

JsonObject = dict[str, Any]

SIDEBAR_WINDOW_STATE_PREF_KEY: Final = "sidebarWindowState"
SIDEBAR_WINDOW_STATE_VERSION: Final = 2
ALLOWED_READINESS_STATUSES: Final = ("starting", "ready", "error", "stopped")
RUN_TARGET_TICKET_RE: Final = re.compile(r"^[0-9a-f]{64}$")
LEGACY_CODE_ZOV_IDENTITY_RE: Final = re.compile(r"(?<![A-Za-z0-9_])file_editor_cm6(?![A-Za-z0-9_])")
CODE_ZOV_IDENTITY_FIELDS: Final = frozenset({
    "app_id", "appId", "host_id", "hostId", "base_url", "baseUrl", "url", "restore_url", "restoreUrl",
    "originalUrl", "token_id", "tokenId", "console_worker_id", "consoleWorkerId", "console_worker_prefix",
    "consoleWorkerPrefix",
})

_INT_TEXT_RE = re.compile(r"[+-]?[0-9]+")
_TRUE_TEXTS = frozenset({"1", "on", "true", "yes"})
_FALSE_TEXTS = frozenset({"0", "false", "no", "off"})


def _now_ms() -> int:
    return time.time_ns() // 1_000_000


def _is_empty(value: Any) -> bool:
    if value is None or value is False:
        return True
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return value == 0
    if isinstance(value, (str, list, dict)):
        return len(value) == 0
    return False


def _first(*values: Any) -> Any:
    """The first value that is not empty, else the last one."""
    for value in values:
        if not _is_empty(value):
            return value
    return values[-1] if values else None


def _first_present(body: JsonObject, *keys: str) -> Any:
    """The value of the first key whose value is not false-like; of two spellings the first wins."""
    for key in keys:
        if body.get(key):
            return body[key]
    return None


def _app_id_forms(app_id: str) -> set[str]:
    """An app id with its "-" and "_" spellings, which name the same app."""
    return {app_id, app_id.replace("-", "_"), app_id.replace("_", "-")} if app_id else set()


def _norm(value: Any) -> str:
    if _is_empty(value):
        return ""
    return (value if isinstance(value, str) else str(value)).strip()


def _as_object(value: Any) -> JsonObject:
    if not isinstance(value, dict):
        return {}
    return {key: item for key, item in value.items() if isinstance(key, str)}


def _as_list(value: Any) -> list[Any]:
    return list(value) if isinstance(value, list) else []


def _as_int(value: Any, default: int = 0) -> int:
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return int(value) if math.isfinite(value) else default
    if isinstance(value, str):
        text = value.strip()
        if _INT_TEXT_RE.fullmatch(text):
            return int(text)
    return default


def _as_bool(value: Any, default: bool = False) -> bool:
    if isinstance(value, bool):
        return value
    if isinstance(value, str):
        text = value.strip().lower()
        if text in _TRUE_TEXTS:
            return True
        if text in _FALSE_TEXTS:
            return False
    return default


def _new_instance_id() -> str:
    return secrets.token_hex(8)
