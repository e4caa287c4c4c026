"""The window operations of the sidebar: create a window, open an address in a stateful app's
window, activate, close one or all windows of an app, and record an app window's readiness. Each
that changes windows loads the document, checks everything, saves once and answers a fresh
snapshot; a failed read of the preferences fails it and writes nothing."""

from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_window_state.catalog import (_app_id_from_params, _app_manifest,
                                                                     _console_worker_prefix, _default_token_id,
                                                                     _icon_from_manifest, _is_stateful_manifest,
                                                                     _manifest_base_url, _stateful_manifest)
from app.apps.code_zov.ui_ipc.sidebar_window_state.document import (STATE_LOCK, _load_pref_state,
                                                                      _save_pref_state, _snapshot_of, _upsert_slot)
from app.apps.code_zov.ui_ipc.sidebar_window_state.slots import (_host_id_for, _normalize_readiness,
                                                                   _normalize_slot, _url_host_id)
from app.apps.code_zov.ui_ipc.sidebar_window_state.surfaces import (_normalize_extension_webview_surface,
                                                                      _normalize_run_profile_surface,
                                                                      _normalize_run_target_route)
from app.apps.code_zov.ui_ipc.sidebar_window_state.urls import (_build_window_url, _query_state_from_params,
                                                                  _validate_state_url, _validate_url_slot_url)
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import (JsonObject, _as_bool, _as_int, _as_object,
                                                                    _first, _is_empty, _new_instance_id, _norm,
                                                                    _now_ms)


def _text(params: JsonObject, *keys: str) -> str:
    return _norm(_first(*(params.get(key) for key in keys)))


def _store_and_answer(slot: JsonObject, state: JsonObject | None = None) -> JsonObject:
    """Merges into `state` (loaded here when not given) and saves, under the lock; answers the
    normalised new slot and the snapshot."""
    with STATE_LOCK:
        if state is None:
            state = _load_pref_state(strict=True)
        _upsert_slot(state, slot)
        snapshot = _snapshot_of(_save_pref_state(state))
        window = _normalize_slot(slot)
    return {"ok": True, "window": window, "slot": dict(window), "state": snapshot}


def create_sidebar_window(params: Any) -> JsonObject:
    params = _as_object(params)
    if _norm(params.get("kind")).lower() == "url":
        return _store_and_answer(_new_url_slot(params))
    return _store_and_answer(_new_app_slot(params))


def _new_url_slot(params: JsonObject) -> JsonObject:
    now = _now_ms()
    url = _validate_url_slot_url(_text(params, "url", "restore_url", "restoreUrl"))
    host_id = _text(params, "host_id", "hostId") or _url_host_id()
    title = _text(params, "title", "label") or "URL"
    icon = params.get("icon")
    slot: JsonObject = {
        "kind": "url", "host_id": host_id, "hostId": host_id, "title": title, "label": title,
        "url": url, "restore_url": url, "restoreUrl": url, "load": _text(params, "load") or "lazy",
        "icon": _as_object(icon) if isinstance(icon, dict) else {"kind": "text", "text": "URL"},
        "state_kind": "url", "stateKind": "url",
        "query_state": {"url": url}, "queryState": {"url": url}, "state": {"url": url},
        "created_at": now, "updated_at": now, "version": _text(params, "version"),
    }
    dev_tools = _as_bool(params["dev_tools"] if "dev_tools" in params else params.get("devTools"))
    slot["dev_tools"] = slot["devTools"] = dev_tools
    if dev_tools:
        target_id = _text(params, "devtools_target_id", "devToolsTargetId")
        target_label = _text(params, "devtools_target_label", "devToolsTargetLabel") or title
        slot["devtools_target_id"] = slot["devToolsTargetId"] = target_id
        slot["devtools_target_label"] = slot["devToolsTargetLabel"] = target_label
    for snake, camel, normalize in (("run_target_route", "runTargetRoute", _normalize_run_target_route),
                                    ("run_profile_surface", "runProfileSurface", _normalize_run_profile_surface),
                                    ("webview_surface", "webviewSurface", _normalize_extension_webview_surface)):
        value = _first(params.get(snake), params.get(camel))
        if value is not None:
            record = normalize(value, canonical_url=url)
            slot[snake], slot[camel] = record, dict(record)
    return slot


