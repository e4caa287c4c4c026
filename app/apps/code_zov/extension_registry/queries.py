"""What the extension manager shows (the list, a detail page, the slots, the schemas and the
installed icons), read from the registry, and the three changes it makes: an extension's
configuration and the two switches. Every change saves the registry and rewrites the gate."""

import os
import urllib.parse
from pathlib import Path
from typing import Any

from app.apps.code_zov.extension_registry import paths
from app.apps.code_zov.extension_registry.manifest import _parse_package_json
from app.apps.code_zov.extension_registry.registry_file import (REGISTRY_LOCK, _publish_textmate_projection_changed,
                                                                  _textmate_revision, load_registry, save_registry)
from app.apps.code_zov.extension_registry.settings_gate import rebuild_settings_gate
from app.apps.code_zov.extension_registry.values import (ExtensionEntry, JsonObject, LanguageSlotMap, _entry_bool,
                                                           _entry_object_dict, _entry_string, _entry_string_list,
                                                           _extension_map, _object_dict, _slot_map,
                                                           path_within)

_ICON_MIME = {".png": "image/png", ".svg": "image/svg+xml", ".jpg": "image/jpeg", ".jpeg": "image/jpeg",
              ".gif": "image/gif", ".webp": "image/webp"}
_MAX_ICON_BYTES = 1024 * 1024
_MAX_README_BYTES = 1024 * 1024
_README_NAMES = ("readme.md", "readme.markdown", "readme.txt")
ICON_URL_PREFIX = "/api/app/code_zov/extensions/icon?"


def _inside(path: str, root: str) -> bool:
    return path != root and path_within(path, root)


def _installed_root(entry: ExtensionEntry) -> str | None:
    """The resolved folder of a user extension, strictly inside the user extensions folder."""
    root = os.path.realpath(_entry_string(entry, "path"))
    if not _inside(root, os.path.realpath(paths._EXTENSIONS_DIR)) or not os.path.isdir(root):
        return None
    return root


def _installed_icon(entry: ExtensionEntry) -> tuple[str, str] | None:
    if _entry_string(entry, "source") != "user":
        return None
    root = _installed_root(entry)
    if root is None:
        return None
    if "icon" in entry:
        icon = _entry_string(entry, "icon")
    else:
        manifest = os.path.join(root, "package.json")
        if not (_inside(os.path.realpath(manifest), root) and os.path.isfile(os.path.realpath(manifest))):
            return None
        summary = _parse_package_json(manifest) or {}
        icon = _entry_string(summary, "icon")
    if not icon or os.path.isabs(icon) or ".." in Path(icon).parts:
        return None
    icon_path = os.path.realpath(os.path.join(root, icon))
    mime = _ICON_MIME.get(os.path.splitext(icon_path)[1].lower())
    if mime is None or not _inside(icon_path, root) or not os.path.isfile(icon_path):
        return None
    if os.path.getsize(icon_path) > _MAX_ICON_BYTES:
        return None
    return icon_path, mime


def _installed_icon_url(ext_id: str, entry: ExtensionEntry) -> str | None:
    try:
        found = _installed_icon(entry)
    except OSError:
        return None
    if found is None:
        return None
    return ICON_URL_PREFIX + urllib.parse.urlencode({"id": ext_id, "version": _entry_string(entry, "version")})


def get_installed_extension_icon(ext_id: str, version: str) -> dict[str, Any]:
    entry = _extension_map(load_registry().get("extensions")).get(ext_id)
    if entry is None or _entry_string(entry, "version") != version:
        raise RuntimeError("Installed extension icon unavailable")
    found = _installed_icon(entry)
    if found is None:
        raise RuntimeError("Installed extension icon unavailable")
    icon_path, mime = found
    with open(icon_path, "rb") as file:
        content = file.read(_MAX_ICON_BYTES + 1)
    if len(content) > _MAX_ICON_BYTES:
        raise RuntimeError("Installed extension icon too large")
    return {"content": content, "mime": mime}


