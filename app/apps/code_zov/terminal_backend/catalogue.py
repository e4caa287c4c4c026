"""Each project's terminal catalogue: the remembered terminal reused while live, otherwise a new one
created under the project's creation lock and listed with the project's terminals, which are numbered
after the project's live terminals."""

import asyncio
import os
import re
from typing import Any, Protocol

from app.apps.code_zov.native_shells import ShellRecord
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.stores import get_history_store as _get_shared_history_store
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_backend.namespace import JsonObject, TerminalShellManager, _json_object
from app.apps.code_zov.terminal_screen_projection import DEFAULT_COLUMNS, DEFAULT_LINES
from app.apps.code_zov.terminal_shell_facts import notify_terminal_facts_changed, record_terminal_shell_fact

_C_EXTS = frozenset({".c"})
_CPP_EXTS = frozenset({".cc", ".cpp", ".cxx"})
_SEQUENCE = re.compile(r"code-editor-terminal:.+:[0-9a-f]{8}:([1-9][0-9]*)")


class TerminalHistoryStore(Protocol):
    def get_active_project(self) -> str | None: ...

    def get_terminal_shell_id(self, project_path: str | None = None) -> str | None: ...

    def set_terminal_shell_id(self, shell_id: str | None, project_path: str | None = None) -> Any: ...

    def get_last_file(self, project_path: str | None) -> str | None: ...


def get_history_store() -> TerminalHistoryStore:
    return _get_shared_history_store()


def _is_live(record: ShellRecord | None) -> bool:
    return record is not None and record.status == "running" and bool(record.pid)


def _home() -> str:
    return os.path.expanduser("~")


def _existing_dir_or_home(path: str | None) -> str:
    return path if path and os.path.isdir(path) else _home()


def _shell_lock_key(project_path: str | None, fallback: str) -> str:
    trimmed = (project_path or "").strip()
    return f"project:{trimmed}" if trimmed else f"fallback:{fallback}"


def _get_shell_create_lock(key: str) -> asyncio.Lock:
    lock = state._shell_create_locks.get(key)
    if lock is None:
        lock = state._shell_create_locks[key] = asyncio.Lock()
    return lock


def _terminal_sequence(label: str) -> int:
    match = _SEQUENCE.fullmatch(label)
    return int(match.group(1)) if match else 1


async def _get_shell_or_none(mgr: TerminalShellManager, shell_id: str) -> ShellRecord | None:
    try:
        return await mgr.get_shell(shell_id)
    except Exception:
        return None


async def _next_sequence_for_project(project_path: str, sidecar: ProjectSidecar, mgr: TerminalShellManager) -> int:
    ids = sidecar.get_terminal_shell_ids()
    if not isinstance(ids, list) or not all(isinstance(shell_id, str) for shell_id in ids):
        raise TypeError("the sidecar's terminal shell ids must be a list of texts")
    highest = 0
    for shell_id in ids:
        record = await _get_shell_or_none(mgr, shell_id)
        if _is_live(record) and record.label:
            highest = max(highest, _terminal_sequence(record.label))
    return highest + 1


async def _create_editor_shell(*, cwd: str, project_path: str | None, sequence: int | None = None,
                               columns: int = DEFAULT_COLUMNS, lines: int = DEFAULT_LINES) -> JsonObject:
    return _json_object(await state._terminal_shell.create_editor_shell(
        cwd=cwd, project_path=project_path, sequence=sequence, cols=columns, rows=lines))


async def _destroy_editor_shell(shell_id: str) -> bool:
    return bool(await state._terminal_shell.destroy_editor_shell(shell_id))


def _record_terminal_manager_shell(shell_id: str, record: ShellRecord) -> None:
    record_terminal_shell_fact({"id": shell_id, "label": record.label, "status": record.status, "pid": record.pid,
                                "exit_code": record.exit_code, "stdout_log": str(record.stdout_log or "")})


async def _ensure_terminal_shell(*, project_path: str | None, preferred_cwd: str, mgr: TerminalShellManager,
                                 history_store: TerminalHistoryStore, columns: int = DEFAULT_COLUMNS,
                                 lines: int = DEFAULT_LINES) -> str:
    async with _get_shell_create_lock(_shell_lock_key(project_path, preferred_cwd)):
        remembered = history_store.get_terminal_shell_id(project_path)
        if remembered:
            if _is_live(await _get_shell_or_none(mgr, remembered)):
                return remembered
            history_store.set_terminal_shell_id(None, project_path)
        # Numbered after the project's live terminals, among which it is then listed, as every new
        # terminal is: no two of them carry one number (and so one label and one name).
        sidecar = ProjectSidecar.load_or_create(project_path) if project_path else None
        sequence = await _next_sequence_for_project(project_path, sidecar, mgr) if sidecar is not None else None
        created = await _create_editor_shell(cwd=_existing_dir_or_home(preferred_cwd), project_path=project_path,
                                             sequence=sequence, columns=columns, lines=lines)
        shell_id = str(created.get("id") or "")
        if not shell_id:
            raise RuntimeError("Terminal shell creation returned no id")
        # Known from the moment it exists: a facts change of another terminal must not take it for gone.
        record_terminal_shell_fact({**created, "id": shell_id})
        history_store.set_terminal_shell_id(shell_id, project_path)
        if sidecar is not None:
            # One of the project's terminals, listed with the others (not made the active one), so
            # every terminal panel of the project shows it, also when Play made it.
            sidecar.add_terminal_shell_id(shell_id, activate=False)
            sidecar.save()
            await notify_terminal_facts_changed()
        return shell_id


def _is_c_family_source(ext: str) -> bool:
    return ext in _C_EXTS or ext in _CPP_EXTS


def _compiler_for_ext(ext: str) -> str:
    return "gcc" if ext in _C_EXTS else "g++"
