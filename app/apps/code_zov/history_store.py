"""The code app's memory across runs, `history.json` in the app's data root: recent projects, one
entry per project, the active project, session state and the legacy terminal shell id. The whole
document lives in memory; every change rewrites the file under the store's lock.

This build holds the store's document, its loading and saving, and reading the active project; the
method groups for projects, files, drafts, terminals and language servers extend the class.
"""

import datetime
import json
import os
import sys
import threading
from pathlib import Path
from typing import Any

from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.libs.durable_files import replace_file

MAX_RECENT_PROJECTS = 12
MAX_RECENT_FILES = 12

JsonDict = dict[str, Any]
ProjectMap = dict[str, JsonDict]
EntryList = list[JsonDict]

_HISTORY_DEBUG = os.environ.get("ZOV_HISTORY_DEBUG", "").strip().lower() in ("1", "on", "true", "yes")


def _as_dict(value: Any) -> JsonDict:
    if not isinstance(value, dict):
        return {}
    return {key: item for key, item in value.items() if isinstance(key, str)}


def _as_project_map(value: Any) -> ProjectMap:
    return {key: _as_dict(item) for key, item in _as_dict(value).items()}


def _as_entry_list(value: Any) -> EntryList:
    if not isinstance(value, list):
        return []
    return [entry for entry in (_as_dict(item) for item in value) if entry]


def _as_str(value: Any) -> str | None:
    return value if isinstance(value, str) else None


def _utc_timestamp() -> str:
    now = datetime.datetime.now(datetime.timezone.utc)
    fraction = f".{now.microsecond:06d}" if now.microsecond else ""
    return f"{now:%Y-%m-%dT%H:%M:%S}{fraction}Z"


def _debug_timestamp() -> str:
    now = datetime.datetime.now(datetime.timezone.utc)
    return f"{now:%H:%M:%S}.{now.microsecond // 1000:03d}"


def _history_debug(msg: str) -> None:
    if not _HISTORY_DEBUG:
        return
    try:
        sys.stdout.write(msg + "\n")
        sys.stdout.flush()
    except Exception:
        pass


def _ensure_dir(path: str | os.PathLike) -> None:
    Path(path).parent.mkdir(parents=True, exist_ok=True)


def _default_document() -> JsonDict:
    return {
        "recent_projects": [],
        "projects": {},
        "active_project": None,
        "session_state": {},
        "session_cache": {},
        "terminal_shell_id": None,
    }


class HistoryStore:
    def __init__(self, storage_path: str | os.PathLike | None = None) -> None:
        self._path = Path(storage_path) if storage_path else code_zov_paths().history_path
        _ensure_dir(self._path)
        self._lock = threading.Lock()
        self._data: JsonDict = _default_document()
        self._load()

    @property
    def path(self) -> Path:
        return self._path

    def _load(self) -> None:
        if not self._path.exists():
            return
        try:
            text = self._path.read_bytes().decode("utf-8")
            if not text.strip():
                return
            loaded = json.loads(text)
            if not isinstance(loaded, dict):
                return
            members = _as_dict(loaded)
            data = _default_document()
            data["recent_projects"] = _as_entry_list(members.get("recent_projects"))
            data["projects"] = _as_project_map(members.get("projects"))
            data["active_project"] = members.get("active_project")
            data["session_state"] = _as_dict(members.get("session_state"))
            data["session_cache"] = _as_project_map(members.get("session_cache"))
            data["terminal_shell_id"] = members.get("terminal_shell_id")
            for entry in data["projects"].values():
                entry.setdefault("diff_base", "HEAD")
            self._data = data
        except Exception:
            self._data = _default_document()

    def _save_locked(self) -> None:
        payload = dict(self._data)
        if "session_cache" in payload:
            payload["session_cache"] = {
                key: {"updated_at": entry.get("updated_at")}
                for key, entry in _as_project_map(payload["session_cache"]).items()
            }
        text = json.dumps(payload, indent=2, ensure_ascii=False)
        temp = self._path.with_suffix(".tmp") if self._path.suffix else self._path.with_name(self._path.name + ".tmp")
        replace_file(self._path, text.encode("utf-8"), temp)

    def _normalize_project_path(self, project_path: str) -> str:
        try:
            expanded = os.path.expanduser(project_path)
            if not os.path.isabs(expanded):
                expanded = os.path.join(os.getcwd(), expanded)
            return os.path.normpath(expanded)
        except Exception:
            return project_path.strip()

    def dump_raw(self) -> JsonDict:
        """A deep copy of the whole document, for diagnostics."""
        with self._lock:
            try:
                return _as_dict(json.loads(json.dumps(self._data, ensure_ascii=False, default=str)))
            except Exception:
                return {"error": "failed_to_dump", "repr": repr(self._data)}

    def get_active_project(self) -> str | None:
        with self._lock:
            return _as_str(self._data.get("active_project"))