def _new_app_slot(params: JsonObject) -> JsonObject:
    app_id = _app_id_from_params(params)
    manifest = _app_manifest(app_id)
    if manifest is None:
        raise ValueError("unknown app: " + (app_id or "(missing)"))
    stateful = _is_stateful_manifest(manifest)
    now = _now_ms()
    base_url = _manifest_base_url(app_id, manifest)
    title = _text(params, "title", "label") or _norm(manifest.get("name")) or app_id
    slot: JsonObject = {
        "kind": "app", "app_id": app_id, "base_url": base_url, "stateful": stateful, "title": title,
        "label": title, "load": _text(params, "load") or ("eager" if stateful else "lazy"),
        "icon": _icon_from_manifest(manifest), "created_at": now, "updated_at": now,
    }
    if stateful:
        requested = _text(params, "url") or base_url + "?embed=1"
        token_id = _text(params, "token_id", "tokenId") or _default_token_id(app_id, manifest)
        instance_id = _text(params, "instance_id", "instanceId") or _new_instance_id()
        prefix = _console_worker_prefix(app_id, manifest)
        console_worker_id = _text(params, "console_worker_id", "consoleWorkerId") or f"{prefix}:{instance_id}"
        host_id = _text(params, "host_id", "hostId") or _host_id_for(app_id, console_worker_id)
        window_url = _build_window_url(app_id, manifest, {**params, "url": requested}, host_id, token_id,
                                       console_worker_id)
        slot.update({
            "host_id": host_id, "token_id": token_id, "console_worker_prefix": prefix,
            "console_worker_id": console_worker_id,
            "state_kind": _text(params, "state_kind", "stateKind", "kind") or "url",
            "query_state": _query_state_from_params(params, window_url, manifest),
            "url": window_url, "restore_url": window_url,
            "readiness": {"status": "starting", "phase": "created", "updated_at": now},
        })
    else:
        requested = _text(params, "url") or base_url
        url = _validate_state_url(app_id, requested, base_url)
        slot.update({"host_id": _text(params, "host_id", "hostId") or _host_id_for(app_id, "base"),
                     "state_kind": "base_url", "url": url, "restore_url": url})
    return slot


def open_sidebar_window_url(params: Any) -> JsonObject:
    params = _as_object(params)
    app_id = _app_id_from_params(params)
    manifest = _stateful_manifest(app_id)
    if manifest is None:
        raise ValueError("app does not declare sidebar_state: " + (app_id or "(missing)"))
    with STATE_LOCK:
        state = _load_pref_state(strict=True)
        token_id = _text(params, "token_id", "tokenId")
        console_worker_id = _text(params, "console_worker_id", "consoleWorkerId")
        host_id = _text(params, "host_id", "hostId") or _host_id_for(
            app_id, console_worker_id or token_id or _default_token_id(app_id, manifest))
        stored = _as_object(_as_object(state.get("slots")).get(host_id))
        console_worker_id = console_worker_id or _text(stored, "console_worker_id", "consoleWorkerId")
        token_id = token_id or _text(stored, "token_id", "tokenId") or _default_token_id(app_id, manifest)
        window_url = _build_window_url(app_id, manifest, params, host_id, token_id, console_worker_id)
        now = _now_ms()
        if "readiness" in params:
            readiness = _normalize_readiness(params["readiness"])
        else:
            readiness = _normalize_readiness(stored.get("readiness") if stored else None)
        if console_worker_id:
            readiness["console_worker_id"] = console_worker_id
        title = _text(params, "title", "label") or _norm(manifest.get("name")) or app_id
        slot: JsonObject = {
            "kind": "app", "host_id": host_id, "app_id": app_id, "base_url": _manifest_base_url(app_id, manifest),
            "token_id": token_id, "console_worker_prefix": _console_worker_prefix(app_id, manifest),
            "console_worker_id": console_worker_id,
            "state_kind": _text(params, "state_kind", "stateKind", "kind") or "url",
            "title": title, "label": title,
            "query_state": _query_state_from_params(params, window_url, manifest),
            "url": _norm(stored.get("url")) or window_url, "restore_url": window_url,
            "load": _text(params, "load") or "eager", "icon": _icon_from_manifest(manifest),
            "readiness": readiness, "updated_at": now, "created_at": _as_int(params.get("created_at"), now),
        }
        return _store_and_answer(slot, state)


