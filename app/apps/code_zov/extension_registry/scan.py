"""The built-in extensions of the current installation and the user extensions code-server lists in
`extensions.json`, each read into a map of entries, and the language slots derived from both."""

import os
from pathlib import Path
from typing import Any

from app.apps.code_zov.extension_registry import installation, paths
from app.apps.code_zov.extension_registry.manifest import _parse_package_json
from app.apps.code_zov.extension_registry.values import (ExtensionEntry, ExtensionMap, LanguageSlotMap,
                                                           ManifestSummary, _entry_bool, _entry_string,
                                                           _entry_string_list, _json_list_from_text, _object_dict,
                                                           read_text_limited)

_EXCLUDED_EXTENSION_IDS = frozenset({
    "zov.zov-extension-api-bridge", "vscode.git", "vscode.git-base", "vscode.github", "vscode.github-authentication",
    "vscode.microsoft-authentication", "vscode.npm", "vscode.grunt", "vscode.gulp", "vscode.jake", "vscode.emmet",
    "vscode.ms-vscode.js-debug", "vscode.debug-auto-launch", "vscode.debug-server-ready", "vscode.extension-editing",
    "vscode.merge-conflict", "vscode.simple-browser", "vscode.ipynb", "vscode.media-preview",
    "vscode.references-view", "vscode.search-result", "vscode.mermaid-chat-features", "vscode.prompt-basics",
})

LANGUAGE_FEATURES_SUFFIX = "-language-features"


def _entry(ext_id: str, *, name: str, version: Any, source: str, manifest: ManifestSummary, is_language_features: bool,
           display_name: Any, path: str) -> ExtensionEntry:
    return {
        "id": ext_id,
        "name": name,
        "version": version,
        "source": source,
        "active": True,
        "languages": list(manifest.get("languages", [])),
        "language_contributions": list(manifest.get("language_contributions", [])),
        "grammar_languages": list(manifest.get("grammar_languages", [])),
        "grammars": list(manifest.get("grammars", [])),
        "themes": list(manifest.get("themes", [])),
        "is_language_features": is_language_features,
        "display_name": display_name,
        "description": manifest.get("description", ""),
        "icon": manifest.get("icon", ""),
        "configuration_schema": dict(manifest.get("configuration_schema", {})),
        "path": path,
    }


def _scan_builtin_extensions() -> ExtensionMap:
    found: ExtensionMap = {}
    root = installation._find_builtin_extensions_dir()
    if not os.path.isdir(root):
        paths.say(f"builtin dir not found: {root}")
        return found
    for name in sorted(os.listdir(root)):
        folder = Path(root) / name
        if not (folder / "package.json").is_file():
            continue
        manifest = _parse_package_json(folder / "package.json")
        if manifest is None or manifest["id"] in _EXCLUDED_EXTENSION_IDS:
            continue
        is_features = name.endswith(LANGUAGE_FEATURES_SUFFIX)
        if not (manifest["languages"] or manifest["grammar_languages"] or manifest["themes"] or is_features
                or name == "configuration-editing"):
            continue
        found[manifest["id"]] = _entry(manifest["id"], name=manifest["name"], version=manifest["version"],
                                       source="builtin", manifest=manifest, is_language_features=is_features,
                                       display_name=manifest["display_name"], path=str(Path(root) / name))
    return found


def _user_location(element: dict[str, Any]) -> str:
    location = _object_dict(element.get("location")).get("path")
    if isinstance(location, str) and location:
        return location
    relative = element.get("relativeLocation")
    if isinstance(relative, str) and relative:
        return str(paths._EXTENSIONS_DIR / relative)
    return ""


def _scan_user_extensions() -> ExtensionMap:
    found: ExtensionMap = {}
    list_path = paths._EXTENSIONS_DIR / "extensions.json"
    if not list_path.is_file():
        return found
    try:
        text = read_text_limited(list_path)
    except (OSError, UnicodeDecodeError):
        paths.say("failed to parse extensions.json")
        return found
    elements = _json_list_from_text(text)
    for element in map(_object_dict, elements or []):
        ext_id = _object_dict(element.get("identifier")).get("id")
        if not isinstance(ext_id, str) or not ext_id or ext_id in _EXCLUDED_EXTENSION_IDS:
            continue
        location = _user_location(element)
        manifest = None
        if location and (Path(location) / "package.json").is_file():
            manifest = _parse_package_json(Path(location) / "package.json")
        version = element.get("version")
        found[ext_id] = _entry(ext_id, name=manifest["name"] if manifest else ext_id.rsplit(".", 1)[-1],
                               version=version if isinstance(version, str) else "0.0.0", source="user",
                               manifest=manifest or {}, is_language_features=False,
                               display_name=manifest["display_name"] if manifest else ext_id, path=location)
    return found


_LANGUAGE_FEATURES_LANGUAGES = {
    "css-language-features": ("css",),
    "html-language-features": ("html",),
    "json-language-features": ("json", "jsonc", "jsonl"),
    "markdown-language-features": ("markdown",),
    "php-language-features": ("php",),
    "typescript-language-features": ("typescript", "typescriptreact", "javascript", "javascriptreact"),
}


def _entry_languages(entry: ExtensionEntry) -> list[str]:
    return _entry_string_list(entry, "languages") + _entry_string_list(entry, "grammar_languages")


def _features_languages(entry: ExtensionEntry, extensions: ExtensionMap) -> list[str]:
    name = _entry_string(entry, "name")
    if name in _LANGUAGE_FEATURES_LANGUAGES:
        return list(_LANGUAGE_FEATURES_LANGUAGES[name])
    base = name.replace(LANGUAGE_FEATURES_SUFFIX, "")
    for other in extensions.values():
        if _entry_string(other, "source") == "builtin" and _entry_string(other, "name") == base:
            return list(dict.fromkeys(_entry_languages(other)))
    return []


def _slot(entry: ExtensionEntry, source: str, provides: str) -> dict[str, Any]:
    return {"extension": _entry_string(entry, "id"), "active": _entry_bool(entry, "active", True), "source": source,
            "provides": provides}


def _build_language_slots(extensions: ExtensionMap) -> LanguageSlotMap:
    slots: LanguageSlotMap = {}
    entries = [_object_dict(entry) for entry in extensions.values()]
    for entry in entries:
        if _entry_string(entry, "source") == "builtin" and not _entry_bool(entry, "is_language_features"):
            for language in _entry_languages(entry):
                slots.setdefault(language, _slot(entry, "builtin", "grammar"))
    for entry in entries:
        if _entry_string(entry, "source") == "builtin" and _entry_bool(entry, "is_language_features"):
            for language in _features_languages(entry, extensions):
                slots[language] = _slot(entry, "builtin", "language-features")
    for entry in entries:
        if _entry_string(entry, "source") == "user":
            for language in _entry_languages(entry):
                slots[language] = _slot(entry, "user", "language-features")
    return slots
