"""Editor terminal shells: a login shell on a PTY per project and terminal number, spawned from the
shellspec entry `terminal`, labelled so that a running one is found again instead of spawned twice."""

import hashlib
import os
import re
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from app.apps.code_zov.native_shells import get_manager
from app.apps.code_zov.terminal_screen_projection import DEFAULT_COLUMNS, DEFAULT_LINES
from app.apps.code_zov.terminal_shell_facts import TERMINAL_LABEL_PREFIX

SHELLSPEC_DIR = Path(__file__).resolve().parent / "shellspec"
SHELLSPEC_REF = "terminal.yaml#terminal"

JsonObject = dict[str, Any]
ShellCommand = Sequence[str] | str

_DEFAULT_SHELL_CMD = ("bash", "-l", "-i")
_SAFE_WORD = re.compile(r"[A-Za-z0-9_@%+=:,./-]+", re.ASCII)


def _project_identity(project_path: str) -> tuple[str, str]:
    """The project's name and digest; every spelling of one directory gives the same pair."""
    try:
        resolved = str(Path(os.path.expanduser(project_path)).absolute().resolve(strict=False))
    except (OSError, RuntimeError, ValueError):
        resolved = project_path
    digest = hashlib.sha1(resolved.encode("utf-8", "surrogatepass")).hexdigest()[:8]
    return os.path.basename(resolved.rstrip(os.sep)) or "project", digest


def _terminal_label(project_path: str | None, sequence: Any = None) -> str:
    if not project_path:
        return TERMINAL_LABEL_PREFIX
    name, digest = _project_identity(project_path)
    label = f"{TERMINAL_LABEL_PREFIX}:{name}:{digest}"
    if isinstance(sequence, int) and not isinstance(sequence, bool) and sequence > 0:
        label += f":{sequence}"
    return label


def _terminal_subgroups(project_path: str | None) -> list[str]:
    if not project_path:
        return ["code_zov"]
    name, digest = _project_identity(project_path)
    return ["code_zov", f"project:{name}:{digest}"]


def _quote(word: str) -> str:
    if _SAFE_WORD.fullmatch(word):
        return word
    return "'" + word.replace("'", "'\"'\"'") + "'"


def _shell_cmd_string(shell_cmd: Any) -> str:
    if isinstance(shell_cmd, str):
        return shell_cmd
    if isinstance(shell_cmd, (list, tuple)) and all(isinstance(word, str) for word in shell_cmd):
        return " ".join(_quote(word) for word in shell_cmd)
    raise TypeError(f"shell_cmd must be text or a sequence of words, not {type(shell_cmd).__name__}")


def _json_object(value: Any) -> JsonObject:
    return {str(key): item for key, item in value.items()} if isinstance(value, dict) else {}


async def create_editor_shell(cwd: str | None = None, shell_cmd: ShellCommand | None = None,
                              project_path: str | None = None, sequence: int | None = None, *,
                              cols: int = DEFAULT_COLUMNS, rows: int = DEFAULT_LINES) -> JsonObject:
    """`cols` and `rows` are the size the PTY starts at: a shell never sees a terminal of no size."""
    mgr = await get_manager()
    command = _shell_cmd_string(shell_cmd if shell_cmd is not None else _DEFAULT_SHELL_CMD)
    workdir = cwd if cwd else os.path.expanduser("~")
    label = _terminal_label(project_path, sequence)
    running = await mgr.find_shell_by_label(label, status="running")
    if running is not None:
        return _json_object(await mgr.describe(running))
    filename, _, entry = SHELLSPEC_REF.partition("#")
    record = await mgr.spawn_terminal(SHELLSPEC_DIR / filename, entry, {"CWD": workdir, "SHELL_CMD": command},
                                      label, _terminal_subgroups(project_path), cols=cols, rows=rows)
    return _json_object(await mgr.describe(record))


async def destroy_editor_shell(shell_id: str) -> bool:
    mgr = await get_manager()
    try:
        return await mgr.remove_shell(shell_id, force=True)
    except Exception:
        return False


async def resize_editor_shell(shell_id: str, cols: int, rows: int) -> bool:
    mgr = await get_manager()
    try:
        await mgr.resize_pty(shell_id, cols, rows)
    except Exception:
        return False
    return True
