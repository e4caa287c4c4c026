"""The code app's editor and UI preferences and each project's last file, in `preferences.json` in
the app's config root. Created with defaults when missing and brought to the current schema once at
construction; afterwards every read and update reads the file afresh, and an update writes it back
atomically, all under one mutex. A file that is empty, not an object or malformed is reported to the
caller and never replaced.

`webWorkersEnabled` and the code-server installation are never kept in this file: they belong to
the intelligence state beside it, which this store owns.
"""

import copy
import math
import os
import threading
from pathlib import Path
from typing import Any

from app.apps.code_zov import persistence_io
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.apps.code_zov.intelligence_state import IntelligenceStateStore
from app.libs.durable_files import remove_quietly
from app.libs.log_lines import log_line, trace_line
from app.libs.private_files import make_private_directories

JsonDict = dict[str, Any]

DEFAULT_EDITOR_PREFS: JsonDict = {
    "showLineNumbers": True,
    "showSyntax": True,
    "showShading": False,
    "wordWrap": False,
    "autoCloseBrackets": True,
    "autocompletion": True,
    "showInlayHints": True,
    "theme": "github-dark-default",
    "autoSave": False,
    "showInlineDiffs": False,
    "showDraftDiffs": False,
    "trackAgentSidebarEdits": False,
    "fontScale": 0.85,
    "cursorStyle": "line",
    "showIndentGuides": True,
    "showLineShading": False,
    "colorPicker": True,
    "readOnly": False,
    "showMinimap": False,
    "stickyScroll": False,
    "useTrueInlineView": False,
    "kotlinLspPath": "",
    "kotlinLspIsolatedDocuments": True,
}

DEFAULT_UI_PREFS: JsonDict = {
    "assistantCollapsed": True,
    "gitIndicators": True,
    "explorerStickyHeaders": True,
    "agentActiveShortcutId": "",
    "agentToggleDisplay": "icon",
    "agentHeaderDisplay": "text",
    "agentShortcuts": [],
    "sidebarWindowState": {"version": 2, "slots": {}},
    "webWorkersEnabled": False,
}

ALLOWED_FONT_SCALES = (0.7, 0.85, 1.0)
ALLOWED_CURSOR_STYLES = ("line", "block", "block-outline")


def validate_font_scale(scale: float) -> float:
    if scale in ALLOWED_FONT_SCALES:
        return scale
    best, best_difference = ALLOWED_FONT_SCALES[0], math.inf
    for allowed in ALLOWED_FONT_SCALES:
        difference = abs(allowed - scale)
        if difference < best_difference:
            best, best_difference = allowed, difference
    return best


def validate_cursor_style(value: Any) -> str:
    return value if isinstance(value, str) and value in ALLOWED_CURSOR_STYLES else "line"


def _as_dict(value: Any) -> JsonDict:
    if not isinstance(value, dict):
        return {}
    return {key: item for key, item in value.items() if isinstance(key, str)}


def _stored_ui_keys() -> list[str]:
    return [key for key in DEFAULT_UI_PREFS if key != "webWorkersEnabled"]


def _log(line: str) -> None:
    log_line(line, stderr=True)


def _trace(line: str) -> None:
    trace_line(line, stderr=True)


def _encode(data: JsonDict) -> bytes:
    return persistence_io.encode_json(data, ensure_ascii=False, indent=2)


