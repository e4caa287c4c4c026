"""The registry of the managed code-server's extensions: the current installation and its command
environment, the manifests, the scans of built-in and user extensions with their language slots,
the registry file and the settings gate, installing and removing extensions, and the queries,
icons, configuration and switches of the extension manager."""

from app.apps.code_zov.extension_registry.installation import (_code_server_subprocess_env,
                                                                 _find_builtin_extensions_dir, _path_is_executable,
                                                                 resolve_code_server_executable,
                                                                 resolve_code_server_installation,
                                                                 zov_managed_code_server_installation)
from app.apps.code_zov.extension_registry.manifest import _parse_package_json
from app.apps.code_zov.extension_registry.gate_tables import (_GLOBAL_GATE, _LANGUAGE_SLOT_OVERRIDES,
                                                                _MANAGED_GLOBAL_KEYS)
from app.apps.code_zov.extension_registry.registry_file import (REGISTRY_LOCK, _empty_registry,
                                                                  _legacy_user_settings_from_file,
                                                                  _migrate_registry_user_settings,
                                                                  _publish_textmate_projection_changed,
                                                                  _read_user_settings_file, _textmate_revision,
                                                                  load_registry, save_registry, scan_and_rebuild)
from app.apps.code_zov.extension_registry.scan import (_EXCLUDED_EXTENSION_IDS, _build_language_slots,
                                                         _scan_builtin_extensions, _scan_user_extensions)
from app.apps.code_zov.extension_registry.settings_gate import (ensure_registry_and_gate, get_custom_settings,
                                                                  rebuild_settings_gate, set_custom_settings)
from app.apps.code_zov.extension_registry.values import (ExtensionEntry, ExtensionMap, JsonObject, JsonValue,
                                                           LanguageSlot, LanguageSlotMap, ManifestSummary, Registry,
                                                           _entry_bool, _entry_object_dict, _entry_string,
                                                           _entry_string_list, _extension_map, _grammar_entries,
                                                           _json_list_from_text, _json_object_from_text,
                                                           _object_dict, _object_list, _registry_extension_count,
                                                           _registry_slot_count, _slot_map, _str_list,
                                                           _write_json_object_atomic)

from app.apps.code_zov.extension_registry.install import (_post_install_result, _require_code_server_installation,
                                                            _run_code_server_extension_install, install_extension,
                                                            uninstall_extension)
from app.apps.code_zov.extension_registry.queries import (_ICON_MIME, _MAX_ICON_BYTES, _installed_icon,
                                                            _installed_icon_url, get_extension_config_schema,
                                                            get_extension_list, get_installed_extension_icon,
                                                            get_language_slots, get_local_marketplace_detail,
                                                            set_extension_config, toggle_extension,
                                                            toggle_language_slot)
