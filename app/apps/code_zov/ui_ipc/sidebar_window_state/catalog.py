"""The sidebar launcher's catalog, read afresh from the app registry on every call, and the readers
of an app's `sidebar_state` declaration and of a request's app fields."""

import copy
import hashlib
import os
from pathlib import Path
from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_window_state.values import JsonObject, _as_object, _first, _norm
from app.extensions.apps.registry import AppRegistry, default_app_roots

HOST_PACKAGE_ROOT_ENV = "CODE_ZOV_HOST_PACKAGE_ROOT"


def _iter_app_manifests() -> list[JsonObject]:
    try:
        roots = default_app_roots()
        if not isinstance(roots, list):
            raise TypeError("app roots must be a list")
        package_root = os.environ.get(HOST_PACKAGE_ROOT_ENV, "")
        if package_root:
            rewritten = []
            for root in roots:
                kind, path = root
                if not isinstance(kind, str):
                    raise TypeError("app root kind must be text")
                rewritten.append((kind, Path(package_root) / "app" / "apps" if kind == "builtin" else path))
            roots = rewritten
        manifests = AppRegistry(roots=roots).reload()
        if not isinstance(manifests, list):
            raise TypeError("the registry must list its manifests")
        payloads = [manifest.to_payload() for manifest in manifests]
        if not all(isinstance(payload, dict) for payload in payloads):
            raise TypeError("a manifest payload must be an object")
        return payloads
    except Exception:
        return []


def _manifest_sidebar_state(manifest: Any) -> JsonObject:
    if not isinstance(manifest, dict):
        return {}
    return copy.deepcopy(_as_object(manifest.get("sidebar_state")))


def _is_stateful_manifest(manifest: Any) -> bool:
    declaration = _manifest_sidebar_state(manifest)
    return bool(declaration) and declaration.get("enabled") is not False


def _manifest_base_url(app_id: str, manifest: Any) -> str:
    manifest_object = _as_object(manifest)
    base_url = _norm(_first(_norm(_manifest_sidebar_state(manifest).get("base_url")),
                            _norm(manifest_object.get("base_url"))))
    return base_url or "/app/" + _norm(app_id)


def _console_worker_prefix(app_id: str, manifest: Any) -> str:
    declaration = _manifest_sidebar_state(manifest)
    prefix = _norm(_first(_norm(declaration.get("console_worker_prefix")), _norm(declaration.get("token_id")),
                          _norm(app_id)))
    return prefix or _norm(app_id)


def _default_token_id(app_id: str, manifest: Any) -> str:
    return _console_worker_prefix(app_id, manifest)


def _param_name(manifest: Any, key: str, default: str) -> str:
    return _norm(_manifest_sidebar_state(manifest).get(key)) or default


def _token_id_param(manifest: Any) -> str:
    return _param_name(manifest, "token_id_param", "zov_token_id")


def _host_id_param(manifest: Any) -> str:
    return _param_name(manifest, "host_id_param", "zov_host_id")


def _console_worker_id_param(manifest: Any) -> str:
    return _param_name(manifest, "console_worker_id_param", "zov_console_worker_id")


def _launcher_app_catalog_entry(manifest: JsonObject) -> JsonObject:
    app_id = _norm(manifest.get("id"))
    declaration = _manifest_sidebar_state(manifest)
    stateful = _is_stateful_manifest(manifest)
    base_url = _manifest_base_url(app_id, manifest)
    entry: JsonObject = {
        "id": app_id,
        "name": _norm(manifest.get("name")) or app_id,
        "description": _norm(manifest.get("description")),
        "icon_src": _norm(manifest.get("icon_src")),
        "icon_text": _norm(manifest.get("icon_text")),
        "icon_emoji": _norm(manifest.get("icon_emoji")),
        "asset_base_url": _norm(manifest.get("asset_base_url")),
        "_dir": _norm(manifest.get("_dir")),
        "base_url": base_url,
        "baseUrl": base_url,
        "stateful": stateful,
        "sidebar_state": declaration if stateful else {"enabled": False},
        "launch_url": base_url,
        "embed_url": base_url + "?embed=1",
    }
    if stateful:
        entry["console_worker_prefix"] = _console_worker_prefix(app_id, manifest)
        entry["token_id_param"] = _token_id_param(manifest)
        entry["console_worker_id_param"] = _console_worker_id_param(manifest)
    return entry


def _stateful_app_catalog_entry(manifest: JsonObject) -> JsonObject:
    return _launcher_app_catalog_entry(manifest) if _is_stateful_manifest(manifest) else {}


def _sorted_by_name(entries: list[JsonObject]) -> list[JsonObject]:
    return sorted(entries, key=lambda entry: _norm(entry.get("name")).lower())


def list_launcher_apps() -> list[JsonObject]:
    entries = [_launcher_app_catalog_entry(dict(manifest)) for manifest in _iter_app_manifests()
               if _norm(manifest.get("id"))]
    return _sorted_by_name(entries)


def list_stateful_apps() -> list[JsonObject]:
    entries = []
    for manifest in _iter_app_manifests():
        declaration = manifest.get("sidebar_state")
        if not isinstance(declaration, dict) or declaration.get("enabled") is False:
            continue
        entry = _stateful_app_catalog_entry(dict(manifest))
        if entry:
            entries.append(entry)
    return _sorted_by_name(entries)


def _app_manifest(app_id: str) -> JsonObject | None:
    wanted = _norm(app_id)
    if not wanted:
        return None
    for manifest in _iter_app_manifests():
        if _norm(manifest.get("id")) == wanted:
            return copy.deepcopy(manifest)
    return None


def _stateful_manifest(app_id: str) -> JsonObject | None:
    manifest = _app_manifest(app_id)
    if manifest is None:
        return None
    declaration = manifest.get("sidebar_state")
    if not isinstance(declaration, dict) or declaration.get("enabled") is False:
        return None
    manifest["sidebar_state"] = copy.deepcopy(declaration)
    return manifest


def _derive_token_id(app_id: str, url: str) -> str:
    data = f"{app_id}\x00{url}".encode("utf-8", errors="replace")
    return hashlib.sha256(data).hexdigest()[:16]


def _derive_console_worker_id(app_id: str, manifest: Any, url: str) -> str:
    return _console_worker_prefix(app_id, manifest) + ":" + _derive_token_id(app_id, url)


def _icon_from_manifest(manifest: Any) -> JsonObject:
    if not isinstance(manifest, dict):
        return {"kind": "text", "text": "APP"}
    if source := _norm(manifest.get("icon_src")):
        return {"kind": "image", "src": source}
    if text := _norm(manifest.get("icon_text")):
        return {"kind": "text", "text": text}
    if emoji := _norm(manifest.get("icon_emoji")):
        return {"kind": "emoji", "emoji": emoji}
    label = _norm(manifest.get("name")) or _norm(manifest.get("id")) or "App"
    return {"kind": "text", "text": label[:2].upper()}


def _lane_from_params(params: Any) -> JsonObject:
    return _as_object(_as_object(params).get("lane"))


def _app_id_from_params(params: Any) -> str:
    params = _as_object(params)
    lane = _lane_from_params(params)
    return _norm(_first(params.get("app_id"), params.get("appId"), lane.get("app_id"), lane.get("appId")))


def _base_url_from_params(params: Any) -> str:
    params = _as_object(params)
    lane = _lane_from_params(params)
    return _norm(_first(params.get("base_url"), params.get("baseUrl"), lane.get("base_url"), lane.get("baseUrl")))
