"""Destroying an editor terminal and clearing every trace of it, and finding a terminal's stdout log.
Every terminal socket hears which shell went ("terminal:removed"): a window that shows it among the
terminals a restart ended drops it too."""

from pathlib import Path

from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.terminal_backend.catalogue import (
    _destroy_editor_shell, _record_terminal_manager_shell, get_history_store)
from app.apps.code_zov.terminal_backend.delivery import _broadcast_terminal_shell_list
from app.apps.code_zov.terminal_backend.live_output import _remove_terminal_zez_projection
from app.apps.code_zov.terminal_backend.namespace import (
    JsonObject, _emit_terminal_to_every_socket, _get_terminal_manager)
from app.apps.code_zov.terminal_backend.rebind import close_active_terminal_sockets
from app.apps.code_zov.terminal_backend.shell_list import _build_terminal_shell_list
from app.apps.code_zov.terminal_outcomes import TerminalServiceError
from app.apps.code_zov.terminal_shell_facts import get_terminal_shell_fact, remove_terminal_shell_fact


async def _destroy_terminal_shell_data(shell_id: str) -> JsonObject:
    """`shell_id` has passed the one check of a named shell (`named_shell`)."""
    project_path = get_history_store().get_active_project()
    if not await _destroy_editor_shell(shell_id):
        raise TerminalServiceError("internal", "Failed to destroy shell")
    was_active = False
    if project_path:
        sidecar = ProjectSidecar.load_or_create(project_path)
        active_id = sidecar.get_active_terminal_shell_id()
        was_active = active_id is not None and active_id == shell_id
        sidecar.remove_terminal_shell_id(shell_id)
        sidecar.save()
    remove_terminal_shell_fact(shell_id)
    await _remove_terminal_zez_projection(shell_id)
    if was_active:
        await close_active_terminal_sockets("terminal closed")
    await _emit_terminal_to_every_socket("terminal:removed", {"shell_id": shell_id})
    if project_path:
        await _broadcast_terminal_shell_list(project_path)
        shell_list = await _build_terminal_shell_list(project_path)
    else:
        shell_list = {"active_shell_id": None, "shells": []}
    return {"id": shell_id, "shell_list": shell_list}


async def _terminal_stdout_log_path(shell_id: str) -> Path:
    fact = get_terminal_shell_fact(shell_id)
    path = fact.stdout_log if fact is not None else ""
    if not path:
        record = await (await _get_terminal_manager()).get_shell(shell_id)
        if record is None:
            raise TerminalServiceError("missing", "Shell not found")
        # Later look-ups are answered from the facts.
        _record_terminal_manager_shell(shell_id, record)
        path = str(record.stdout_log or "")
    if not path:
        raise TerminalServiceError("missing", "Terminal stdout log not found")
    return Path(path)
