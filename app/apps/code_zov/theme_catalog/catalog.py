"""The editor's theme catalog (the vendored packs, then the themes of active extensions) and the
resolution of the selected theme into the document the editor applies, with its fall-back to the
default theme."""

import asyncio
import hashlib
import json
import logging
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from app.apps.code_zov.extension_registry import load_registry
from app.apps.code_zov.extension_registry.values import path_within, read_bytes_limited
from app.apps.code_zov.theme_catalog.jsonc import _parse_jsonc, _record, _records, _string
from app.apps.code_zov.theme_catalog.resources import (MAX_THEME_FILE_BYTES, _canonical, _extension_theme_id, _folder_name, _is_json_name,
                                                       _normalised, _resolve_theme, _theme_resource)
from app.libs.log_lines import log_line

VENDORED_THEMES_DIR = Path(__file__).resolve().parent.parent / "monaco_editor" / "themes" / "vendored"
DEFAULT_EDITOR_THEME_ID = "github-dark-default"
INDEX_NAME = "theme_index.json"
MAX_INDEX_BYTES = 1024 * 1024

_log = logging.getLogger("app.apps.code_zov.theme_catalog")


def _packs() -> list[Path]:
    if not VENDORED_THEMES_DIR.is_dir():
        return []
    return [VENDORED_THEMES_DIR / name for name in sorted(os.listdir(VENDORED_THEMES_DIR))
            if (VENDORED_THEMES_DIR / name / INDEX_NAME).is_file()]


def _read_index(pack: Path) -> dict[str, Any]:
    return _record(json.loads(read_bytes_limited(pack / INDEX_NAME, MAX_INDEX_BYTES).decode("utf-8")))


def _stem(path: str) -> str:
    return Path(path).stem


def _label(record: dict[str, Any], stem: str) -> str:
    label = _string(record.get("label"), stem)
    if label.startswith("%") and label.endswith("%"):  # an untranslated placeholder
        return stem.replace("-", " ").replace("_", " ").title()
    return label


def _extension_entries() -> list[dict[str, Any]]:
    return [_record(value) for value in _record(_record(load_registry()).get("extensions")).values()]


def build_theme_catalog() -> dict[str, Any]:
    themes: list[dict[str, Any]] = []
    for pack in _packs():
        try:
            index = _read_index(pack)
        except (OSError, ValueError) as error:
            _log.warning("Cannot read theme index %s: %s", pack / INDEX_NAME, error)
            continue
        source = _string(index.get("source"), pack.name)
        for record in _records(index.get("vendored")):
            if not all(isinstance(record.get(key), str) for key in ("id", "label", "file")):
                continue
            themes.append({"id": record["id"], "label": record["label"],
                           "uiTheme": _string(record.get("uiTheme"), "vs-dark"), "source": "vendored",
                           "sourceLabel": source, "serveUrl": f"monaco_editor/themes/vendored/{pack.name}/{record['file']}"})
    for entry in _extension_entries():
        ext_id, folder = entry.get("id"), entry.get("path")
        if not (isinstance(ext_id, str) and ext_id and isinstance(folder, str) and folder):
            continue
        for record in _records(entry.get("themes")):
            relative = record.get("path", "")
            if not isinstance(relative, str):
                continue
            resource = _theme_resource(entry, relative)
            if resource is None or _resolve_theme(entry, relative) is None:
                continue
            label = _label(record, _stem(resource))
            themes.append({"id": _extension_theme_id(ext_id, label), "label": label,
                           "uiTheme": _string(record.get("uiTheme"), "vs-dark"), "source": "extension",
                           "sourceLabel": _string(entry.get("display_name"), ext_id),
                           "serveUrl": f"monaco_editor/cs_themes/{_folder_name(folder)}/{_normalised(relative)}"})
    return {"themes": themes}


async def get_theme_catalog() -> dict[str, Any]:
    return await asyncio.get_running_loop().run_in_executor(None, build_theme_catalog)


def _vendored_theme(theme_id: str) -> dict[str, Any] | None:
    for pack in _packs():
        try:
            index = _read_index(pack)
        except (OSError, ValueError):
            continue
        item = next((record for record in _records(index.get("vendored")) if record.get("id") == theme_id), None)
        if item is None or not isinstance(item.get("file"), str):
            continue
        path = _canonical(pack / item["file"])
        if not path_within(path, _canonical(pack)) or not _is_json_name(path):
            continue
        try:
            payload = read_bytes_limited(path, MAX_THEME_FILE_BYTES)
        except OSError:
            continue
        data = _parse_jsonc(payload.decode("utf-8"))
        if data is None:
            continue
        _trace_selected_theme(theme_id, f"vendored:{item['file']}", data)
        return {"id": theme_id, "uiTheme": _string(item.get("uiTheme"), "vs-dark"), "theme": data}
    return None


def _extension_theme(theme_id: str) -> dict[str, Any] | None:
    for entry in _extension_entries():
        ext_id = entry.get("id")
        if not isinstance(ext_id, str):
            continue
        for record in _records(entry.get("themes")):
            relative = record.get("path")
            if not isinstance(relative, str):
                continue
            if _extension_theme_id(ext_id, _label(record, _stem(relative))) != theme_id:
                continue
            theme = _resolve_theme(entry, relative)
            if theme is None:
                continue
            _trace_selected_theme(theme_id, f"extension:{ext_id}:{relative}", theme)
            return {"id": theme_id, "uiTheme": _string(record.get("uiTheme"), "vs-dark"), "theme": theme}
    return None


def resolve_selected_theme(preferences: Mapping[str, Any]) -> dict[str, Any]:
    requested = _record(preferences.get("editor") if isinstance(preferences, Mapping) else None).get("theme")
    theme_id = requested if isinstance(requested, str) and requested else DEFAULT_EDITOR_THEME_ID
    found = _vendored_theme(theme_id) or _extension_theme(theme_id)
    if found is not None:
        return found
    if theme_id != DEFAULT_EDITOR_THEME_ID:
        _log.warning("Selected editor theme is unavailable; using %s instead: %s", DEFAULT_EDITOR_THEME_ID, theme_id)
        return resolve_selected_theme({"editor": {"theme": DEFAULT_EDITOR_THEME_ID}})
    raise ValueError(f"Default editor theme is unavailable: {DEFAULT_EDITOR_THEME_ID}")


_TRACE_ON = ("1", "on", "true", "yes")


def _trace_selected_theme(theme_id: str, source: str, data: Any) -> None:
    if os.environ.get("ZOV_RUNTIME_DEBUG", "").strip().lower() not in _TRACE_ON:
        return
    text = json.dumps(data, sort_keys=True, ensure_ascii=True, default=str)
    digest = hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]
    log_line(f"[cold_boot_trace] phase=theme.resolved id={theme_id} source={source} sha256={digest}", stderr=True)
