"""The code app's memory across runs, `history.json` in the app's data root: recent projects, one
entry per project, the active project, session state and the legacy terminal shell id. The whole
document lives in memory; every change rewrites the file under the store's lock.

The store is also the one entry point to each project's sidecar (recent files, scroll lines, drafts,
revisions, terminal shell ids, language-server settings, the diff base): it normalises the project
path, opens the sidecar anew for each call, persists it after each change, keeps the project's draft
index in step, and turns the sidecar's failures into neutral answers on reads.
"""

import datetime
import hashlib
import json
import os
import threading
from pathlib import Path
from typing import Any

from app.apps.code_zov import persistence_io
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.apps.code_zov.draft_index_sidecar import DraftIndexSidecar
from app.apps.code_zov.project_sidecar import LOG_TAG, ProjectSidecar
from app.apps.code_zov.project_sidecar import _project_label, _utc_timestamp
from app.apps.code_zov.project_sidecar import default_lsp_state_payload as _default_lsp_state_payload
from app.libs.log_lines import log_line, trace_line
from app.libs.private_files import make_private_directories
from app.libs.state_files import StateFile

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


def _debug_timestamp() -> str:
    now = datetime.datetime.now(datetime.timezone.utc)
    return f"{now:%H:%M:%S}.{now.microsecond // 1000:03d}"


def _history_debug(msg: str) -> None:
    if not _HISTORY_DEBUG:
        return
    try:
        log_line(msg)
    except Exception:
        pass


def _default_document() -> JsonDict:
    return {
        "recent_projects": [],
        "projects": {},
        "active_project": None,
        "session_state": {},
        "session_cache": {},
        "terminal_shell_id": None,
    }


def _has_kind(value: Any, kind: type) -> bool:
    """A boolean must be exactly one; other kinds by instance."""
    return type(value) is bool if kind is bool else isinstance(value, kind)


def _quoted(value: Any) -> str:
    return "'" + str(value).replace("\\", "\\\\").replace("'", "\\'") + "'"


def normalize_project_path(project_path: Any) -> str:
    """The key of a project in the history: "~" expanded, made absolute against the current
    directory and normalised lexically (links are not followed); the trimmed text if that fails."""
    try:
        expanded = os.path.expanduser(str(project_path))
        if not os.path.isabs(expanded):
            expanded = os.path.join(os.getcwd(), expanded)
        return os.path.normpath(expanded)
    except Exception:
        return "" if project_path is None else str(project_path).strip()