def _host_id(params: JsonObject) -> str:
    host_id = _text(params, "host_id", "hostId")
    if not host_id:
        raise ValueError("host_id is required")
    return host_id


def activate_sidebar_window(params: Any) -> JsonObject:
    params = _as_object(params)
    host_id = _host_id(params)
    with STATE_LOCK:
        state = _load_pref_state()
        if host_id not in _as_object(state.get("slots")):
            raise ValueError("unknown sidebar window: " + host_id)
        snapshot = _snapshot_of(state)
    return {"ok": True, "host_id": host_id, "state": snapshot}


def close_sidebar_window(params: Any) -> JsonObject:
    params = _as_object(params)
    host_id = _host_id(params)
    with STATE_LOCK:
        state = _load_pref_state(strict=True)
        slots = _as_object(state.get("slots"))
        slots.pop(host_id, None)
        state["slots"] = slots
        snapshot = _snapshot_of(_save_pref_state(state))
    return {"ok": True, "closed": host_id, "state": snapshot}


def close_sidebar_app_windows(params: Any) -> JsonObject:
    params = _as_object(params)
    host_id = _host_id(params)
    with STATE_LOCK:
        state = _load_pref_state(strict=True)
        slots = _as_object(state.get("slots"))
        window = _as_object(slots.get(host_id))
        if _norm(window.get("kind")) != "app":
            raise ValueError("unknown app dock slot: " + host_id)
        app_id = _norm(window.get("app_id"))
        if not app_id:
            raise ValueError("app dock slot has no app id: " + host_id)
        closed = [key for key, slot in slots.items()
                  if _norm(_as_object(slot).get("kind")) == "app" and _norm(_as_object(slot).get("app_id")) == app_id]
        for key in closed:
            del slots[key]
        state["slots"] = slots
        snapshot = _snapshot_of(_save_pref_state(state))
    return {"ok": True, "app_id": app_id, "closed": closed, "state": snapshot}


def update_sidebar_window_readiness(params: Any) -> JsonObject:
    params = _as_object(params)
    host_id = _host_id(params)
    with STATE_LOCK:
        state = _load_pref_state(strict=True)
        slots = _as_object(state.get("slots"))
        window = _normalize_slot(_as_object(slots.get(host_id)))
        if not window:
            raise ValueError("unknown sidebar window: " + host_id)
        readiness = _normalize_readiness(_first(params.get("readiness"), params))
        console_worker_id = _text(params, "console_worker_id", "consoleWorkerId")
        if console_worker_id:
            readiness["console_worker_id"] = console_worker_id
            window["console_worker_id"] = window["consoleWorkerId"] = console_worker_id
        if not _is_empty(params.get("url")):
            app_id = _norm(window.get("app_id")) or _text(params, "app_id", "appId")
            base_url = _norm(_first(window.get("base_url"), window.get("baseUrl")))
            restore_url = _validate_state_url(app_id, _norm(params.get("url")), base_url)
            window["restore_url"] = window["restoreUrl"] = restore_url
            query_state = _query_state_from_params(params, restore_url)
            if query_state:
                window["query_state"], window["queryState"] = query_state, dict(query_state)
        token = _first(params.get("token_id"), params.get("tokenId"))
        if not _is_empty(token):
            window["token_id"] = window["tokenId"] = _norm(token)
        window["readiness"] = readiness
        window["updated_at"] = window["updatedAt"] = _now_ms()
        slots[host_id] = _normalize_slot(window)
        state["slots"] = slots
        snapshot = _snapshot_of(_save_pref_state(state))
        updated = _normalize_slot(window)
    return {"ok": True, "window": updated, "slot": dict(updated), "state": snapshot}

