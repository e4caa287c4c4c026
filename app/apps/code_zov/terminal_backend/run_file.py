"""The Play action: the active file typed into the project's terminal as the command its extension
runs with, C and C++ sources compiled into the file's ".zov_build" folder first. The command goes
into the project's terminal only while its shell waits at its main prompt with nothing typed since
(`busy`): one that runs a program, reads a here-document or a quote on, or has a line half typed
gets none of it, and the command runs in a new terminal, which is then the project's."""

import os
import shutil
from pathlib import Path
from typing import Any

from app.apps.code_zov.terminal_backend.busy import terminal_is_busy
from app.apps.code_zov.terminal_backend.catalogue import (
    _compiler_for_ext, _ensure_terminal_shell, _is_c_family_source, get_history_store)
from app.apps.code_zov.terminal_backend.namespace import JsonObject, _get_terminal_manager
from app.apps.code_zov.terminal_backend.node_version import typescript_refusal
from app.apps.code_zov.terminal_outcomes import TerminalServiceError
from app.apps.code_zov.terminal_shell import _quote

RUNNABLE_COMMANDS: dict[str, list[str]] = {
    ".py": ["python3"], ".pyw": ["python3"],
    ".sh": ["bash"], ".bash": ["bash"], ".zsh": ["zsh"],
    ".js": ["node"], ".mjs": ["node"], ".cjs": ["node"],
    ".ts": ["node"], ".mts": ["node"], ".cts": ["node"],
}
TYPESCRIPT_EXTS = frozenset({".ts", ".mts", ".cts"})
BUILD_DIR = ".zov_build"
UNSUPPORTED_FILE = "Only Python, shell, JS/TS, and C/C++ source files can be executed"
# The refusal of a TypeScript file, then why.
NO_TYPESCRIPT_PREFIX = "TypeScript files cannot be executed: "


def _resolved(path: str) -> Path:
    return Path(os.path.expanduser(path)).resolve()


def _command(words: list[str]) -> str:
    return " ".join(_quote(word) for word in words)


def _current_file(data: Any, project_path: str | None) -> str | None:
    path = data.get("path") if isinstance(data, dict) else None
    if isinstance(path, str) and path.strip():
        return path
    return get_history_store().get_last_file(project_path) if project_path else None


async def check_runnable(path: str) -> None:
    """Raises what a run of the file `path` would for its kind (one nothing here runs, a compiler
    missing), without looking at the file: Play asks this before it asks or saves anything."""
    ext = Path(path).suffix.lower()
    if ext in TYPESCRIPT_EXTS:
        why = await typescript_refusal()
        if why:
            raise TerminalServiceError("invalid", NO_TYPESCRIPT_PREFIX + why)
    if ext in RUNNABLE_COMMANDS:
        return
    if not _is_c_family_source(ext):
        raise TerminalServiceError("invalid", UNSUPPORTED_FILE)
    compiler = _compiler_for_ext(ext)
    if shutil.which(compiler) is None:
        raise TerminalServiceError("invalid",
                                   f"Missing compiler '{compiler}' on PATH (install a Termux compiler toolchain)")


async def _build_command(file_path: Path, workdir: str) -> str:
    await check_runnable(str(file_path))
    ext = file_path.suffix.lower()
    runner = RUNNABLE_COMMANDS.get(ext)
    if runner:
        return _command([*runner, str(file_path)])
    compiler = _compiler_for_ext(ext)
    build_dir = file_path.parent / BUILD_DIR
    try:
        build_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise TerminalServiceError("internal", f"Failed to create build dir: {error}") from error
    output = str(build_dir / (file_path.stem + ".out"))
    compile_words = [compiler, "-O0", "-g", file_path.name, "-o", output]
    return f"cd {_quote(workdir)} && {_command(compile_words)} && {_quote(output)}"


async def handle_run_active_file_request(data: Any = None) -> JsonObject:
    history_store = get_history_store()
    project_path = history_store.get_active_project()
    current = _current_file(data, project_path)
    if not current:
        raise TerminalServiceError("invalid", "No file is currently open")
    file_path = _resolved(current)
    if not file_path.exists():
        raise TerminalServiceError("missing", "Active file does not exist")
    if file_path.is_dir():
        raise TerminalServiceError("invalid", "Active path is a directory")
    if project_path:
        project = _resolved(project_path)
        if file_path != project and project not in file_path.parents:
            raise TerminalServiceError("invalid", "Active file is outside the project")
    workdir = str(file_path.parent)
    command = await _build_command(file_path, workdir)
    mgr = await _get_terminal_manager()
    preferred_cwd = project_path if project_path and os.path.isdir(project_path) else workdir
    shell_id = await _ensure_terminal_shell(project_path=project_path, preferred_cwd=preferred_cwd, mgr=mgr,
                                            history_store=history_store)
    if await terminal_is_busy(shell_id):
        # Left to what runs or is typed there; the new terminal is the project's from now on.
        history_store.set_terminal_shell_id(None, project_path)
        shell_id = await _ensure_terminal_shell(project_path=project_path, preferred_cwd=preferred_cwd, mgr=mgr,
                                                history_store=history_store)
    try:
        await mgr.write_to_pty(shell_id, command + "\n")
    except Exception as error:
        raise TerminalServiceError("internal", f"Failed to dispatch command: {error}") from error
    return {"ok": True, "data": {"shell_id": shell_id, "command_preview": command, "working_dir": workdir}}
