"""The slot record of one sidebar window, app or URL, and its normalisation, which every slot
passes whenever it is read, saved, merged or created. A slot without what makes it usable comes out
empty; only bad URLs, a developer-tools window without a target and bad routes or surfaces fail."""

import secrets
from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_window_state.surfaces import (_normalize_extension_webview_surface,
                                                                      _normalize_run_profile_surface,
                                                                      _normalize_run_target_route)
from app.apps.code_zov.ui_ipc.sidebar_window_state.urls import (_normalize_query_state, _query_state_from_params,
                                                                  _validate_state_url, _validate_url_slot_url)
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import (ALLOWED_READINESS_STATUSES, JsonObject,
                                                                    _as_bool, _as_int, _as_object, _first, _norm,
                                                                    _now_ms)

READY_ALIASES = ("ok", "serving", "up")
LOAD_MODES = ("eager", "lazy")


def _host_id_for(app_id: str, token_id: str) -> str:
    return f"slot:{app_id}:{token_id}"


def _url_host_id() -> str:
    return "url:" + secrets.token_hex(8)


def _text(raw: JsonObject, snake: str, camel: str) -> str:
    return _norm(_first(raw.get(snake), raw.get(camel)))


def _twin(slot: JsonObject, snake: str, camel: str, value: Any) -> None:
    slot[snake] = value
    slot[camel] = dict(value) if isinstance(value, dict) else value


def _times(raw: JsonObject) -> tuple[int, int]:
    created_at = _as_int(_first(raw.get("created_at"), raw.get("createdAt")), _now_ms())
    updated_at = _as_int(_first(raw.get("updated_at"), raw.get("updatedAt")), created_at)
    return created_at, updated_at


def _title(raw: JsonObject, default: str) -> str:
    return _norm(raw.get("title")) or _norm(raw.get("label")) or default


def _normalize_readiness(value: Any) -> JsonObject:
    raw = _as_object(value)
    status = (_norm(raw.get("status")) or "starting").lower()
    if status == "loading":
        status = "starting"
    elif status in READY_ALIASES:
        status = "ready"
    elif status not in ALLOWED_READINESS_STATUSES:
        status = "error"
    readiness: JsonObject = {"status": status,
                             "updated_at": _as_int(_first(raw.get("updated_at"), raw.get("updatedAt")), _now_ms())}
    for key in ("phase", "message", "console_worker_id", "consoleWorkerId", "source"):
        if raw.get(key) is not None:
            readiness[key] = raw[key]
    if isinstance(raw.get("details"), dict):
        readiness["details"] = dict(raw["details"])
    return readiness


