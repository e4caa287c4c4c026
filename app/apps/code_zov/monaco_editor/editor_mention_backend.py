"""A mention of a file (or a range or snippet of it) sent from an editor to a sidebar."""

import logging
from collections.abc import Awaitable, Callable
from typing import Any

JsonObject = dict[str, Any]
MentionSender = Callable[..., Awaitable[JsonObject]]  # (payload, *, skip_sid=None)

_log = logging.getLogger(__name__)
_OPTIONAL_KEYS = ("lineNo", "endLineNo", "col", "endCol", "content")
# The sidebar IPC above delivers mentions; it registers its sender when it loads.
_mention_sender: MentionSender | None = None


def set_sidebar_mention_sender(sender: MentionSender | None) -> None:
    global _mention_sender
    _mention_sender = sender


async def emit_sidebar_mention_targeted(payload: JsonObject, *, skip_sid: str | None = None) -> JsonObject:
    sender = _mention_sender
    if sender is None:
        raise RuntimeError("the sidebar IPC is not loaded")
    return await sender(payload, skip_sid=skip_sid)


def _normalize_mention_payload(params: JsonObject) -> JsonObject:
    path = params.get("path")
    if not isinstance(path, str) or not path.strip():
        raise ValueError("Missing path for editor mention")
    payload: JsonObject = {"path": path.strip(), "source": "editor", "target": params.get("target", {})}
    for key in _OPTIONAL_KEYS:
        if params.get(key) is not None:
            payload[key] = params[key]
    return payload


async def handle_editor_mention_request(params: JsonObject) -> JsonObject:
    payload = _normalize_mention_payload(params)
    result = await emit_sidebar_mention_targeted(payload)
    if not isinstance(result, dict):
        raise TypeError("the sidebar mention answer must be a map")
    _log.info("[editor:mention] relayed to sidebar_ipc path=%s", payload["path"])
    return result
