"""One extension's manifest (`package.json`, localised through `package.nls.json`) read into the
summary the registry keeps. Grammar and theme files are never opened here: a grammar is described
by its file's size and modification time."""

import os
from pathlib import Path
from typing import Any

from app.apps.code_zov.extension_registry.values import (ManifestSummary, _json_object_from_text, _object_dict,
                                                           _object_list, _str_list, read_text_limited)

_LOCALISED_KEYS = ("displayName", "description")


def _localise(manifest: dict[str, Any], folder: Path) -> None:
    nls_path = folder / "package.nls.json"
    try:
        if not nls_path.is_file():
            return
        table = _json_object_from_text(read_text_limited(nls_path)) or {}
        for key in _LOCALISED_KEYS:
            value = manifest.get(key, "")
            if isinstance(value, str) and len(value) >= 1 and value.startswith("%") and value.endswith("%"):
                placeholder = value[1:-1]
                if placeholder in table:
                    manifest[key] = table[placeholder]
    except (OSError, ValueError):
        pass


def _configuration_schema(configuration: Any) -> dict[str, Any]:
    if isinstance(configuration, dict):
        return _object_dict(configuration.get("properties"))
    schema: dict[str, Any] = {}
    if isinstance(configuration, list):
        for block in configuration:
            if isinstance(block, dict):
                schema.update(_object_dict(block.get("properties")))
    return schema


def _grammar_record(item: dict[str, Any], folder: Path) -> dict[str, Any] | None:
    path, scope = item.get("path"), item.get("scopeName")
    if not (isinstance(path, str) and path and isinstance(scope, str) and scope):
        return None
    try:
        status = os.stat(os.path.realpath(os.path.join(folder, path)))
    except OSError:
        return None
    language = item.get("language")
    return {
        "path": path,
        "scopeName": scope,
        "language": language if isinstance(language, str) and language else None,
        "embeddedLanguages": _object_dict(item.get("embeddedLanguages")),
        "tokenTypes": _object_dict(item.get("tokenTypes")),
        "injectTo": _str_list(item.get("injectTo")),
        "balancedBracketScopes": _str_list(item.get("balancedBracketScopes")),
        "unbalancedBracketScopes": _str_list(item.get("unbalancedBracketScopes")),
        "size": status.st_size,
        "mtime_ns": status.st_mtime_ns,
    }


def _nonempty_text(value: Any) -> bool:
    return isinstance(value, str) and bool(value)


def _text_or(value: Any, default: str) -> str:
    return value if isinstance(value, str) else default


def _parse_package_json(pkg_path: str | os.PathLike) -> ManifestSummary | None:
    pkg_path = Path(pkg_path)
    try:
        manifest = _json_object_from_text(read_text_limited(pkg_path))
    except (OSError, ValueError):
        return None
    if manifest is None:
        return None
    folder = pkg_path.parent
    _localise(manifest, folder)
    contributes = _object_dict(manifest.get("contributes"))

    contributions = [{"id": item["id"], "extensions": _str_list(item.get("extensions")),
                      "filenames": _str_list(item.get("filenames"))}
                     for item in map(_object_dict, _object_list(contributes.get("languages")))
                     if _nonempty_text(item.get("id"))]
    languages = [contribution["id"] for contribution in contributions]
    grammar_items = list(map(_object_dict, _object_list(contributes.get("grammars"))))
    grammar_languages = [item["language"] for item in grammar_items if _nonempty_text(item.get("language"))]
    grammars = [record for record in (_grammar_record(item, folder) for item in grammar_items) if record is not None]

    themes: list[dict[str, str]] = []
    for item in map(_object_dict, _object_list(contributes.get("themes"))):
        label, ui_theme, path = (_text_or(item.get("label"), ""), _text_or(item.get("uiTheme"), "vs-dark"),
                                 _text_or(item.get("path"), ""))
        if label and path:
            themes.append({"label": label, "uiTheme": ui_theme, "path": path})

    publisher = _text_or(manifest.get("publisher"), "vscode")
    name = _text_or(manifest.get("name"), folder.name)
    return {
        "id": f"{publisher}.{name}",
        "name": name,
        "publisher": publisher,
        "version": manifest.get("version", "0.0.0"),
        "languages": languages,
        "language_contributions": contributions,
        "grammar_languages": grammar_languages,
        "grammars": grammars,
        "themes": themes,
        "configuration_schema": _configuration_schema(contributes.get("configuration")),
        "display_name": manifest.get("displayName", name),
        "description": manifest.get("description", ""),
        "icon": manifest.get("icon", ""),
    }
