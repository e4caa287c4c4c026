"""A mention of a file (or a range or snippet of it) sent from an editor to a sidebar."""

import logging
from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_ws import emit_sidebar_mention_targeted

JsonObject = dict[str, Any]

_log = logging.getLogger(__name__)
_OPTIONAL_KEYS = ("lineNo", "endLineNo", "col", "endCol", "content")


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
