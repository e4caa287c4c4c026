"""The one check of a shell id a request names (the request channel's, a registration's, a keystroke's
or a resize's): the exact id of a terminal of the active project, or refused. Nothing is trimmed or
folded, another project's terminal is no shell here, and a refusal tells nothing of what was asked."""

from typing import Any

from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.terminal_backend.catalogue import _get_shell_or_none, get_history_store
from app.apps.code_zov.terminal_backend.namespace import _get_terminal_manager
from app.apps.code_zov.terminal_outcomes import TerminalServiceError
from app.apps.code_zov.terminal_shell import _terminal_label

MAX_SHELL_ID_CHARS = 256
SHELL_ID_SHAPE = f"shell_id must be a non-empty text of at most {MAX_SHELL_ID_CHARS} printable characters"
SHELL_NOT_FOUND = "Shell not found"


def _of_project(label: str | None, project_path: str) -> bool:
    """Whether the label is one of the project's terminals' (numbered or not): an ended terminal the
    project no longer lists is still its own."""
    own = _terminal_label(project_path)
    return label == own or (label or "").startswith(own + ":")


def _active_terminal_project() -> str:
    project_path = get_history_store().get_active_project()
    if not project_path:
        raise TerminalServiceError("invalid", "No active project selected")
    return project_path


async def project_shell_id(value: Any) -> str:
    """`value` when it is the exact id of a terminal of the active project, listed there or labelled
    as one of its terminals; TerminalServiceError otherwise."""
    project_path = _active_terminal_project()
    if not isinstance(value, str) or not value or len(value) > MAX_SHELL_ID_CHARS or not value.isprintable():
        raise TerminalServiceError("invalid", SHELL_ID_SHAPE)
    if value in ProjectSidecar.load_or_create(project_path).get_terminal_shell_ids():
        return value
    record = await _get_shell_or_none(await _get_terminal_manager(), value)
    if record is not None and _of_project(record.label, project_path):
        return value
    raise TerminalServiceError("missing", SHELL_NOT_FOUND)
