"""The request channel of the terminal panel: list, create, activate, retitle, destroy and replay the
active project's terminals, and tell what runs in one, one reply per request."""

from typing import Any, Awaitable, Callable

from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.terminal_backend.busy import terminal_programs
from app.apps.code_zov.terminal_backend.catalogue import (
    _get_shell_create_lock, _is_live, _record_terminal_manager_shell, _shell_lock_key)
from app.apps.code_zov.terminal_backend.creation import _create_terminal_shell_for_project
from app.apps.code_zov.terminal_backend.delivery import _broadcast_terminal_shell_list
from app.apps.code_zov.terminal_backend.destruction import _destroy_terminal_shell_data
from app.apps.code_zov.terminal_backend.named_shell import _active_terminal_project, project_shell_id
from app.apps.code_zov.terminal_backend.namespace import (
    JsonObject, _as_int, _get_terminal_manager, _json_object, _terminal_size, error_detail)
from app.apps.code_zov.terminal_backend.rebind import close_active_terminal_sockets
from app.apps.code_zov.terminal_backend.registration import _terminal_history_data
from app.apps.code_zov.terminal_backend.shell_list import _build_terminal_shell_list, _terminal_shell_list_data
from app.apps.code_zov.terminal_outcomes import TerminalServiceError
from app.apps.code_zov.terminal_screen_projection import DEFAULT_COLUMNS, DEFAULT_LINES
from app.libs.error_text import echoed

MAX_TITLE_CHARS = 16


def _tracked_sidecar(project_path: str, shell_id: str) -> ProjectSidecar:
    sidecar = ProjectSidecar.load_or_create(project_path)
    if shell_id not in sidecar.get_terminal_shell_ids():
        raise TerminalServiceError("missing", "Shell not tracked for this project")
    return sidecar


async def _create_terminal_shell_data(*, cwd: str | None = None, client_id: str | None = None,
                                     columns: int = DEFAULT_COLUMNS, lines: int = DEFAULT_LINES) -> JsonObject:
    project_path = _active_terminal_project()
    # The same lock as a registration's creation, so the two never spawn one label twice.
    async with _get_shell_create_lock(_shell_lock_key(project_path, project_path)):
        return await _create_terminal_shell_for_project(project_path, cwd=cwd, client_id=client_id,
                                                        columns=columns, lines=lines)


async def _set_terminal_shell_title_data(shell_id: str, title: Any) -> JsonObject:
    project_path = _active_terminal_project()
    text = "" if title is None else str(title).strip()
    if len(text) > MAX_TITLE_CHARS:
        raise TerminalServiceError("invalid", f"title must be <= {MAX_TITLE_CHARS} characters")
    sidecar = _tracked_sidecar(project_path, shell_id)
    stored = sidecar.set_terminal_shell_title(shell_id, text or None)
    sidecar.save()
    await _broadcast_terminal_shell_list(project_path)
    return {"shell_id": shell_id, "title": stored, "shell_list": await _build_terminal_shell_list(project_path)}


async def _activate_terminal_shell_data(shell_id: str) -> JsonObject:
    project_path = _active_terminal_project()
    sidecar = _tracked_sidecar(project_path, shell_id)
    record = await (await _get_terminal_manager()).get_shell(shell_id)
    if not _is_live(record):
        sidecar.remove_terminal_shell_id(shell_id)
        sidecar.save()
        raise TerminalServiceError("conflict", "Shell is not running")
    _record_terminal_manager_shell(shell_id, record)
    sidecar.set_active_terminal_shell_id(shell_id)
    sidecar.save()
    await close_active_terminal_sockets("terminal activate")
    return {"shell_id": shell_id, "shell_list": await _build_terminal_shell_list(project_path)}


async def _terminal_programs_data(shell_id: str) -> JsonObject:
    _tracked_sidecar(_active_terminal_project(), shell_id)
    return {"shell_id": shell_id, "programs": await terminal_programs(shell_id)}


def _request_text(value: Any) -> str:
    return str(value).strip() if value else ""


def _named(params: JsonObject, then: Callable[[str], Awaitable[JsonObject]]) -> Callable[[], Awaitable[JsonObject]]:
    """The request on the shell its params name, once the id passed the one check."""
    async def run() -> JsonObject:
        return await then(await project_shell_id(params.get("shell_id")))
    return run


def _method(method: str, params: JsonObject) -> Callable[[], Awaitable[JsonObject]]:
    if method == "shells.get":
        return _terminal_shell_list_data
    if method == "shell.create":
        # Only the size is taken from the params: the new PTY starts at the size of the terminal that asked.
        columns, lines = _terminal_size(params)
        return lambda: _create_terminal_shell_data(columns=columns, lines=lines)
    if method == "shell.activate":
        return _named(params, _activate_terminal_shell_data)
    if method == "shell.title":
        return _named(params, lambda shell_id: _set_terminal_shell_title_data(shell_id, params.get("title")))
    if method in ("shell.destroy", "shell.remove"):
        return _named(params, _destroy_terminal_shell_data)
    if method == "shell.programs":
        return _named(params, _terminal_programs_data)
    if method == "shell.history":
        columns, lines = _as_int(params.get("cols"), DEFAULT_COLUMNS), _as_int(params.get("rows"), DEFAULT_LINES)
        return _named(params, lambda shell_id: _terminal_history_data(shell_id, columns=columns, lines=lines))
    raise ValueError(f"Unsupported terminal request '{echoed(method)}'")


async def _handle_terminal_request(data: Any) -> JsonObject:
    payload = _json_object(data)
    # Told back, so bounded: socket.io's acknowledgement pairs the answer with its request anyway.
    request_id = echoed(_request_text(payload.get("id")))
    method = _request_text(payload.get("method"))
    params = _json_object(payload.get("params"))
    if not request_id or not method:
        return {"id": request_id, "ok": False, "error": "Terminal request requires id and method"}
    try:
        result = await _method(method, params)()
    except Exception as error:
        return {"id": request_id, "ok": False, "error": error_detail(error)}
    return {"id": request_id, "ok": True, "result": result}
