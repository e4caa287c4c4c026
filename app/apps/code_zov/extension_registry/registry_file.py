"""The registry file `zov_extension_registry.json`: loading (with the migration of older files),
saving, the textmate revision of the active grammars and the rebuild from a fresh scan that keeps
the user's choices. One re-entrant lock serialises every load-change-save sequence of this process,
so that no change is lost between a load and its save."""

import hashlib
import json
import os
import threading
import time
from typing import Any

from app.apps.code_zov.extension_registry import paths, scan
from app.apps.code_zov.extension_registry.gate_tables import _MANAGED_GLOBAL_KEYS
from app.apps.code_zov.extension_registry.values import (ExtensionMap, JsonObject, Registry, FileTooLarge,
                                                           _entry_bool, _entry_string, _extension_map,
                                                           _grammar_entries, _json_object_from_text, _object_dict,
                                                           _registry_extension_count, _registry_slot_count,
                                                           _slot_map, _write_json_object_atomic, read_text_limited)
from app.apps.code_zov.worker_services import event_bus

REGISTRY_LOCK = threading.RLock()

_WATCHER_EXCLUDE_KEY = "files.watcherExclude"


def _empty_registry() -> Registry:
    return {"version": 2, "updated_at": 0, "textmate_revision": "", "extensions": {}, "language_slots": {},
            "user_settings": {}}


def _read_user_settings_file() -> JsonObject:
    try:
        if not paths._USER_SETTINGS_PATH.is_file():
            return {}
        return _json_object_from_text(read_text_limited(paths._USER_SETTINGS_PATH)) or {}
    except (OSError, ValueError):
        return {}


def _is_language_block(key: str) -> bool:
    return key.startswith("[") and key.endswith("]")


def _legacy_user_settings_from_file() -> JsonObject:
    return {key: value for key, value in _read_user_settings_file().items()
            if key not in _MANAGED_GLOBAL_KEYS and key != _WATCHER_EXCLUDE_KEY and not _is_language_block(key)}


def _migrate_registry_user_settings(registry: JsonObject) -> bool:
    version = registry.get("version")
    if version == 2 and not isinstance(version, bool) and isinstance(registry.get("user_settings"), dict):
        return False
    settings = _legacy_user_settings_from_file()
    extensions = _extension_map(registry.get("extensions"))
    for entry in extensions.values():
        settings.update(_object_dict(entry.pop("configuration_values", None)))
    settings.update(_object_dict(registry.get("custom_settings")))
    registry["version"] = 2
    registry["extensions"] = extensions
    registry["user_settings"] = settings
    registry.pop("custom_settings", None)
    return True


def load_registry() -> Registry:
    with REGISTRY_LOCK:
        path = paths._REGISTRY_PATH
        if not path.is_file():
            return _empty_registry()
        try:
            text = read_text_limited(path)
        except OSError:
            return _empty_registry()
        document = _json_object_from_text(text)
        if document is None or "extensions" not in document:
            return _empty_registry()
        registry = dict(document)
        if _migrate_registry_user_settings(registry):
            save_registry(registry)
        return registry


def _set_aside_unreadable_registry() -> None:
    """A registry that does not read holds the only copy of the user's settings and toggles: it is
    kept beside the new one instead of being overwritten."""
    path = paths._REGISTRY_PATH
    if not path.is_file():
        return
    try:
        document = _json_object_from_text(read_text_limited(path))
    except FileTooLarge:
        document = None
    except UnicodeDecodeError:
        document = None
    except OSError:
        return
    if document is not None and "extensions" in document:
        return
    stamp = int(time.time() * 1000)
    aside = path.with_name(f"{path.name}.unreadable-{stamp}")
    while aside.exists():
        stamp += 1
        aside = path.with_name(f"{path.name}.unreadable-{stamp}")
    os.rename(path, aside)
    paths.say(f"unreadable registry {path} set aside as {aside}")


def save_registry(registry: Registry) -> None:
    with REGISTRY_LOCK:
        registry["updated_at"] = int(time.time() * 1000)
        _set_aside_unreadable_registry()
        _write_json_object_atomic(paths._REGISTRY_PATH, registry)
        paths.say(f"registry saved: {_registry_extension_count(registry)} extensions, "
                  f"{_registry_slot_count(registry)} slots")


def _textmate_revision(extensions: ExtensionMap) -> str:
    records: list[dict[str, Any]] = []
    for ext_id in sorted(extensions):
        entry = _object_dict(extensions[ext_id])
        if not _entry_bool(entry, "active", True):
            continue
        grammars = sorted(_grammar_entries(entry),
                          key=lambda grammar: (_entry_string(grammar, "path"), _entry_string(grammar, "scopeName")))
        if not grammars:
            continue
        contributions = entry.get("language_contributions")
        records.append({"id": ext_id, "version": _entry_string(entry, "version"), "path": _entry_string(entry, "path"),
                        "language_contributions": contributions if isinstance(contributions, list) else [],
                        "grammars": grammars})
    text = json.dumps(records, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _publish_textmate_projection_changed(revision: str) -> None:
    try:
        event = event_bus.build_event(event_bus.EventType.TextmateProjectionChanged, source="extension_registry",
                                      payload={"revision": revision})
        event_bus.publish_threadsafe(event)
    except Exception:  # the bus may be gone or not yet there; a rebuild never fails for it
        pass


def _carry_active(current: dict[str, JsonObject], previous: dict[str, JsonObject]) -> None:
    for key, item in current.items():
        if key in previous:
            item["active"] = _entry_bool(previous[key], "active", True)


def scan_and_rebuild() -> Registry:
    with REGISTRY_LOCK:
        previous = load_registry()
        previous_extensions = _extension_map(previous.get("extensions"))
        previous_slots = _slot_map(previous.get("language_slots"))
        merged: ExtensionMap = dict(scan._scan_builtin_extensions())
        merged.update(scan._scan_user_extensions())
        _carry_active(merged, previous_extensions)
        slots = scan._build_language_slots(merged)
        _carry_active(slots, previous_slots)
        revision = _textmate_revision(merged)
        registry = {"version": 2, "updated_at": 0, "textmate_revision": revision, "extensions": merged,
                    "language_slots": slots, "user_settings": _object_dict(previous.get("user_settings"))}
        noted = previous.get("textmate_revision")
        save_registry(registry)
        if revision != noted:
            _publish_textmate_projection_changed(revision)
        return registry