class HistoryStore:
    def __init__(self, storage_path: str | os.PathLike | None = None) -> None:
        self._path = Path(storage_path) if storage_path else code_zov_paths().history_path
        make_private_directories(self._path.parent)
        self._lock = threading.Lock()
        self._data: JsonDict = _default_document()
        temp = self._path.with_suffix(".tmp") if self._path.suffix else self._path.with_name(self._path.name + ".tmp")
        self._file = StateFile(self._path, temp_path=temp, tag=LOG_TAG)
        self._load()

    @property
    def path(self) -> Path:
        return self._path

    def _load(self) -> None:
        members = self._file.load()
        if members is None:
            return
        try:
            members = _as_dict(members)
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
        self._file.write(persistence_io.encode_json(payload, ensure_ascii=False, indent=2))

    def _normalize_project_path(self, project_path: str) -> str:
        return normalize_project_path(project_path)

    # ------------------------------------------------------------------- sidecar access

    def get_project_sidecar(self, project_path: str) -> ProjectSidecar | None:
        if not project_path:
            return None
        try:
            return ProjectSidecar.load_or_create(self._normalize_project_path(project_path))
        except Exception:
            return None

    def _sidecar_answer(self, project_path: str, method: str, *args: Any, kind: type, default: Any) -> Any:
        sidecar = self.get_project_sidecar(project_path)
        if not sidecar:
            return default
        try:
            answer = getattr(sidecar, method)(*args)
        except Exception:
            return default
        return answer if _has_kind(answer, kind) else default

    def _sidecar_store(self, project_path: str, method: str, *args: Any, kind: type) -> bool:
        sidecar = self.get_project_sidecar(project_path)
        if not sidecar:
            return False
        try:
            answer = getattr(sidecar, method)(*args)
            if not _has_kind(answer, kind):
                return False
            sidecar.save()
            return True
        except Exception:
            return False

    # ------------------------------------------------------------------ language servers

    def get_lsp_enabled(self, project_path: str) -> bool:
        return self._sidecar_answer(project_path, "get_lsp_enabled", kind=bool, default=False)

    def set_lsp_enabled(self, project_path: str, enabled: bool) -> bool:
        return self._sidecar_store(project_path, "set_lsp_enabled", enabled, kind=bool)

    def get_lsp_server_enabled(self, project_path: str, server_id: str) -> bool:
        return self._sidecar_answer(project_path, "get_lsp_server_enabled", server_id, kind=bool, default=False)

    def set_lsp_server_enabled(self, project_path: str, server_id: str, enabled: bool) -> bool:
        return self._sidecar_store(project_path, "set_lsp_server_enabled", server_id, enabled, kind=bool)

    def get_lsp_server_root_rel(self, project_path: str, server_id: str) -> str:
        return self._sidecar_answer(project_path, "get_lsp_server_root_rel", server_id, kind=str, default="") or ""

    def get_lsp_pyright_config_mode(self, project_path: str) -> str:
        return self._sidecar_answer(project_path, "get_lsp_pyright_config_mode", kind=str, default="root") or "root"

    def set_lsp_pyright_config_mode(self, project_path: str, mode: str) -> bool:
        return self._sidecar_store(project_path, "set_lsp_pyright_config_mode", mode, kind=str)

    def set_lsp_server_root_rel(self, project_path: str, server_id: str, root_rel: str) -> bool:
        sidecar = self.get_project_sidecar(project_path)
        if not sidecar:
            return False
        try:
            value = str(root_rel).strip()
        except Exception:
            value = ""
        if value in ("", "."):
            return self._sidecar_store(project_path, "set_lsp_server_root_rel", server_id, "", kind=str)
        if value.startswith(("/", "~")):
            return False
        try:
            root = os.path.realpath(os.path.expanduser(self._normalize_project_path(project_path)))
        except Exception:
            root = os.path.expanduser(project_path)
        candidate = os.path.realpath(os.path.expanduser(os.path.join(root, value)))
        if candidate != root and os.path.commonpath([root, candidate]) != root:
            return False
        if not os.path.isdir(candidate):
            return False
        stored = os.path.relpath(candidate, root).strip().rstrip("/") or "."
        return self._sidecar_store(project_path, "set_lsp_server_root_rel", server_id, stored, kind=str)

    def get_lsp_state_payload(self, project_path: str) -> JsonDict:
        answer = self._sidecar_answer(project_path, "get_lsp_state_payload", kind=dict, default=None)
        if answer is None:
            return _default_lsp_state_payload()
        payload = dict(answer)
        payload.setdefault("lspKotlinAndroidVariants", [])
        return payload

    # -------------------------------------------------------------------------- projects

    def _touch_project_locked(self, path: str) -> JsonDict:
        projects = _as_project_map(self._data.get("projects"))
        entry = projects.get(path)
        if not entry:
            entry = {"files": [], "last_file": None}
        else:
            entry.setdefault("files", [])
            entry.setdefault("last_file", None)
            entry.setdefault("diff_base", "HEAD")
        stamp = _utc_timestamp()
        entry["label"] = _project_label(path)
        entry["opened_at"] = stamp
        projects[path] = entry
        self._data["projects"] = projects
        recents = [item for item in _as_entry_list(self._data.get("recent_projects")) if item.get("path") != path]
        recents.insert(0, {"path": path, "label": entry["label"], "opened_at": stamp})
        self._data["recent_projects"] = recents[:MAX_RECENT_PROJECTS]
        return entry

    def _normalize_file_path(self, file_path: str) -> str:
        try:
            return os.path.realpath(os.path.expanduser(file_path))
        except Exception:
            return file_path

    def _prepare_sidecar(self, path: str) -> None:
        try:
            sidecar = ProjectSidecar.load_or_create(path)
            sidecar.get_or_create_lsp_project_id()
            sidecar.save()
        except Exception:
            pass

    def touch_project(self, project_path: str) -> JsonDict:
        path = self._normalize_project_path(project_path)
        with self._lock:
            entry = self._touch_project_locked(path)
            self._save_locked()
        self._prepare_sidecar(path)
        return {"path": path, "label": entry["label"], "opened_at": entry["opened_at"]}

    # ----------------------------------------------------------------------- recent files

    def touch_file(self, project_path: str, file_path: str) -> JsonDict:
        path = self._normalize_project_path(project_path)
        file = self._normalize_file_path(file_path)
        with self._lock:
            entry = self._touch_project_locked(path)
            files = [item for item in _as_entry_list(entry.get("files")) if item.get("path") != file]
            new = {"path": file, "label": _project_label(file), "opened_at": _utc_timestamp()}
            files.insert(0, new)
            entry["files"] = files[:MAX_RECENT_FILES]
            entry["last_file"] = file
            self._save_locked()
        return dict(new)

    def remove_file(self, project_path: str, file_path: str) -> bool:
        path = self._normalize_project_path(project_path)
        file = self._normalize_file_path(file_path)
        with self._lock:
            projects = _as_project_map(self._data.get("projects"))
            entry = projects.get(path)
            if not entry:
                return False
            files = _as_entry_list(entry.get("files"))
            kept = [item for item in files if item.get("path") != file]
            if len(kept) == len(files):
                return False
            last_file = entry.get("last_file")
            if last_file == file:
                last_file = kept[0]["path"] if kept else None
            entry["files"] = kept
            entry["last_file"] = last_file
            projects[path] = entry
            self._data["projects"] = projects
            self._save_locked()
            return True

    def _reset_files(self, project_path: str, *, whole_history: bool) -> bool:
        path = self._normalize_project_path(project_path)
        try:
            sidecar = ProjectSidecar.load_or_create(path)
            sidecar.clear_recent_files()
            if whole_history:
                sidecar.set_diff_base("HEAD")
            sidecar.save()
        except Exception:
            pass
        with self._lock:
            projects = _as_project_map(self._data.get("projects"))
            entry = projects.get(path)
            if not entry:
                return False
            entry["files"] = []
            entry["last_file"] = None
            if whole_history:
                entry["diff_base"] = "HEAD"
                entry.pop("origin", None)
            projects[path] = entry
            self._data["projects"] = projects
            self._save_locked()
            return True

    def clear_all_files(self, project_path: str) -> bool:
        return self._reset_files(project_path, whole_history=False)

    def list_projects(self) -> EntryList:
        with self._lock:
            return [dict(entry) for entry in _as_entry_list(self._data.get("recent_projects"))]

    def dump_raw(self) -> JsonDict:
        """A deep copy of the whole document, for diagnostics."""
        with self._lock:
            try:
                return _as_dict(json.loads(json.dumps(self._data, ensure_ascii=False, default=str)))
            except Exception:
                return {"error": "failed_to_dump", "repr": repr(self._data)}

    def list_files(self, project_path: str) -> EntryList:
        try:
            files = self._open_sidecar(project_path, refresh=True).list_recent_files()
        except Exception:
            return []
        return files if isinstance(files, list) else []

    def reset_project_history(self, project_path: str) -> bool:
        return self._reset_files(project_path, whole_history=True)

    def remove_project(self, project_path: str) -> bool:
        path = self._normalize_project_path(project_path)
        with self._lock:
            removed = False
            projects = _as_project_map(self._data.get("projects"))
            if path in projects:
                del projects[path]
                self._data["projects"] = projects
                removed = True
            recents = _as_entry_list(self._data.get("recent_projects"))
            kept = [item for item in recents if item.get("path") != path]
            if len(kept) != len(recents):
                self._data["recent_projects"] = kept
                removed = True
            if self._data.get("active_project") == path:
                self._data["active_project"] = None
                removed = True
            if removed:
                self._save_locked()
            return removed

    def set_active_project(self, project_path: str | None) -> str | None:
        path = self._normalize_project_path(project_path) if project_path else None
        with self._lock:
            if path is not None:
                self._touch_project_locked(path)
            self._data["active_project"] = path
            self._save_locked()
        if path is None:
            return None
        self._prepare_sidecar(path)
        return path

    def get_active_project(self) -> str | None:
        with self._lock:
            return _as_str(self._data.get("active_project"))

    # ----------------------------------------------------------------- terminal shell ids

    def _terminal_target(self, project_path: str | None) -> str | None:
        if project_path:
            return self._normalize_project_path(project_path)
        return self.get_active_project() or None

    def _store_shell_id_in_sidecar(self, target: str, shell_id: str | None) -> bool:
        try:
            sidecar = ProjectSidecar.load_or_create(target)
            sidecar.set_terminal_shell_id(shell_id)
            sidecar.save()
            return True
        except Exception:
            return False

    def _set_legacy_shell_id(self, shell_id: Any) -> None:
        with self._lock:
            self._data["terminal_shell_id"] = shell_id
            self._save_locked()

    def set_terminal_shell_id(self, shell_id: str | None, project_path: str | None = None) -> str | None:
        target = self._terminal_target(project_path)
        # The legacy key gives the id up only once the project's sidecar holds it; while the sidecar
        # cannot be written the id is kept there, where the next lookup finds it.
        if target and self._store_shell_id_in_sidecar(target, shell_id):
            self._set_legacy_shell_id(None)
        else:
            self._set_legacy_shell_id(shell_id)
        return shell_id

    def get_terminal_shell_id(self, project_path: str | None = None) -> str | None:
        target = self._terminal_target(project_path)
        if target:
            try:
                found = ProjectSidecar.load_or_create(target).get_terminal_shell_id()
                if isinstance(found, str) and found:
                    return found
            except Exception:
                pass
            with self._lock:
                legacy = _as_str(self._data.get("terminal_shell_id"))
            if legacy:
                if self._store_shell_id_in_sidecar(target, legacy):
                    self._set_legacy_shell_id(None)
                return legacy
        with self._lock:
            legacy = self._data.get("terminal_shell_id")
        if isinstance(legacy, str):
            return legacy or None
        return json.dumps(legacy) if legacy else None

    # ------------------------------------------------------------------- last file, diff base

    def set_last_file(self, project_path: str, file_path: str | None) -> str | None:
        path = self._normalize_project_path(project_path)
        file = self._normalize_file_path(file_path) if file_path else None
        sidecar = ProjectSidecar.load_or_create(path)
        result = sidecar.set_last_file(file)
        if file:
            sidecar.record_file_activity(file)
        sidecar.save()
        with self._lock:
            self._touch_project_locked(path)
            self._save_locked()
        return result

    def get_last_file(self, project_path: str | None) -> str | None:
        if not project_path:
            return None
        try:
            found = self._open_sidecar(project_path, refresh=True).get_last_file()
        except Exception:
            return None
        return found if isinstance(found, str) and found else None

    def set_diff_base(self, project_path: str, ref: str | None) -> str:
        path = self._normalize_project_path(project_path)
        value = (ref or "HEAD").strip() or "HEAD"
        _history_debug(f"[{_debug_timestamp()}] [HistoryStore] set_diff_base project={_quoted(path)} ref={_quoted(value)}")
        try:
            sidecar = ProjectSidecar.load_or_create(path)
            sidecar.set_diff_base(value)
            sidecar.save()
        except Exception:
            pass
        with self._lock:
            entry = self._touch_project_locked(path)
            entry["diff_base"] = value
            self._save_locked()
        return value

    def get_diff_base(self, project_path: str | None) -> str:
        if not project_path:
            return "HEAD"
        path = self._normalize_project_path(project_path)
        stamp = _debug_timestamp()
        try:
            found = ProjectSidecar.load_or_create(path).get_diff_base()
            if not isinstance(found, str):
                raise TypeError("diff base is not text")
            value = found.strip() or "HEAD"
            _history_debug(f"[{stamp}] [HistoryStore] get_diff_base (sidecar) found {_quoted(value)} for {_quoted(path)}")
            return value
        except Exception:
            pass
        with self._lock:
            entry = _as_project_map(self._data.get("projects")).get(path)
            if not entry:
                _history_debug(f"[{stamp}] [HistoryStore] get_diff_base entry NOT FOUND for {_quoted(path)}")
                return "HEAD"
            stored = entry.get("diff_base")
            value = (stored.strip() if isinstance(stored, str) else "") or "HEAD"
            _history_debug(f"[{stamp}] [HistoryStore] get_diff_base (history) found {_quoted(value)} for {_quoted(path)}")
            return value

    def set_project_origin(self, project_path: str, origin: str | None) -> None:
        path = self._normalize_project_path(project_path)
        with self._lock:
            entry = self._touch_project_locked(path)
            entry["origin"] = origin
            self._save_locked()

    def get_project_origin(self, project_path: str | None) -> str | None:
        if not project_path:
            return None
        path = self._normalize_project_path(project_path)
        with self._lock:
            entry = _as_project_map(self._data.get("projects")).get(path)
            return _as_str(entry.get("origin")) if entry else None

    # ---------------------------------------------------------------------- file activity

    def record_file_activity(self, project_path: str, file_path: str,
                             scroll_line: float | int | None = None) -> JsonDict:
        path = self._normalize_project_path(project_path)
        file = self._normalize_file_path(file_path)
        sidecar = ProjectSidecar.load_or_create(path)
        result = sidecar.record_file_activity(file, scroll_line=scroll_line)
        if not isinstance(result, dict):
            raise TypeError(f"the sidecar answered {type(result).__name__}, not an object")
        sidecar.save()
        with self._lock:
            self._touch_project_locked(path)
            self._save_locked()
        return result

    def update_file_scroll_line(self, project_path: str, file_path: str, scroll_line: float | int) -> bool:
        try:
            sidecar = ProjectSidecar.load_or_create(self._normalize_project_path(project_path))
            if sidecar.update_file_scroll_line(file_path, float(scroll_line)) is not True:
                return False
            sidecar.save()
            return True
        except Exception:
            return False

    def get_file_scroll_line(self, project_path: str, file_path: str) -> float | int | None:
        try:
            line = ProjectSidecar.load_or_create(self._normalize_project_path(project_path)).get_file_scroll_line(
                file_path)
        except Exception:
            return None
        return line if isinstance(line, (int, float)) and not isinstance(line, bool) else None

    @staticmethod
    def format_label(path: str | None) -> str:
        return _project_label(path) if path else ""

    # ---------------------------------------------------------------------- session state

    def get_session_state(self) -> JsonDict:
        with self._lock:
            return dict(_as_dict(self._data.get("session_state")))

    def update_session_state(self, partial: JsonDict | None) -> JsonDict:
        updates = partial if isinstance(partial, dict) and partial else {}
        with self._lock:
            state = _as_dict(self._data.get("session_state"))
            state.update(updates)
            state["updated_at"] = _utc_timestamp()
            self._data["session_state"] = state
            self._save_locked()
            return dict(state)

    # ------------------------------------------------------------- drafts and revisions

    def _open_sidecar(self, project_path: str, *, refresh: bool) -> ProjectSidecar:
        sidecar = ProjectSidecar.load_or_create(self._normalize_project_path(project_path))
        if refresh:
            sidecar.reload()
        return sidecar

    def get_cached_document(self, project_path: str, file_path: str) -> JsonDict | None:
        try:
            found = self._open_sidecar(project_path, refresh=True).get_cached_document(file_path)
        except Exception:
            return None
        return found if isinstance(found, dict) else None

    def get_document_revision(self, project_path: str, file_path: str) -> int:
        try:
            revision = self._open_sidecar(project_path, refresh=True).get_document_revision(file_path)
        except Exception:
            return 0
        return revision if type(revision) is int else 0

    def advance_document_revision(self, project_path: str, file_path: str) -> int:
        try:
            sidecar = self._open_sidecar(project_path, refresh=True)
            revision = sidecar.advance_document_revision(file_path)
            sidecar.save()
        except Exception:
            return 0
        return revision if type(revision) is int else 0

    async def record_saved_document(self, project_path: str, file_path: str) -> int:
        """For a save on the domain loop: the file's draft is dropped, or when it had none its
        revision advances; answers the revision (0 when the sidecar fails). The sidecar is written
        off the loop and is on disk when this returns."""
        try:
            sidecar = self._open_sidecar(project_path, refresh=True)
            with sidecar.locked():
                cleared = sidecar.clear_cached_document(file_path) is True
                revision = sidecar.get_document_revision(file_path) if cleared else \
                    sidecar.advance_document_revision(file_path)
            await sidecar.save_off_loop()
        except Exception:
            return 0
        if cleared:
            try:
                DraftIndexSidecar.load_or_create(self._normalize_project_path(project_path)).remove_abs_file(file_path)
            except Exception:
                pass
        return revision if type(revision) is int else 0

    def upsert_cached_document(self, project_path: str, file_path: str, content: str, base_sha256: str, run_id: str,
                               shell_id: str, shell_run_id: str, launcher_pid: int, worker_pid: int) -> JsonDict:
        path = self._normalize_project_path(project_path)
        content_sha256 = hashlib.sha256(content.encode("utf-8", "surrogatepass")).hexdigest()
        unsaved = content_sha256 != base_sha256
        try:
            trace_line(f"[{LOG_TAG}] upsert {file_path}: base={base_sha256} content={content_sha256} unsaved={unsaved}",
                     stderr=True)
        except Exception:
            pass
        try:
            sidecar = ProjectSidecar.load_or_create(path)
            entry = sidecar.upsert_cached_document(
                file_path=file_path, content=content, base_sha256=base_sha256, run_id=run_id, shell_id=shell_id,
                shell_run_id=shell_run_id, launcher_pid=launcher_pid, worker_pid=worker_pid)
            if not isinstance(entry, dict):
                raise TypeError(f"the sidecar answered {type(entry).__name__}, not an object")
            sidecar.save()
            try:
                indexed = entry.get("file_path")
                DraftIndexSidecar.load_or_create(path).update_from_abs_file(
                    indexed if isinstance(indexed, str) and indexed else file_path, unsaved=bool(entry.get("unsaved")))
            except Exception:
                pass
            return dict(entry)
        except Exception:
            return {
                "project_path": path,
                "file_path": self._normalize_file_path(file_path),
                "content": content,
                "content_length": len(content),
                "content_sha256": content_sha256,
                "base_sha256": base_sha256,
                "unsaved": unsaved,
                "run_id": run_id,
                "shell_id": shell_id,
                "shell_run_id": shell_run_id,
                "launcher_pid": launcher_pid,
                "worker_pid": worker_pid,
                "document_revision": 0,
                "updated_at": _utc_timestamp(),
            }

    def clear_cached_document(self, project_path: str, file_path: str) -> bool:
        path = self._normalize_project_path(project_path)
        try:
            sidecar = ProjectSidecar.load_or_create(path)
            if sidecar.clear_cached_document(file_path) is not True:
                return False
            sidecar.save()
        except Exception:
            return False
        try:
            DraftIndexSidecar.load_or_create(path).remove_abs_file(file_path)
        except Exception:
            pass
        return True

    def list_project_drafts(self, project_path: str) -> EntryList:
        try:
            drafts = self._open_sidecar(project_path, refresh=True).list_project_drafts()
        except Exception:
            return []
        return drafts if isinstance(drafts, list) else []

    def list_cached_documents(self, project_path: str | None = None) -> EntryList:
        if not project_path:
            return []
        return self.list_project_drafts(project_path)

    def prune_clean_drafts(self, project_path: str) -> int:
        try:
            sidecar = self._open_sidecar(project_path, refresh=False)
            count = sidecar.prune_clean_drafts()
            if type(count) is not int:
                return 0
            if count:
                sidecar.save()
            return count
        except Exception:
            return 0
