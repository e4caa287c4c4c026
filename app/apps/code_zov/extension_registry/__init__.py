"""The registry of the managed code-server's extensions: the current installation and its command
environment, the manifests, the scans of built-in and user extensions with their language slots,
and the registry file."""

from app.apps.code_zov.extension_registry.installation import (_code_server_subprocess_env,
                                                                 _find_builtin_extensions_dir, _path_is_executable,
                                                                 resolve_code_server_executable,
                                                                 resolve_code_server_installation,
                                                                 zov_managed_code_server_installation)
from app.apps.code_zov.extension_registry.manifest import _parse_package_json
from app.apps.code_zov.extension_registry.registry_file import (REGISTRY_LOCK, _empty_registry,
                                                                  _legacy_user_settings_from_file,
                                                                  _migrate_registry_user_settings,
                                                                  _publish_textmate_projection_changed,
                                                                  _read_user_settings_file, _textmate_revision,
                                                                  load_registry, save_registry, scan_and_rebuild)
from app.apps.code_zov.extension_registry.scan import (_EXCLUDED_EXTENSION_IDS, _build_language_slots,
                                                         _scan_builtin_extensions, _scan_user_extensions)
from app.apps.code_zov.extension_registry.values import (ExtensionEntry, ExtensionMap, JsonObject, JsonValue,
                                                           LanguageSlot, LanguageSlotMap, ManifestSummary, Registry,
                                                           _entry_bool, _entry_object_dict, _entry_string,
                                                           _entry_string_list, _extension_map, _grammar_entries,
                                                           _json_list_from_text, _json_object_from_text,
                                                           _object_dict, _object_list, _registry_extension_count,
                                                           _registry_slot_count, _slot_map, _str_list,
                                                           _write_json_object_atomic)


def get_installed_extension_icon(ext_id: str, version: str) -> dict:
    raise RuntimeError("Installed extension icon unavailable")