def get_extension_list() -> list[JsonObject]:
    registry = load_registry()
    custom = _object_dict(registry.get("user_settings"))
    items = []
    for ext_id, entry in _extension_map(registry.get("extensions")).items():
        schema = _entry_object_dict(entry, "configuration_schema")
        item = {
            "id": ext_id,
            "display_name": _entry_string(entry, "display_name", ext_id),
            "description": _entry_string(entry, "description"),
            "iconUrl": _installed_icon_url(ext_id, entry),
            "version": _entry_string(entry, "version", "?"),
            "source": _entry_string(entry, "source", "unknown"),
            "active": _entry_bool(entry, "active", True),
            "languages": _entry_string_list(entry, "languages") + _entry_string_list(entry, "grammar_languages"),
            "has_config": bool(schema),
        }
        if schema:
            item["configuration_values"] = {key: custom[key] for key in schema if key in custom}
        items.append(item)
    return items


def _readme(entry: ExtensionEntry) -> str:
    root = _installed_root(entry)
    if root is None:
        return ""
    for name in sorted(os.listdir(root)):
        if name.lower() not in _README_NAMES:
            continue
        candidate = os.path.realpath(os.path.join(root, name))
        if not (_inside(candidate, root) and os.path.isfile(candidate)):
            continue
        with open(candidate, "rb") as file:
            content = file.read(_MAX_README_BYTES + 1)
        if len(content) > _MAX_README_BYTES:
            raise RuntimeError("Installed extension README is too large")
        return content.decode("utf-8", errors="replace")
    return ""


def get_local_marketplace_detail(ext_id: str, include_readme: bool = False) -> JsonObject | None:
    entry = _extension_map(load_registry().get("extensions")).get(ext_id)
    if entry is None:
        return None
    namespace, _, name = ext_id.partition(".")
    version = _entry_string(entry, "version", "0.0.0")
    detail: JsonObject = {
        "id": ext_id,
        "namespace": namespace,
        "name": name,
        "displayName": _entry_string(entry, "display_name", ext_id),
        "version": version,
        "installedVersion": version,
        "description": _entry_string(entry, "description"),
        "iconUrl": _installed_icon_url(ext_id, entry),
        "installSupported": False,
        "metadataSource": "installed",
        "unsupportedReason": "Showing installed extension metadata.",
    }
    if include_readme:
        detail["readme"] = _readme(entry)
    return detail


def get_language_slots() -> LanguageSlotMap:
    return _slot_map(load_registry().get("language_slots"))


def get_extension_config_schema(ext_id: str) -> JsonObject:
    entry = _extension_map(load_registry().get("extensions")).get(ext_id, {})
    return _entry_object_dict(entry, "configuration_schema")


def _existing_entry(extensions: dict[str, ExtensionEntry], ext_id: str) -> ExtensionEntry:
    entry = extensions.get(ext_id)
    if not entry:
        raise ValueError(f"Extension not found: {ext_id}")
    return entry


def set_extension_config(ext_id: str, values: JsonObject) -> JsonObject:
    with REGISTRY_LOCK:
        registry = load_registry()
        entry = _existing_entry(_extension_map(registry.get("extensions")), ext_id)
        allowed = _entry_object_dict(entry, "configuration_schema")
        custom = {key: value for key, value in _object_dict(registry.get("user_settings")).items()
                  if key not in allowed}
        custom.update({key: value for key, value in values.items() if key in allowed})
        registry["user_settings"] = custom
        save_registry(registry)
        return rebuild_settings_gate(registry)


def toggle_extension(ext_id: str, active: bool) -> JsonObject:
    with REGISTRY_LOCK:
        registry = load_registry()
        remembered = registry.get("textmate_revision")
        extensions = _extension_map(registry.get("extensions"))
        _existing_entry(extensions, ext_id)["active"] = active
        slots = _slot_map(registry.get("language_slots"))
        for slot in slots.values():
            if _entry_string(slot, "extension") == ext_id:
                slot["active"] = active
        registry["extensions"] = extensions
        registry["language_slots"] = slots
        revision = _textmate_revision(extensions)
        registry["textmate_revision"] = revision
        save_registry(registry)
        if revision != remembered:
            _publish_textmate_projection_changed(revision)
        return rebuild_settings_gate(registry)


def toggle_language_slot(lang_id: str, active: bool) -> JsonObject:
    with REGISTRY_LOCK:
        registry = load_registry()
        slots = _slot_map(registry.get("language_slots"))
        if lang_id not in slots:
            raise ValueError(f"Language slot not found: {lang_id}")
        slots[lang_id]["active"] = active
        registry["language_slots"] = slots
        save_registry(registry)
        return rebuild_settings_gate(registry)
