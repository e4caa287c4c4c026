"""The code inspector's projection as the editor publishes it: each report replaces the app's current one."""

from typing import Any

from app.apps.code_zov.code_insight_projection import CodeInspectorProjection, replace_code_insight_projection

_STATUSES = ("loading", "ready", "empty", "unsupported", "error")
_MODES = ("references", "implementations", "callHierarchy", "symbols")


def _int(value: Any) -> int:
    return value if isinstance(value, int) and not isinstance(value, bool) else 0


def _projection(params: dict[str, Any]) -> CodeInspectorProjection:
    status, mode = params.get("status"), params.get("mode")
    target, summary, tree = params.get("target"), params.get("summary"), params.get("tree")
    request_id = params.get("requestId")
    return {"revision": _int(params.get("revision")), "requestId": request_id if isinstance(request_id, str) else "",
            "requestSequence": _int(params.get("requestSequence")),
            "status": status if status in _STATUSES else "error", "mode": mode if mode in _MODES else "references",
            "target": dict(target) if isinstance(target, dict) else {},
            "summary": dict(summary) if isinstance(summary, dict) else {},
            "tree": list(tree) if isinstance(tree, list) else [], "error": params.get("error")}


async def publish_code_insight_projection(params: dict[str, Any], *, source_client: str) -> dict[str, Any]:
    replace_code_insight_projection(_projection(params))
    return {"ok": True}