class PreferencesStore:
    def __init__(self, storage_path: str | os.PathLike | None = None) -> None:
        self._path = Path(storage_path) if storage_path else code_zov_paths().preferences_path
        make_private_directories(self._path.parent)
        self._lock = threading.Lock()
        self.intelligence_state = IntelligenceStateStore(self._path)
        # Before the file is initialised or migrated, so that moving the legacy keys over sees it
        # as it was.
        self.intelligence_state.read()
        self._initialize_if_missing()
        self._ensure_schema_compliance()

    @property
    def path(self) -> Path:
        return self._path

    def _temporary_path(self) -> Path:
        return self._path.with_suffix(".tmp") if self._path.suffix else self._path.with_name(self._path.name + ".tmp")

    def _initialize_if_missing(self) -> None:
        if self._path.exists():
            return
        defaults = {
            "editor": copy.deepcopy(DEFAULT_EDITOR_PREFS),
            "ui": {key: copy.deepcopy(DEFAULT_UI_PREFS[key]) for key in _stored_ui_keys()},
            "projects": {},
        }
        temporary = self._temporary_path()
        try:
            persistence_io.write_bytes_atomic(self._path, _encode(defaults), temporary_path=temporary)
            _log(f"[PREFS] Created preference file with defaults: {self._path}")
        except Exception as error:
            _log(f"[PREFS] FATAL: Cannot create preference file: {error}")
            raise RuntimeError(f"Cannot initialize preferences at {self._path}: {error}") from error
        finally:
            remove_quietly(temporary)

    def _ensure_schema_compliance(self) -> None:
        with self._lock:
            try:
                data = self._read_from_disk()
            except RuntimeError:
                return
            editor = _as_dict(data.get("editor"))
            changed = False
            if "trackAgentEdits" in editor:
                del editor["trackAgentEdits"]
                changed = True
            if editor.get("theme") == "cm6-dark":
                editor["theme"] = "github-dark"
                changed = True
            cursor = validate_cursor_style(editor.get("cursorStyle"))
            if editor.get("cursorStyle") != cursor:
                editor["cursorStyle"] = cursor
                changed = True
            for key, value in DEFAULT_EDITOR_PREFS.items():
                if key not in editor:
                    editor[key] = copy.deepcopy(value)
                    changed = True
            data["editor"] = editor
            ui = _as_dict(data.get("ui"))
            if "webWorkersEnabled" in ui:
                del ui["webWorkersEnabled"]
                changed = True
            if "codeServerInstallation" in data:
                del data["codeServerInstallation"]
                changed = True
            for key in _stored_ui_keys():
                if key not in ui:
                    ui[key] = copy.deepcopy(DEFAULT_UI_PREFS[key])
                    changed = True
            data["ui"] = ui
            if changed:
                _log("[PREFS] Migrating preferences with new defaults")
                self._write_to_disk(data)

    def _read_from_disk(self) -> JsonDict:
        if not self._path.exists():
            raise RuntimeError(f"Preference file doesn't exist: {self._path}")
        text = persistence_io.decode_utf8(persistence_io.read_bytes(self._path))
        if not text.strip():
            raise RuntimeError(f"Preference file is empty: {self._path}")
        try:
            data = persistence_io.decode_json(text)
        except persistence_io.JsonDecodeError as error:
            raise RuntimeError(f"Preference file has invalid JSON: {self._path}: {error}") from error
        if not isinstance(data, dict):
            raise RuntimeError(f"Preference file is not a dict: {self._path}")
        return _as_dict(data)

    def _write_to_disk(self, data: JsonDict) -> None:
        temporary = self._temporary_path()
        try:
            _trace(f"[PREFS] Writing preferences to {self._path}")
            persistence_io.write_bytes_atomic(self._path, _encode(data), temporary_path=temporary)
        except Exception as error:
            raise RuntimeError(f"Failed to write preferences to {self._path}: {error}") from error
        finally:
            remove_quietly(temporary)

    def get_code_server_installation(self) -> JsonDict | None:
        return self.intelligence_state.get_code_server_installation()

    def set_code_server_installation(self, state: JsonDict) -> None:
        if not isinstance(state, dict):
            raise TypeError(f"the installation must be a map, not {type(state).__name__}")
        self.intelligence_state.set_code_server_installation(state)

    def get_preferences(self, project_path: str | None = None) -> JsonDict:
        with self._lock:
            data = self._read_from_disk()
            editor = _as_dict(data.get("editor"))
            ui = _as_dict(data.get("ui"))
            ui["webWorkersEnabled"] = self.intelligence_state.read().web_workers_enabled
            project: JsonDict = {}
            if isinstance(project_path, str) and project_path:
                entry = _as_dict(_as_dict(data.get("projects")).get(project_path))
                project = {"path": project_path, "last_file": entry.get("last_file")}
            return {"editor": editor, "ui": ui, "project": project}

    def update_preferences(self, *, editor: JsonDict | None = None, ui: JsonDict | None = None,
                           project: JsonDict | None = None) -> JsonDict:
        with self._lock:
            data = self._read_from_disk()
            if isinstance(editor, dict) and editor:
                section = _as_dict(data.get("editor"))
                section.update({key: value for key, value in editor.items() if key in DEFAULT_EDITOR_PREFS})
                data["editor"] = section
            if isinstance(ui, dict) and ui:
                stored = _stored_ui_keys()
                section = _as_dict(data.get("ui"))
                section.update({key: value for key, value in ui.items() if key in stored})
                data["ui"] = section
            project_result: JsonDict = {}
            if isinstance(project, dict) and project:
                path = project.get("path")
                if not isinstance(path, str) or not path:
                    raise ValueError("project.path is required when updating project preferences")
                projects = _as_dict(data.get("projects"))
                entry = _as_dict(projects.get(path))
                if "last_file" in project:
                    entry["last_file"] = project["last_file"] or None
                projects[path] = entry
                data["projects"] = projects
                project_result = {"path": path, "last_file": entry.get("last_file")}
            if isinstance(ui, dict) and ui and "webWorkersEnabled" in ui:
                if not isinstance(ui["webWorkersEnabled"], bool):
                    raise ValueError("webWorkersEnabled must be a boolean")
                self.intelligence_state.set_web_workers_enabled(ui["webWorkersEnabled"])
            self._write_to_disk(data)
            result_ui = _as_dict(data.get("ui"))
            result_ui["webWorkersEnabled"] = self.intelligence_state.read().web_workers_enabled
            return {"editor": dict(_as_dict(data.get("editor"))), "ui": result_ui, "project": project_result}
