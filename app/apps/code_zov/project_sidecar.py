"""Each project's own store (its sidecar): one JSON document per project under the app's data root,
in the `projects` folder, named after a hash of the project path with links resolved, so that a
link, its target and their spellings share one file. It keeps the recent files the app shows, the
last file, file activity and scroll lines, drafts, document revisions, the terminal shell id, the
project's terminals (their order, the active one and their titles), the
language-server settings and the diff base.

There is one live sidecar object per project while anyone holds it; its operations run under its
lock, so threads never lose one another's changes. A save encodes the document under that lock and
writes it outside it, one write at a time, so a slow disk holds up only the savers: one that finds a
newer document already written returns at once, and savers that queue behind a write coalesce into
the next one."""

import asyncio
import copy
import datetime
import hashlib
import os
import threading
import uuid
from pathlib import Path, PurePath
from typing import Any

from app.apps.code_zov import persistence_io
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.libs.private_files import make_private_directories
from app.libs.resolved_roots import resolved_root
from app.libs.state_files import LiveObjects, StateFile

SIDECAR_SUFFIX = ".json"
_TEMP_SUFFIX = ".json.tmp"
LOG_TAG = "HISTORY_STORE"
MAX_SIDECAR_RECENT_FILES = 12

# Language-server ids as callers spell them, to the name part of the state record's members.
_LSP_SERVERS = {"pyright": "Pyright", "typescript": "Typescript", "clangd": "Clangd", "kotlin": "Kotlin",
                "kotlinandroid": "KotlinAndroid"}

JsonDict = dict[str, Any]


def default_lsp_state_payload() -> JsonDict:
    return {
        "enableLsp": False,
        "enableLspPyright": False,
        "enableLspTypescript": False,
        "enableLspClangd": False,
        "enableLspKotlin": False,
        "enableLspKotlinAndroid": False,
        "lspPyrightConfigMode": "root",
        "lspRootRelPyright": "",
        "lspRootRelTypescript": "",
        "lspRootRelClangd": "",
        "lspRootRelKotlin": "",
        "lspRootRelKotlinAndroid": "",
        "lspKotlinAndroidModule": "app",
        "lspKotlinAndroidVariant": "GeckoDebug",
        "lspKotlinAndroidVariants": [],
    }


def _server_name(server_id: Any) -> str:
    key = server_id.replace("_", "").replace("-", "").lower() if isinstance(server_id, str) else ""
    if key not in _LSP_SERVERS:
        raise ValueError(f"unknown language server: {server_id!r}")
    return _LSP_SERVERS[key]


def _sidecars_dir() -> Path:
    return code_zov_paths().project_sidecars_dir


def _resolved_project(project_path: str | os.PathLike) -> str:
    return resolved_root(project_path)


def _utc_timestamp() -> str:
    now = datetime.datetime.now(datetime.timezone.utc)
    fraction = f".{now.microsecond:06d}" if now.microsecond else ""
    return f"{now:%Y-%m-%dT%H:%M:%S}{fraction}Z"


def _project_label(path: str) -> str:
    try:
        return PurePath(path).name or path
    except Exception:
        return path


