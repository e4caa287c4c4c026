"""The validated copies of what a URL window shows for the IDE: a tunnelled run-target route or
route set, a run-profile preview, an extension webview. A record that does not belong to its
window's URL is refused whole."""

from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_window_state.urls import _validate_url_slot_url
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import (RUN_TARGET_TICKET_RE, JsonObject, _as_bool,
                                                                    _as_int, _as_object, _first, _norm)

RUN_PROFILE_RUNNERS = ("custom", "node", "pagePreview", "python")
WEBVIEW_SURFACE_KINDS = ("panel", "view")
MAX_AUXILIARY_ROUTES = 8


def _field(record: JsonObject, camel: str, snake: str | None = None) -> Any:
    return _first(record.get(camel), record.get(snake)) if snake else record.get(camel)


def _valid_ticket(value: str) -> bool:
    return RUN_TARGET_TICKET_RE.fullmatch(value) is not None


def _normalize_run_target_descriptor(value: Any, *, canonical_url: str | None, require_label: bool) -> JsonObject:
    record = _as_object(value)
    if not record:
        return {}
    ticket = _norm(record.get("ticket"))
    tunnel_path = _norm(_field(record, "tunnelPath", "tunnel_path"))
    port = _as_int(_field(record, "preferredPort", "preferred_port"))
    original_url = _validate_url_slot_url(_norm(_field(record, "originalUrl", "original_url")))
    expires_at = _as_int(_field(record, "expiresAt", "expires_at"))
    if not _valid_ticket(ticket):
        raise ValueError("runTargetRoute ticket is invalid")
    if tunnel_path != f"/api/run-targets/{ticket}/tunnel":
        raise ValueError("runTargetRoute tunnelPath is invalid")
    if not 1 <= port <= 65535:
        raise ValueError("runTargetRoute preferredPort is invalid")
    if canonical_url is not None and original_url != canonical_url:
        raise ValueError("runTargetRoute originalUrl must match the Sidebar URL")
    route: JsonObject = {"dto": "RunTargetRoute", "version": 1, "ticket": ticket, "tunnelPath": tunnel_path,
                         "preferredPort": port, "originalUrl": original_url, "expiresAt": expires_at}
    if require_label:
        label = _norm(record.get("label"))
        if not label:
            raise ValueError("runTargetRoute auxiliary label is required")
        route["label"] = label
    return route


def _normalize_run_target_route(value: Any, *, canonical_url: str) -> JsonObject:
    record = _as_object(value)
    if not record:
        return {}
    if _norm(record.get("dto")) != "RunTargetRouteSet" and "primary" not in record:
        return _normalize_run_target_descriptor(record, canonical_url=canonical_url, require_label=False)
    relay_group_id = _norm(_field(record, "relayGroupId", "relay_group_id"))
    owner_id = _norm(_field(record, "ownerId", "owner_id"))
    shell_id = _norm(_field(record, "shellId", "shell_id"))
    if not _valid_ticket(relay_group_id):
        raise ValueError("runTargetRoute relayGroupId is invalid")
    if not owner_id or not shell_id:
        raise ValueError("runTargetRoute ownerId and shellId are required")
    primary = _normalize_run_target_descriptor(record.get("primary"), canonical_url=canonical_url,
                                               require_label=False)
    if primary.get("ticket") != relay_group_id:
        raise ValueError("runTargetRoute relayGroupId must identify the primary route")
    additional = record.get("additional")
    additional = additional if isinstance(additional, list) else []
    if len(additional) > MAX_AUXILIARY_ROUTES:
        raise ValueError(f"runTargetRoute supports at most {MAX_AUXILIARY_ROUTES} auxiliary routes")
    used_ports = {primary["preferredPort"]}
    routes = []
    for item in additional:
        route = _normalize_run_target_descriptor(item, canonical_url=None, require_label=True)
        if not route:
            # an empty element carries no label
            raise ValueError("runTargetRoute auxiliary label is required")
        if route["preferredPort"] in used_ports:
            raise ValueError(f"runTargetRoute contains duplicate port {route['preferredPort']}")
        used_ports.add(route["preferredPort"])
        routes.append(route)
    return {"dto": "RunTargetRouteSet", "version": 1, "ownerId": owner_id, "shellId": shell_id,
            "relayGroupId": relay_group_id, "primary": primary, "additional": routes}


def _contract_matches(record: JsonObject, dto: str) -> bool:
    return _norm(record.get("dto")) == dto and _as_int(record.get("version")) == 1


def _normalize_run_profile_surface(value: Any, *, canonical_url: str) -> JsonObject:
    record = _as_object(value)
    if not record:
        return {}
    if not _contract_matches(record, "RunProfileSurface"):
        raise ValueError("runProfileSurface contract is invalid")
    identity = {
        "surfaceId": _norm(_field(record, "surfaceId", "surface_id")),
        "projectPath": _norm(_field(record, "projectPath", "project_path")),
        "profileId": _norm(_field(record, "profileId", "profile_id")),
        "runner": _norm(record.get("runner")),
        "shellId": _norm(_field(record, "shellId", "shell_id")),
        "shellLabel": _norm(_field(record, "shellLabel", "shell_label")),
    }
    url = _validate_url_slot_url(_norm(record.get("url")))
    if not all(identity.values()):
        raise ValueError("runProfileSurface identity is incomplete")
    if identity["runner"] not in RUN_PROFILE_RUNNERS:
        raise ValueError("runProfileSurface runner is invalid")
    if url != canonical_url:
        raise ValueError("runProfileSurface URL must match the Sidebar URL")
    return {"dto": "RunProfileSurface", "version": 1, **identity, "url": url,
            "devRuntime": _as_bool(_field(record, "devRuntime", "dev_runtime")),
            "refreshRevision": max(0, _as_int(_field(record, "refreshRevision", "refresh_revision")))}


def _normalize_extension_webview_surface(value: Any, *, canonical_url: str) -> JsonObject:
    record = _as_object(value)
    if not record:
        return {}
    if not _contract_matches(record, "ExtensionWebviewSurface"):
        raise ValueError("webviewSurface contract is invalid")
    identity = {
        "surfaceId": _norm(_field(record, "surfaceId", "surface_id")),
        "hostId": _norm(_field(record, "hostId", "host_id")),
        "workspaceId": _norm(_field(record, "workspaceId", "workspace_id")),
        "projectPath": _norm(_field(record, "projectPath", "project_path")),
        "extensionId": _norm(_field(record, "extensionId", "extension_id")),
        "viewId": _norm(_field(record, "viewId", "view_id")),
    }
    surface_kind = _norm(_field(record, "surfaceKind", "surface_kind")) or "view"
    url = _validate_url_slot_url(_norm(record.get("url")))
    if not all(identity.values()):
        raise ValueError("webviewSurface identity is incomplete")
    if url != canonical_url:
        raise ValueError("webviewSurface URL must match the Sidebar URL")
    if surface_kind not in WEBVIEW_SURFACE_KINDS:
        raise ValueError("webviewSurface kind is invalid")
    return {"dto": "ExtensionWebviewSurface", "version": 1, **identity, "surfaceKind": surface_kind, "url": url,
            "iconUrl": _norm(_field(record, "iconUrl", "icon_url")),
            "retainContextWhenHidden": _as_bool(_field(record, "retainContextWhenHidden",
                                                       "retain_context_when_hidden")),
            "viewColumn": max(0, _as_int(_field(record, "viewColumn", "view_column")))}
