"""Review of edits that agents in sidebar apps make to the user's files. The records live in memory,
per document of the active project and bounded; the agent apps hold the edits themselves. A
decision is recorded and passed on to the agent-edit peers; the editors are told when a document's
records change."""

import json
import os
import secrets
import time
from collections import OrderedDict
from collections.abc import Awaitable, Callable
from typing import Any

from app.apps.code_zov.host import draft_backend
from app.apps.code_zov.host.draft_backend import first_text
from app.apps.code_zov.monaco_editor import editor_ws

MAX_DOCUMENTS = 200
MAX_EDITS_PER_DOCUMENT = 100
MAX_EDIT_BYTES = 65_536
MAX_ID_LENGTH = 200
DECISIONS = {"accept": "accepted", "accepted": "accepted", "reject": "rejected", "rejected": "rejected"}
_PROJECT_KEYS = ("project", "projectRoot", "project_root")

# (project, path) -> {edit id -> edit record}, oldest document first.
_documents: "OrderedDict[tuple[str, str], OrderedDict[str, dict[str, Any]]]" = OrderedDict()
_decision_forwarder: Callable[..., Awaitable[Any]] | None = None


def _now_ms() -> int:
    return time.time_ns() // 1_000_000


def _document(params: dict[str, Any]) -> tuple[str, str]:
    project = draft_backend.active_project({})
    confined = {key: value for key, value in params.items() if key not in _PROJECT_KEYS}
    return project, draft_backend.project_file_path(confined, project)


def _edit_id(value: Any) -> str:
    if not isinstance(value, str) or not value.strip():
        raise ValueError("agent edit id is required")
    if len(value.strip()) > MAX_ID_LENGTH:
        raise ValueError("agent edit id is too long")
    return value.strip()


def _edit_record(raw: Any, source_sid: str | None) -> dict[str, Any]:
    edit = raw if isinstance(raw, dict) else {}
    if len(json.dumps(edit, ensure_ascii=False, default=str).encode("utf-8")) > MAX_EDIT_BYTES:
        raise ValueError("agent edit is too large")
    given = first_text(edit, "id", "edit_id", "editId")
    return {"id": _edit_id(given) if given else f"edit_{secrets.token_hex(8)}", "status": "pending",
            "edit": edit, "source_sid": source_sid or "", "ts": _now_ms()}


def _state(project: str, path: str) -> dict[str, Any]:
    edits = list(_documents.get((project, path), {}).values())
    return {"ok": True, "path": path, "rel": os.path.relpath(path, project),
            "pending": [edit for edit in edits if edit["status"] == "pending"],
            "decided": [edit for edit in edits if edit["status"] != "pending"]}


async def _announce(project: str, path: str, reason: str) -> None:
    pending = sum(1 for edit in _documents.get((project, path), {}).values() if edit["status"] == "pending")
    await editor_ws.editor_runtime_emit_room_event("editor:agent_edits_changed",
                                                   {"path": path, "pending": pending, "reason": reason})


def _store(project: str, path: str, records: list[dict[str, Any]]) -> None:
    key = (project, path)
    edits = _documents.pop(key, None) or OrderedDict()
    for record in records:
        edits.pop(record["id"], None)
        edits[record["id"]] = record
    while len(edits) > MAX_EDITS_PER_DOCUMENT:
        # Decided records go first; pending ones only when a document holds nothing else.
        decided = next((edit_id for edit_id, edit in edits.items() if edit["status"] != "pending"), None)
        edits.pop(decided if decided is not None else next(iter(edits)))
    _documents[key] = edits
    while len(_documents) > MAX_DOCUMENTS:
        _documents.popitem(last=False)


