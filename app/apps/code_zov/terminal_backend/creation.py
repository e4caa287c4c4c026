"""Adding a terminal to a project: numbered after the project's live terminals, tracked in its
sidecar, and made its active terminal when no browser client asked for it."""

import os

from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.terminal_backend.catalogue import _create_editor_shell, _home, _next_sequence_for_project
from app.apps.code_zov.terminal_backend.delivery import _broadcast_terminal_shell_list
from app.apps.code_zov.terminal_backend.namespace import JsonObject, _get_terminal_manager
from app.apps.code_zov.terminal_backend.rebind import close_active_terminal_sockets
from app.apps.code_zov.terminal_backend.shell_list import _build_terminal_shell_list, _terminal_display_label
from app.apps.code_zov.terminal_outcomes import TerminalServiceError
from app.apps.code_zov.terminal_screen_projection import DEFAULT_COLUMNS, DEFAULT_LINES
from app.apps.code_zov.terminal_shell_facts import record_terminal_shell_fact


async def _create_terminal_shell_for_project(project_path: str, *, cwd: str | None, client_id: str | None,
                                             columns: int = DEFAULT_COLUMNS, lines: int = DEFAULT_LINES) -> JsonObject:
    sidecar = ProjectSidecar.load_or_create(project_path)
    mgr = await _get_terminal_manager()
    sequence = await _next_sequence_for_project(project_path, sidecar, mgr)
    workdir = cwd or (project_path if os.path.isdir(project_path) else _home())
    if not os.path.isdir(workdir):
        raise TerminalServiceError("invalid", "Terminal CWD must be a directory")
    created = await _create_editor_shell(cwd=workdir, project_path=project_path, sequence=sequence,
                                         columns=columns, lines=lines)
    shell_id = str(created.get("id") or "")
    if not shell_id:
        raise TerminalServiceError("internal", "Terminal shell creation returned no id")
    record_terminal_shell_fact({**created, "id": shell_id})
    sidecar.add_terminal_shell_id(shell_id, activate=client_id is None)
    sidecar.save()
    if client_id is None:
        await close_active_terminal_sockets("new terminal")
    await _broadcast_terminal_shell_list(project_path)
    title = sidecar.get_terminal_shell_title(shell_id)
    label = str(created.get("label") or "")
    return {"shell_id": shell_id, "label": _terminal_display_label(title, label),
            "shell_list": await _build_terminal_shell_list(project_path)}
