"""The code-server's user settings file, rewritten whole from the gate: the editor's intelligence
features off everywhere, on again for each active slot served by a language-features extension,
then the user's own settings, which live in the registry so that a rewrite never loses them."""

import copy
from typing import Any

from app.apps.code_zov.extension_registry import paths
from app.apps.code_zov.extension_registry.gate_tables import _GLOBAL_GATE, _LANGUAGE_SLOT_OVERRIDES
from app.apps.code_zov.extension_registry.registry_file import (_WATCHER_EXCLUDE_KEY, REGISTRY_LOCK,
                                                                  _read_user_settings_file, load_registry,
                                                                  save_registry, scan_and_rebuild)
from app.apps.code_zov.extension_registry.values import (JsonObject, Registry, _entry_bool, _entry_string,
                                                           _object_dict, _slot_map, _write_json_object_atomic)

def rebuild_settings_gate(registry: Registry | None = None) -> JsonObject:
    with REGISTRY_LOCK:
        if registry is None:
            registry = load_registry()
        existing = _read_user_settings_file()
        settings: dict[str, Any] = copy.deepcopy(_GLOBAL_GATE)
        for language, slot in _slot_map(registry.get("language_slots")).items():
            if _entry_bool(slot, "active", True) and _entry_string(slot, "provides") == "language-features":
                settings[f"[{language}]"] = copy.deepcopy(_LANGUAGE_SLOT_OVERRIDES)
        if _WATCHER_EXCLUDE_KEY in existing:
            settings[_WATCHER_EXCLUDE_KEY] = existing[_WATCHER_EXCLUDE_KEY]
        settings.update(_object_dict(registry.get("user_settings")))
        _write_json_object_atomic(paths._USER_SETTINGS_PATH, settings)
        overrides = sum(1 for key in settings if key.startswith("["))
        paths.say(f"settings gate written: {overrides} language overrides")
        return settings


def get_custom_settings() -> JsonObject:
    return _object_dict(load_registry().get("user_settings"))


def set_custom_settings(settings: JsonObject) -> None:
    with REGISTRY_LOCK:
        registry = load_registry()
        registry["user_settings"] = settings
        save_registry(registry)
        rebuild_settings_gate(registry)
        paths.say(f"user settings saved: {len(settings)} keys")


def ensure_registry_and_gate() -> Registry:
    with REGISTRY_LOCK:
        registry = scan_and_rebuild()
        rebuild_settings_gate(registry)
        return registry
