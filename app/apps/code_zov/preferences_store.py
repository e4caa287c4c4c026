"""The code app's editor and UI preferences in `preferences.json` in the app's config root. This
build creates the file with its defaults, completes a file that lacks default keys, and reads it;
validation and updates come with the editor preferences.

`webWorkersEnabled` is never kept in this file: it belongs to the intelligence state beside it.
"""

import json
import os
import threading
from pathlib import Path
from typing import Any

from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.apps.code_zov.intelligence_state import IntelligenceStateStore
from app.libs.durable_files import replace_file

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
}


def _defaults() -> JsonDict:
    return json.loads(json.dumps({"editor": DEFAULT_EDITOR_PREFS, "ui": DEFAULT_UI_PREFS, "projects": {}}))


class PreferencesStore:
    def __init__(self, storage_path: str | os.PathLike | None = None) -> None:
        self._path = Path(storage_path) if storage_path else code_zov_paths().preferences_path
        self._path.parent.mkdir(parents=True, exist_ok=True)
        self._lock = threading.Lock()
        self.intelligence_state = IntelligenceStateStore(self._path)
        self.intelligence_state.read()
        self._initialize_if_missing()
        self._ensure_schema_compliance()

    @property
    def path(self) -> Path:
        return self._path

    def _initialize_if_missing(self) -> None:
        with self._lock:
            if not self._path.exists():
                self._write_to_disk(_defaults())

    def _ensure_schema_compliance(self) -> None:
        with self._lock:
            document = self._read_from_disk()
            changed = False
            for section, defaults in (("editor", DEFAULT_EDITOR_PREFS), ("ui", DEFAULT_UI_PREFS), ("projects", {})):
                current = document.get(section)
                if not isinstance(current, dict):
                    current = document[section] = {}
                    changed = True
                for key, value in defaults.items():
                    if key not in current:
                        current[key] = json.loads(json.dumps(value))
                        changed = True
            if changed:
                self._write_to_disk(document)

    def _read_from_disk(self) -> JsonDict:
        document = json.loads(self._path.read_bytes().decode("utf-8"))
        if not isinstance(document, dict):
            raise ValueError(f"preferences file is not an object: {self._path}")
        return document

    def _write_to_disk(self, document: JsonDict) -> None:
        replace_file(self._path, json.dumps(document, indent=2, ensure_ascii=False).encode("utf-8"))

    def get_preferences(self, project_path: str | None = None) -> JsonDict:
        with self._lock:
            document = self._read_from_disk()
        state = self.intelligence_state.read()
        ui = dict(document.get("ui") or {})
        ui["webWorkersEnabled"] = state.web_workers_enabled
        projects = document.get("projects") if isinstance(document.get("projects"), dict) else {}
        result: JsonDict = {"editor": dict(document.get("editor") or {}), "ui": ui}
        if project_path is None:
            result["projects"] = projects
        else:
            result["project"] = projects.get(project_path, {})
        return result