def _sha256(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def _draft_is_clean(draft: Any) -> bool:
    """A draft whose text equals the file it was taken from holds nothing unsaved."""
    if not isinstance(draft, dict):
        return True
    content, base = draft.get("content"), draft.get("base_sha256")
    if not isinstance(content, str) or not isinstance(base, str):
        return False
    return _sha256(content) == base


def _int(value: Any) -> int:
    return value if isinstance(value, int) and not isinstance(value, bool) else 0


def _map(document: JsonDict, key: str) -> JsonDict:
    value = document.get(key)
    if not isinstance(value, dict):
        value = document[key] = {}
    return value


def _shell_id_text(shell_id: Any) -> None:
    if not isinstance(shell_id, str) or not shell_id:
        raise ValueError("shell_id must be non-empty text")


# The projects in use: the history store opens a project's sidecar anew for each call.
_live = LiveObjects(keep=8)


class ProjectSidecar:
    """One project's sidecar document; `save` writes it whole."""

    def __init__(self, project_path: str, path: Path) -> None:
        self.project_path = project_path
        self.path = path
        self._lock = threading.RLock()
        # One write at a time; never held while taking `_lock`. The newest encoded document and its
        # generation, and the generation last on disk.
        self._writing = threading.Lock()
        self._encoded: tuple[int, bytes] = (0, b"")
        self._written = 0
        # The loop's last write (`save_off_loop`); None before the first.
        self._flight: asyncio.Future | None = None
        self._file = StateFile(path, temp_path=path.with_name(path.stem + _TEMP_SUFFIX), tag=LOG_TAG)
        self._data = self._file.load() or self._empty_document()

    def __bool__(self) -> bool:
        return True

    def _empty_document(self) -> JsonDict:
        return {"version": 1, "project_path": self.project_path}

    @classmethod
    def get_sidecar_path(cls, project_path: str | os.PathLike) -> Path:
        digest = hashlib.sha256(os.fsencode(_resolved_project(project_path))).hexdigest()[:32]
        return _sidecars_dir() / f"{digest}{SIDECAR_SUFFIX}"

    @classmethod
    def sidecar_exists(cls, project_path: str | os.PathLike) -> bool:
        return cls.get_sidecar_path(project_path).is_file()

    @classmethod
    def load_or_create(cls, project_path: str | os.PathLike) -> "ProjectSidecar":
        """The project's live sidecar; nothing is written until `save`."""
        path = cls.get_sidecar_path(project_path)
        return _live.get(path, lambda: cls(_resolved_project(project_path), path))

    def reload(self) -> None:
        """Re-reads the file when it changed underneath (another object or process wrote it). A file
        deleted underneath leaves an empty document, so a later save cannot bring the old one back.
        While a save of this object's is under way the document in memory is newer than the file,
        which that save replaces, so it stays."""
        with self._lock:
            if self._encoded[0] == self._written and self._file.changed_on_disk():
                existed = self._file.path.exists()
                loaded = self._file.load()
                if loaded is not None:
                    self._data = loaded
                elif not existed:
                    self._data = self._empty_document()

    def save(self) -> None:
        """Returns once the document as it stands now is on disk, written by this call or by one that
        encoded it later. Not to be called while holding `locked()`."""
        self._write(self._encode())

    async def save_off_loop(self) -> None:
        """`save` for the domain loop: the document is encoded now and written on a pool thread the
        caller awaits, so the loop neither waits for the disk's flushes nor gives the interpreter
        lock up at each of the write's system calls. The loop's saves share one write at a time:
        those that come while it is under way wait on the loop, not each on a pool thread of its
        own, and the next write takes all they encoded."""
        generation = self._encode()
        loop = asyncio.get_running_loop()
        while self._written < generation:
            flight = self._flight
            if flight is None or flight.done() or flight.get_loop() is not loop:
                flight = self._flight = asyncio.ensure_future(asyncio.to_thread(self._write, generation))
            await asyncio.shield(flight)

    def _encode(self) -> int:
        """The generation of the document encoded now; a reload keeps it in memory until it is written."""
        with self._lock:
            # One line: drafts make sidecars large, and only the unindented encoder is fast.
            payload = persistence_io.encode_json(self._data, ensure_ascii=False)
            generation = self._encoded[0] + 1
            self._encoded = (generation, payload)
            return generation

    def _write(self, generation: int) -> None:
        with self._writing:
            if self._written >= generation:
                return
            newest, payload = self._encoded
            make_private_directories(self.path.parent)
            self._file.write(payload)
            self._written = newest

    def dump_raw(self) -> JsonDict:
        """The whole document, the caller's own copy."""
        with self._lock:
            return copy.deepcopy(self._data)

    # ------------------------------------------------------------------------------ sessions

    @property
    def session_count(self) -> Any:
        """As stored, so that a damaged count shows as one; 0 before the first session."""
        with self._lock:
            return self._data.get("session_count", 0)

    @property
    def last_boot_at(self) -> Any:
        with self._lock:
            return self._data.get("last_boot_at")

    def clear_session_cache(self) -> None:
        with self._lock:
            self._data.pop("session_cache", None)

    def increment_session(self) -> int:
        with self._lock:
            count = _int(self._data.get("session_count")) + 1
            self._data["session_count"] = count
            return count

    def get_or_create_lsp_project_id(self) -> str:
        with self._lock:
            current = self._data.get("lsp_project_id")
            if not isinstance(current, str) or not current:
                current = self._data["lsp_project_id"] = uuid.uuid4().hex
            return current

    # ------------------------------------------------------------------------- file watcher

    def set_watcher_settings(self, settings: JsonDict) -> JsonDict:
        """Merges `settings` into the stored "watcher" entry (a damaged entry is replaced); the entry."""
        with self._lock:
            current = self._data.get("watcher")
            merged = {**(current if isinstance(current, dict) else {}), **settings}
            self._data["watcher"] = merged
            return dict(merged)

    # ------------------------------------------------------------------------- recent files

    def _recent_locked(self) -> list[JsonDict]:
        value = self._data.get("recent_files")
        recents = [dict(item) for item in value if isinstance(item, dict) and isinstance(item.get("path"), str)] \
            if isinstance(value, list) else []
        self._data["recent_files"] = recents
        return recents

    def list_recent_files(self) -> list[JsonDict]:
        with self._lock:
            return [dict(entry) for entry in self._recent_locked()]

    def clear_recent_files(self) -> None:
        with self._lock:
            self._data["recent_files"] = []

    def get_last_file(self) -> str | None:
        with self._lock:
            value = self._data.get("last_file")
            return value if isinstance(value, str) and value else None

    def set_last_file(self, file_path: str | None) -> str | None:
        with self._lock:
            self._data["last_file"] = file_path if isinstance(file_path, str) and file_path else None
            return self._data["last_file"]

    def record_file_activity(self, file_path: str, scroll_line: float | int | None = None) -> JsonDict:
        if not isinstance(file_path, str) or not file_path:
            raise ValueError("file_path required")
        with self._lock:
            entry: JsonDict = {"path": file_path, "label": _project_label(file_path), "opened_at": _utc_timestamp()}
            if scroll_line is not None:
                self._set_scroll_line_locked(file_path, scroll_line)
            line = _map(self._data, "scroll_lines").get(file_path)
            if line is not None:
                entry["scroll_line"] = line
            recents = [item for item in self._recent_locked() if item.get("path") != file_path]
            self._data["recent_files"] = [entry, *recents][:MAX_SIDECAR_RECENT_FILES]
            self._data["last_activity"] = dict(entry)
            return dict(entry)

    def record_document_activity(self, file_path: str) -> JsonDict:
        """An opened document: first of the recent files, its scroll line kept."""
        return self.record_file_activity(file_path)

    def remove_recent_file(self, file_path: str) -> tuple[bool, list[str]]:
        """Drops the entry of `file_path`; the windows that showed it show nothing from now on. Answers
        whether an entry was removed and those windows' ids (none unless one was)."""
        with self._lock:
            recents = self._recent_locked()
            kept = [item for item in recents if item.get("path") != file_path]
            if len(kept) == len(recents):
                return False, []
            self._data["recent_files"] = kept
            touched = [client_id for client_id, entry in self._foregrounds_locked().items()
                       if entry.get("path") == file_path]
            for client_id in touched:
                self._set_foreground_locked(client_id, None, None, False)
            return True, touched

    def get_file_scroll_line(self, file_path: str) -> float | int | None:
        with self._lock:
            line = _map(self._data, "scroll_lines").get(file_path)
            return line if isinstance(line, (int, float)) and not isinstance(line, bool) else None

    def _set_scroll_line_locked(self, file_path: str, scroll_line: Any) -> bool:
        if isinstance(scroll_line, bool) or not isinstance(scroll_line, (int, float)):
            raise TypeError(f"scroll_line must be a number, not {type(scroll_line).__name__}")
        lines = _map(self._data, "scroll_lines")
        if lines.get(file_path) == scroll_line:
            return False
        lines[file_path] = scroll_line
        return True

    def update_file_scroll_line(self, file_path: str, scroll_line: float | int) -> bool:
        if not isinstance(file_path, str) or not file_path:
            raise ValueError("file_path required")
        with self._lock:
            return self._set_scroll_line_locked(file_path, scroll_line)

    # ------------------------------------------------------------------------------ open state

    def get_open_state_revision(self) -> int:
        with self._lock:
            return _int(self._data.get("open_state_revision"))

    def bump_open_state_revision(self) -> int:
        with self._lock:
            revision = _int(self._data.get("open_state_revision")) + 1
            self._data["open_state_revision"] = revision
            return revision

    def _foregrounds_locked(self) -> dict[str, JsonDict]:
        entries = _map(self._data, "client_foregrounds")
        for key in [key for key, entry in entries.items() if not isinstance(entry, dict)]:
            del entries[key]
        return entries

    def get_client_foreground_entry(self, client_instance_id: str) -> JsonDict | None:
        with self._lock:
            entry = self._foregrounds_locked().get(client_instance_id)
            return dict(entry) if entry is not None else None

    def get_client_foreground(self, client_instance_id: str) -> str | None:
        with self._lock:
            path = (self._foregrounds_locked().get(client_instance_id) or {}).get("path")
            return path if isinstance(path, str) and path else None

    def _set_foreground_locked(self, client_instance_id: str, file_path: str | None, client_role: str | None,
                               seeded_from_legacy: bool) -> JsonDict:
        entries = self._foregrounds_locked()
        previous = entries.get(client_instance_id) or {}
        role = client_role if client_role is not None else previous.get("client_role")
        entry = {
            "path": file_path if isinstance(file_path, str) and file_path else None,
            "revision": _int(previous.get("revision")) + 1,
            "seeded_from_legacy": seeded_from_legacy is True,
            "client_role": role if isinstance(role, str) else "primary",
            "updated_at": _utc_timestamp(),
        }
        entries[client_instance_id] = entry
        return dict(entry)

    def set_client_foreground(self, client_instance_id: str, file_path: str | None, *, client_role: str | None = None,
                              seeded_from_legacy: bool = False) -> JsonDict:
        """Stores the window's document; a null role keeps the stored one, so a secondary window that
        opens a document stays secondary. The entry's revision advances."""
        if not isinstance(client_instance_id, str) or not client_instance_id:
            raise ValueError("client_instance_id required")
        if file_path is not None and not isinstance(file_path, str):
            raise TypeError(f"file_path must be text or None, not {type(file_path).__name__}")
        with self._lock:
            return self._set_foreground_locked(client_instance_id, file_path, client_role, seeded_from_legacy)

    def list_client_foreground_entries(self) -> dict[str, JsonDict]:
        with self._lock:
            return {key: dict(entry) for key, entry in self._foregrounds_locked().items()}

    # ------------------------------------------------------------------ drafts and revisions

    def get_cached_document(self, file_path: str) -> JsonDict | None:
        with self._lock:
            draft = _map(self._data, "drafts").get(file_path)
            return dict(draft) if isinstance(draft, dict) else None

    def upsert_cached_document(self, *, file_path: str, content: str, base_sha256: str, run_id: str, shell_id: str,
                               shell_run_id: str, launcher_pid: int, worker_pid: int) -> JsonDict:
        if not isinstance(file_path, str) or not file_path:
            raise ValueError("file_path required")
        if not isinstance(content, str):
            raise TypeError(f"content must be text, not {type(content).__name__}")
        content_sha256 = _sha256(content)
        with self._lock:
            entry = {
                "project_path": self.project_path,
                "file_path": file_path,
                "content": content,
                "content_length": len(content),
                "content_sha256": content_sha256,
                "base_sha256": base_sha256,
                "unsaved": content_sha256 != base_sha256,
                "run_id": run_id,
                "shell_id": shell_id,
                "shell_run_id": shell_run_id,
                "launcher_pid": launcher_pid,
                "worker_pid": worker_pid,
                "document_revision": _int(_map(self._data, "document_revisions").get(file_path)),
                "updated_at": _utc_timestamp(),
            }
            _map(self._data, "drafts")[file_path] = entry
            return dict(entry)

    def clear_cached_document(self, file_path: str) -> bool:
        with self._lock:
            return _map(self._data, "drafts").pop(file_path, None) is not None

    def list_project_drafts(self) -> list[JsonDict]:
        with self._lock:
            return [dict(d) for d in _map(self._data, "drafts").values() if isinstance(d, dict)]

    def get_draft_count(self) -> int:
        with self._lock:
            return sum(1 for draft in _map(self._data, "drafts").values() if isinstance(draft, dict))

    def prune_clean_drafts(self) -> int:
        with self._lock:
            drafts = _map(self._data, "drafts")
            clean = [key for key, draft in drafts.items() if _draft_is_clean(draft)]
            for key in clean:
                del drafts[key]
            return len(clean)

    def get_document_revision(self, file_path: str) -> int:
        with self._lock:
            return _int(_map(self._data, "document_revisions").get(file_path))

    def advance_document_revision(self, file_path: str) -> int:
        if not isinstance(file_path, str) or not file_path:
            raise ValueError("file_path required")
        with self._lock:
            revisions = _map(self._data, "document_revisions")
            revisions[file_path] = _int(revisions.get(file_path)) + 1
            return revisions[file_path]

    # ------------------------------------------------------------------------ terminal shell

    def get_terminal_shell_id(self) -> str | None:
        with self._lock:
            value = self._data.get("terminal_shell_id")
            return value if isinstance(value, str) and value else None

    def set_terminal_shell_id(self, shell_id: str | None) -> str | None:
        if shell_id is not None and not isinstance(shell_id, str):
            raise TypeError(f"shell_id must be text or None, not {type(shell_id).__name__}")
        with self._lock:
            self._data["terminal_shell_id"] = shell_id or None
            return self._data["terminal_shell_id"]

    # --------------------------------------------------------------------- terminal catalogue

    def _terminal_ids_locked(self) -> list[str]:
        value = self._data.get("terminal_shell_ids")
        ids = [item for item in value if isinstance(item, str) and item] if isinstance(value, list) else []
        self._data["terminal_shell_ids"] = ids
        return ids

    def _titles_locked(self) -> dict[str, str]:
        titles = _map(self._data, "terminal_shell_titles")
        for key in [key for key, title in titles.items() if not isinstance(title, str)]:
            del titles[key]
        return titles

    def get_terminal_shell_ids(self) -> list[str]:
        """The project's terminals in the order they were added."""
        with self._lock:
            return list(self._terminal_ids_locked())

    def add_terminal_shell_id(self, shell_id: str, *, activate: bool = False) -> None:
        _shell_id_text(shell_id)
        with self._lock:
            ids = self._terminal_ids_locked()
            if shell_id not in ids:
                ids.append(shell_id)
            if activate:
                self._data["active_terminal_shell_id"] = shell_id

    def remove_terminal_shell_id(self, shell_id: str) -> bool:
        """Forgets the terminal, its title, and the active id when it names it; answers whether it was listed."""
        with self._lock:
            ids = self._terminal_ids_locked()
            listed = shell_id in ids
            self._data["terminal_shell_ids"] = [item for item in ids if item != shell_id]
            self._titles_locked().pop(shell_id, None)
            if self._data.get("active_terminal_shell_id") == shell_id:
                self._data["active_terminal_shell_id"] = None
            return listed

    def get_active_terminal_shell_id(self) -> str | None:
        with self._lock:
            value = self._data.get("active_terminal_shell_id")
            return value if isinstance(value, str) and value else None

    def set_active_terminal_shell_id(self, shell_id: str | None) -> None:
        if shell_id is not None:
            _shell_id_text(shell_id)
        with self._lock:
            self._data["active_terminal_shell_id"] = shell_id or None

    def get_terminal_shell_title(self, shell_id: str) -> str | None:
        with self._lock:
            return self._titles_locked().get(shell_id)

    def set_terminal_shell_title(self, shell_id: str, title: str | None) -> str | None:
        """Stores the title, or clears it when None; answers the title now stored."""
        _shell_id_text(shell_id)
        if title is not None and not isinstance(title, str):
            raise TypeError(f"title must be text or None, not {type(title).__name__}")
        with self._lock:
            titles = self._titles_locked()
            if title is None:
                titles.pop(shell_id, None)
            else:
                titles[shell_id] = title
            return titles.get(shell_id)

    # ----------------------------------------------------------------------- language servers

    def _lsp_locked(self) -> JsonDict:
        stored = self._data.get("lsp")
        state = default_lsp_state_payload()
        if isinstance(stored, dict):
            for key, value in stored.items():
                if key in state and type(value) is type(state[key]):
                    state[key] = value
        self._data["lsp"] = state
        return state

    def get_lsp_state_payload(self) -> JsonDict:
        with self._lock:
            state = dict(self._lsp_locked())
            state["lspKotlinAndroidVariants"] = list(state["lspKotlinAndroidVariants"])
            return state

    def get_lsp_enabled(self) -> bool:
        with self._lock:
            return self._lsp_locked()["enableLsp"]

    def set_lsp_enabled(self, enabled: bool) -> bool:
        if not isinstance(enabled, bool):
            raise TypeError("enabled must be a boolean")
        with self._lock:
            self._lsp_locked()["enableLsp"] = enabled
            return enabled

    def get_lsp_server_enabled(self, server_id: str) -> bool:
        with self._lock:
            return self._lsp_locked()["enableLsp" + _server_name(server_id)]

    def set_lsp_server_enabled(self, server_id: str, enabled: bool) -> bool:
        if not isinstance(enabled, bool):
            raise TypeError("enabled must be a boolean")
        with self._lock:
            self._lsp_locked()["enableLsp" + _server_name(server_id)] = enabled
            return enabled

    def get_lsp_server_root_rel(self, server_id: str) -> str:
        with self._lock:
            return self._lsp_locked()["lspRootRel" + _server_name(server_id)]

    def set_lsp_server_root_rel(self, server_id: str, root_rel: str) -> str:
        if not isinstance(root_rel, str):
            raise TypeError("root_rel must be text")
        with self._lock:
            self._lsp_locked()["lspRootRel" + _server_name(server_id)] = root_rel
            return root_rel

    def get_lsp_pyright_config_mode(self) -> str:
        with self._lock:
            return self._lsp_locked()["lspPyrightConfigMode"]

    def set_lsp_pyright_config_mode(self, mode: str) -> str:
        if not isinstance(mode, str) or not mode.strip():
            raise ValueError("mode must be non-empty text")
        with self._lock:
            self._lsp_locked()["lspPyrightConfigMode"] = mode.strip()
            return mode.strip()

    # ----------------------------------------------------------------- explorer open folders

    def locked(self) -> threading.RLock:
        """The document's lock, for a caller whose read and change must not interleave with another
        thread's; its save comes after it lets go."""
        return self._lock

    def get_open_directories(self) -> list[Any]:
        """The stored list as it is (entries unchecked); empty when none is stored."""
        with self._lock:
            value = self._data.get("open_directories")
            return copy.deepcopy(value) if value is not None else []

    def set_open_directories(self, directories: list[str]) -> None:
        with self._lock:
            self._data["open_directories"] = list(directories)

    # --------------------------------------------------------------------------- git jobs

    def list_tracked_jobs(self) -> list[str]:
        with self._lock:
            jobs = self._data.get("tracked_jobs")
            return [job for job in jobs if isinstance(job, str)] if isinstance(jobs, list) else []

    def add_tracked_job(self, job_id: str) -> bool:
        with self._lock:
            jobs = self.list_tracked_jobs()
            if not job_id or job_id in jobs:
                return False
            self._data["tracked_jobs"] = [*jobs, job_id]
            return True

    def clear_tracked_jobs(self) -> None:
        with self._lock:
            self._data["tracked_jobs"] = []

    def remove_tracked_job(self, job_id: str) -> bool:
        with self._lock:
            jobs = self.list_tracked_jobs()
            if job_id not in jobs:
                return False
            self._data["tracked_jobs"] = [job for job in jobs if job != job_id]
            return True

    # ------------------------------------------------------------------------------ diff base

    def get_diff_base(self) -> str:
        with self._lock:
            value = self._data.get("diff_base")
            return value.strip() if isinstance(value, str) and value.strip() else "HEAD"

    def set_diff_base(self, ref: str | None) -> str:
        with self._lock:
            value = ref.strip() if isinstance(ref, str) and ref.strip() else "HEAD"
            self._data["diff_base"] = value
            return value


def cleanup_orphaned_sidecars() -> int:
    """Removes the temporary files that interrupted saves left behind; answers how many."""
    directory = _sidecars_dir()
    removed = 0
    try:
        entries = list(directory.iterdir())
    except FileNotFoundError:
        return 0
    for entry in entries:
        if entry.name.endswith(_TEMP_SUFFIX):
            try:
                entry.unlink()
                removed += 1
            except FileNotFoundError:
                pass
    return removed
