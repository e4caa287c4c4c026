"""Which shell a registering browser terminal gets: an explicit editor terminal while it runs, or for
"auto" the active project's terminal, created when none runs."""

from app.apps.code_zov.terminal_backend.catalogue import (
    TerminalHistoryStore, _ensure_terminal_shell, _existing_dir_or_home, _is_live, _record_terminal_manager_shell)
from app.apps.code_zov.terminal_backend.named_shell import project_shell_id
from app.apps.code_zov.terminal_backend.namespace import TerminalShellManager
from app.apps.code_zov.terminal_screen_projection import DEFAULT_COLUMNS, DEFAULT_LINES
from app.apps.code_zov.terminal_shell_facts import TERMINAL_LABEL_PREFIX


async def _resolve_terminal_shell_id(requested_shell_id: str, *, mgr: TerminalShellManager,
                                     history_store: TerminalHistoryStore, columns: int = DEFAULT_COLUMNS,
                                     lines: int = DEFAULT_LINES) -> tuple[str, str | None]:
    """`columns` and `lines` size the PTY of a shell created here; any other id than "auto" takes
    the one check of a named shell."""
    requested = requested_shell_id or "auto"
    shell_project_path = history_store.get_active_project()
    if requested != "auto":
        requested = await project_shell_id(requested)
        record = await mgr.get_shell(requested)
        # Only editor terminals: keystrokes must never reach a service shell's standard input.
        if not _is_live(record) or not (record.label or "").startswith(TERMINAL_LABEL_PREFIX):
            raise RuntimeError("Shell is not running")
        _record_terminal_manager_shell(requested, record)
        return requested, shell_project_path
    saved_shell_id = history_store.get_terminal_shell_id(shell_project_path)
    if saved_shell_id:
        record = await mgr.get_shell(saved_shell_id)
        if _is_live(record):
            _record_terminal_manager_shell(saved_shell_id, record)
            return saved_shell_id, shell_project_path
        history_store.set_terminal_shell_id(None, shell_project_path)
    shell_id = await _ensure_terminal_shell(project_path=shell_project_path,
                                            preferred_cwd=_existing_dir_or_home(shell_project_path),
                                            mgr=mgr, history_store=history_store, columns=columns, lines=lines)
    return shell_id, shell_project_path
