"""Brings the stored extension webview windows of one project in line with the complete set that
should exist for it, in one load, change and save."""

from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_window_state.document import (STATE_LOCK, _check_slot_bounds,
                                                                      _load_pref_state, _save_pref_state,
                                                                      _snapshot_of, _without_slot_timestamps)
from app.apps.code_zov.ui_ipc.sidebar_window_state.slots import _normalize_slot
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import (JsonObject, _as_int, _as_object, _first,
                                                                    _norm, _now_ms)


def _webview_surface(slot: JsonObject) -> JsonObject:
    return _as_object(_first(slot.get("webviewSurface"), slot.get("webview_surface")))


def reconcile_extension_webview_slots(project_root: Any, desired_slots: dict[str, Any], *, upsert: bool = True,
                                      prune: bool = True) -> JsonObject:
    root = _norm(project_root)
    if not root:
        raise ValueError("project_root is required")
    for key, value in desired_slots.items():
        if not isinstance(key, str):
            raise TypeError(f"a desired webview host id must be text, not {type(key).__name__}")
        if upsert and not isinstance(value, dict):
            raise TypeError(f"a desired webview slot must be an object, not {type(value).__name__}")
    with STATE_LOCK:
        state = _load_pref_state(strict=True)
        slots = dict(_as_object(state.get("slots")))
        desired = {key.strip() for key in desired_slots if key.strip()}
        removed: list[str] = []
        changed = False
        for host_id, stored in list(slots.items()):
            surface = _webview_surface(_normalize_slot(_as_object(stored)))
            if surface and _norm(surface.get("projectPath")) == root and prune and host_id not in desired:
                del slots[host_id]
                removed.append(host_id)
                changed = True
        if upsert:
            now = _now_ms()
            for key, description in desired_slots.items():
                host_id = key.strip()
                if not host_id:
                    continue
                existing = _normalize_slot(_as_object(slots.get(host_id)))
                created_at = _as_int(_first(existing.get("created_at"), existing.get("createdAt")), now)
                updated_at = _as_int(_first(existing.get("updated_at"), existing.get("updatedAt")), created_at)
                candidate = _normalize_slot({**description, "host_id": host_id, "hostId": host_id,
                                             "created_at": created_at, "updated_at": updated_at})
                surface = _webview_surface(candidate)
                if (not candidate or _norm(surface.get("hostId")) != host_id
                        or _norm(surface.get("projectPath")) != root):
                    raise ValueError("extension webview slot identity is invalid")
                if existing and _without_slot_timestamps(existing) == _without_slot_timestamps(candidate):
                    continue
                candidate["updated_at"] = candidate["updatedAt"] = now
                candidate = _normalize_slot(candidate)
                _check_slot_bounds(slots, host_id, candidate)
                slots[host_id] = candidate
                changed = True
        state["slots"] = slots
        snapshot = _snapshot_of(_save_pref_state(state) if changed else state)
    return {"ok": True, "changed": changed, "removed": removed, "state": snapshot}