def _normalize_slot(raw: Any) -> JsonObject:
    raw = _as_object(raw)
    if _norm(raw.get("kind")).lower() == "url":
        return _normalize_url_slot(raw)
    app_id = _text(raw, "app_id", "appId")
    host_id = _text(raw, "host_id", "hostId")
    url = _norm(raw.get("url"))
    if not app_id or not host_id or not url:
        return {}
    base_url = _text(raw, "base_url", "baseUrl") or "/app/" + app_id
    url = _validate_state_url(app_id, url, base_url)
    restore_url = _validate_state_url(app_id, _text(raw, "restore_url", "restoreUrl") or url, base_url)
    token_id = _text(raw, "token_id", "tokenId")
    console_worker_id = _text(raw, "console_worker_id", "consoleWorkerId")
    console_worker_prefix = _text(raw, "console_worker_prefix", "consoleWorkerPrefix")
    state_kind = _text(raw, "state_kind", "stateKind")
    had_query_state = "query_state" in raw or "queryState" in raw
    query_state = _query_state_from_params(raw, restore_url)
    stateful = _as_bool(raw.get("stateful"), bool(token_id or console_worker_id or console_worker_prefix))
    load = _norm(raw.get("load")) or "eager"
    created_at, updated_at = _times(raw)
    icon = raw.get("icon")
    slot: JsonObject = {"kind": "app"}
    _twin(slot, "app_id", "appId", app_id)
    _twin(slot, "base_url", "baseUrl", base_url)
    slot["stateful"] = stateful
    _twin(slot, "host_id", "hostId", host_id)
    _twin(slot, "title", "label", _title(raw, app_id))
    slot["url"] = url
    _twin(slot, "restore_url", "restoreUrl", restore_url)
    slot["load"] = load if load in LOAD_MODES else "eager"
    slot["icon"] = dict(icon) if isinstance(icon, dict) else {}
    _twin(slot, "created_at", "createdAt", created_at)
    _twin(slot, "updated_at", "updatedAt", updated_at)
    slot["version"] = _norm(raw.get("version"))
    for snake, camel, value in (("token_id", "tokenId", token_id),
                                ("console_worker_id", "consoleWorkerId", console_worker_id),
                                ("console_worker_prefix", "consoleWorkerPrefix", console_worker_prefix),
                                ("state_kind", "stateKind", state_kind)):
        if stateful or value:
            _twin(slot, snake, camel, value)
    if query_state or had_query_state:
        _twin(slot, "query_state", "queryState", query_state)
    if stateful or raw.get("readiness") is not None:
        slot["readiness"] = _normalize_readiness(raw.get("readiness"))
    return slot


def _normalize_url_slot(raw: Any) -> JsonObject:
    raw = _as_object(raw)
    host_id = _text(raw, "host_id", "hostId")
    url = _validate_url_slot_url(_norm(_first(_norm(raw.get("url")), _norm(raw.get("restore_url")),
                                              _norm(raw.get("restoreUrl")))))
    if not host_id:
        return {}
    title = _title(raw, "URL")
    load = _norm(raw.get("load")) or "lazy"
    created_at, updated_at = _times(raw)
    icon = raw.get("icon")
    query_state = _normalize_query_state(_first(raw.get("query_state"), raw.get("queryState"), raw.get("state")))
    query_state["url"] = url
    dev_tools = _as_bool(raw["dev_tools"] if "dev_tools" in raw else raw.get("devTools"))
    target_id = _text(raw, "devtools_target_id", "devToolsTargetId")
    target_label = _text(raw, "devtools_target_label", "devToolsTargetLabel")
    if dev_tools and not target_id:
        raise ValueError("devTools URL slots require devToolsTargetId")
    slot: JsonObject = {"kind": "url"}
    _twin(slot, "host_id", "hostId", host_id)
    _twin(slot, "title", "label", title)
    slot["url"] = url
    _twin(slot, "restore_url", "restoreUrl", url)
    slot["load"] = load if load in LOAD_MODES else "lazy"
    slot["icon"] = dict(icon) if isinstance(icon, dict) else {"kind": "text", "text": "URL"}
    _twin(slot, "state_kind", "stateKind", "url")
    _twin(slot, "query_state", "queryState", query_state)
    slot["state"] = {"url": url}
    _twin(slot, "created_at", "createdAt", created_at)
    _twin(slot, "updated_at", "updatedAt", updated_at)
    slot["version"] = _norm(raw.get("version"))
    _twin(slot, "dev_tools", "devTools", dev_tools)
    if dev_tools:
        _twin(slot, "devtools_target_id", "devToolsTargetId", target_id)
        _twin(slot, "devtools_target_label", "devToolsTargetLabel", target_label or title)
    for snake, camel, normalize in (("run_target_route", "runTargetRoute", _normalize_run_target_route),
                                    ("run_profile_surface", "runProfileSurface", _normalize_run_profile_surface),
                                    ("webview_surface", "webviewSurface", _normalize_extension_webview_surface)):
        value = _first(raw.get(snake), raw.get(camel))
        if value is not None:
            _twin(slot, snake, camel, normalize(value, canonical_url=url))
    return slot