async def handle_sidebar_agent_edits_publish_request(params: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    project, path = _document(params)
    raw = params.get("edits") if isinstance(params.get("edits"), list) else [params.get("edit") or {}]
    if len(raw) > MAX_EDITS_PER_DOCUMENT:
        raise ValueError("too many agent edits")
    records = [_edit_record(edit, None) for edit in raw]
    _store(project, path, records)
    await _announce(project, path, "publish")
    return {"ok": True, "path": path, "published": [record["id"] for record in records],
            "pending": len(_state(project, path)["pending"])}


async def handle_sidebar_agent_edits_clear_request(params: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    if not first_text(params, "path", "abs", "file", "rel"):
        cleared = list(_documents)
        _documents.clear()
        for project, path in cleared:
            await _announce(project, path, "clear")
        return {"ok": True, "cleared": len(cleared)}
    project, path = _document(params)
    removed = _documents.pop((project, path), None)
    if removed is not None:
        await _announce(project, path, "clear")
    return {"ok": True, "path": path, "cleared": 1 if removed is not None else 0}


async def handle_sidebar_agent_edits_list_request(params: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    project = draft_backend.active_project({})
    documents = [{"path": path, "rel": os.path.relpath(path, project),
                  "pending": sum(1 for edit in edits.values() if edit["status"] == "pending"), "total": len(edits)}
                 for (owner, path), edits in _documents.items() if owner == project]
    return {"ok": True, "project": project, "documents": sorted(documents, key=lambda entry: entry["rel"])}


async def handle_sidebar_agent_edits_document_state_get_request(params: dict[str, Any], *, source_name: str,
                                                                source_sid: str) -> dict[str, Any]:
    return _state(*_document(params))


async def handle_sidebar_file_edit_review_signal(params: dict[str, Any], *, source_name: str,
                                                 source_sid: str) -> dict[str, Any]:
    project, path = _document(params)
    if not os.path.isfile(path):
        raise FileNotFoundError("target does not exist")
    await _announce(project, path, "file_edit")
    return {"ok": True, "path": path, "rel": os.path.relpath(path, project), "signal": "file_edit",
            "pending": len(_state(project, path)["pending"]), "ts": _now_ms()}


def set_agent_edit_decision_forwarder(forward: Callable[..., Awaitable[Any]] | None) -> None:
    """Registered by the sidebar IPC above when it loads: it hands a decision to the other agent peers."""
    global _decision_forwarder
    _decision_forwarder = forward


async def _decide(params: dict[str, Any], source_sid: str | None) -> dict[str, Any]:
    project, path = _document(params)
    decision = DECISIONS.get(first_text(params, "decision", "action").lower())
    if decision is None:
        raise ValueError("decision must be accept or reject")
    ids = params.get("ids") if isinstance(params.get("ids"), list) else [first_text(params, "id", "edit_id", "editId")]
    if not ids or len(ids) > MAX_EDITS_PER_DOCUMENT:
        raise ValueError("agent edit id is required")
    wanted = [_edit_id(value) for value in ids]
    edits = _documents.get((project, path), {})
    recorded = [edit_id for edit_id in wanted if edit_id in edits and edits[edit_id]["status"] == "pending"]
    for edit_id in recorded:
        edits[edit_id].update(status=decision, decided_ts=_now_ms())
    forward = {"path": path, "rel": os.path.relpath(path, project), "decision": decision, "ids": wanted}
    if _decision_forwarder is None:
        raise RuntimeError("the sidebar IPC is not loaded")
    forwarded = await _decision_forwarder(forward, exclude_sid=source_sid)
    if recorded:
        await _announce(project, path, "decide")
    answer = {**forward, "recorded": recorded, "forwarded": forwarded}
    # Nobody took the decision: neither a record of ours nor a peer to carry it.
    return {**answer, "ok": True} if recorded or forwarded.get("ok") is True else {**forwarded, **answer, "ok": False}


async def handle_sidebar_agent_edits_decide_request(params: dict[str, Any], *, source_name: str,
                                                    source_sid: str) -> dict[str, Any]:
    return await _decide(params, source_sid)


async def hydrate_agent_edit_document_state(params: dict[str, Any]) -> dict[str, Any]:
    return _state(*_document(params))


async def handle_editor_agent_edits_decide_request(params: dict[str, Any]) -> dict[str, Any]:
    return await _decide(params, None)
