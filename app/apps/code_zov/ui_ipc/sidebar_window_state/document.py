"""The one persisted document of sidebar windows, under the `ui` key `sidebarWindowState` of the
editor preferences: reading with the migration of the legacy identity, saving, the client
snapshot, and putting one slot into it.

Window operations hold `STATE_LOCK` from load to save and never await in between, so a change made
from a worker thread and one made on the loop never overwrite each other."""

import json
import threading
from typing import Any

from app.apps.code_zov import stores
from app.apps.code_zov.ui_ipc.sidebar_window_state.catalog import list_launcher_apps
from app.apps.code_zov.ui_ipc.sidebar_window_state.slots import _normalize_slot
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import (CODE_ZOV_IDENTITY_FIELDS,
                                                                    LEGACY_CODE_ZOV_IDENTITY_RE,
                                                                    SIDEBAR_WINDOW_STATE_PREF_KEY,
                                                                    SIDEBAR_WINDOW_STATE_VERSION, JsonObject,
                                                                    _as_int, _as_list, _as_object, _first, _norm,
                                                                    _now_ms)

STATE_LOCK = threading.RLock()
# Outside input must not grow a file that every operation rereads, rewrites and broadcasts whole.
MAX_SIDEBAR_WINDOWS = 512
MAX_SIDEBAR_WINDOW_BYTES = 64 * 1024


def _empty_state() -> JsonObject:
    return {"version": SIDEBAR_WINDOW_STATE_VERSION, "slots": {}, "updated_at": 0}


def _canonicalize_code_zov_identity(value: str) -> str:
    return LEGACY_CODE_ZOV_IDENTITY_RE.sub("code_zov", value)


def _canonicalize_legacy_code_zov_slot(raw: JsonObject) -> tuple[JsonObject, bool]:
    changed = False

    def walk(value: Any) -> Any:
        nonlocal changed
        if isinstance(value, dict):
            out = {}
            for key, item in value.items():
                if key in CODE_ZOV_IDENTITY_FIELDS and isinstance(item, str):
                    out[key] = _canonicalize_code_zov_identity(item)
                    changed = changed or out[key] != item
                elif isinstance(item, (dict, list)):
                    out[key] = walk(item)
                else:
                    out[key] = item
            return out
        if isinstance(value, list):
            return [walk(item) if isinstance(item, (dict, list)) else item for item in value]
        return value

    walked = walk(raw)
    return _as_object(walked), changed


def _read_raw_pref_state(*, strict: bool = False) -> JsonObject:
    """Strict: a failed read of the preferences fails; otherwise it reads as the empty document."""
    try:
        preferences = stores.get_preferences_store().get_preferences()
    except Exception:
        if strict:
            raise
        return {}
    ui = _as_object(preferences.get("ui") if isinstance(preferences, dict) else None)
    return _as_object(ui.get(SIDEBAR_WINDOW_STATE_PREF_KEY))


def _load_pref_state(*, strict: bool = False) -> JsonObject:
    raw = _read_raw_pref_state(strict=strict)
    state = _empty_state()
    slots: JsonObject = {}
    changed = False
    stored = raw.get("slots")
    if isinstance(stored, dict):
        triples = []
        for key, value in stored.items():
            key_text = _norm(key)
            canonical = _canonicalize_code_zov_identity(key_text)
            triples.append((canonical != key_text, canonical, value))
        triples.sort(key=lambda triple: triple[0])
        for legacy, _canonical, value in triples:
            slot, slot_changed = _canonicalize_legacy_code_zov_slot(_as_object(value))
            changed = changed or legacy or slot_changed
            normalized = _normalize_slot(slot)
            if not normalized:
                continue
            host = _norm(normalized.get("host_id"))
            if host not in slots or not (legacy or slot_changed):
                slots[host] = normalized
    if not slots:
        for item in _as_list(raw.get("windows")):
            slot, slot_changed = _canonicalize_legacy_code_zov_slot(_as_object(item))
            changed = changed or slot_changed
            normalized = _normalize_slot(slot)
            if normalized:
                slots[_norm(normalized.get("host_id"))] = normalized
    state["slots"] = slots
    state["updated_at"] = _as_int(_first(raw.get("updated_at"), raw.get("updatedAt")), 0)
    if not changed:
        return state
    try:
        return _save_pref_state(state)
    except Exception:
        return state


def _save_pref_state(state: JsonObject) -> JsonObject:
    slots: JsonObject = {}
    for value in _as_object(_as_object(state).get("slots")).values():
        normalized = _normalize_slot(_as_object(value))
        if normalized:
            slots[normalized["host_id"]] = normalized
    document = {"version": SIDEBAR_WINDOW_STATE_VERSION, "slots": slots, "updated_at": _now_ms()}
    stores.get_preferences_store().update_preferences(ui={SIDEBAR_WINDOW_STATE_PREF_KEY: document})
    return document


def get_sidebar_window_state() -> JsonObject:
    with STATE_LOCK:
        document = _load_pref_state()
    return _snapshot_of(document)


def _snapshot_of(document: JsonObject) -> JsonObject:
    """The snapshot of a document as loaded, or as just saved (what a reload would give, without
    reading the file again)."""
    return {"version": SIDEBAR_WINDOW_STATE_VERSION, "slots": dict(_as_object(document.get("slots"))),
            "catalog": list_launcher_apps(), "ts": _now_ms()}


def _slot_size(slot: JsonObject) -> int:
    return len(json.dumps(slot, ensure_ascii=False, separators=(",", ":")).encode("utf-8"))


def _check_slot_bounds(slots: JsonObject, host: str, slot: JsonObject) -> None:
    """A new window beyond the limit, or any window over the size limit, is refused; merging into a
    stored window never counts as a new one."""
    if host not in slots and len(slots) >= MAX_SIDEBAR_WINDOWS:
        raise ValueError("too many sidebar windows")
    if _slot_size(slot) > MAX_SIDEBAR_WINDOW_BYTES:
        raise ValueError("sidebar window is too large")


def _upsert_slot(state: JsonObject, slot: JsonObject) -> JsonObject:
    normalized = _normalize_slot(slot)
    if not normalized:
        raise ValueError("invalid sidebar slot")
    host = _norm(normalized.get("host_id"))
    slots = _as_object(state.get("slots"))
    existing = _as_object(slots.get(host))
    if existing:
        merged = {**existing, **normalized}
        merged["created_at"] = _first(existing.get("created_at"), normalized.get("created_at"))
        normalized = _normalize_slot(merged)
    _check_slot_bounds(slots, host, normalized)
    slots[host] = normalized
    state["slots"] = slots
    state["updated_at"] = _now_ms()
    return state


def _without_slot_timestamps(slot: JsonObject) -> JsonObject:
    timestamps = ("created_at", "createdAt", "updated_at", "updatedAt")
    return {key: value for key, value in slot.items() if key not in timestamps}
