"""What occupies a terminal, as its shell tells it. The shells the terminals start mark their main
prompt and each command they run (the worker reads the marks from the PTY's output and takes them
out of it): a terminal is free while its shell waits at its main prompt with nothing written to it
since that prompt began. A continuation prompt is no main prompt, so a shell inside an open
here-document or quote is busy, as is one that runs a command (which would read what is typed).
A shell that marks nothing (one started by hand in place of the terminal's, an unknown shell) is
free only while nothing was ever written to it, whatever its start-up files run: the shell reads
what is typed once it is ready."""

import os

from app.apps.code_zov.terminal_backend.namespace import _get_terminal_manager


def shell_programs(pid: int) -> list[str]:
    """The command lines of the shell `pid`'s children, in the order the kernel lists them."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children", "rb") as children:
            pids = children.read().split()
    except OSError:
        return []
    programs = []
    for child in pids:
        try:
            with open(f"/proc/{int(child)}/cmdline", "rb") as cmdline:
                words = cmdline.read().rstrip(b"\0").split(b"\0")
        except (OSError, ValueError):
            continue
        programs.append(" ".join(os.fsdecode(word) for word in words if word))
    return [program for program in programs if program]


async def terminal_is_busy(shell_id: str) -> bool:
    prompt = await (await _get_terminal_manager()).prompt_state(shell_id)
    return prompt is not None and not prompt.free


async def terminal_programs(shell_id: str) -> list[str]:
    """What the terminal `shell_id`'s shell runs: closing the terminal ends it."""
    record = await (await _get_terminal_manager()).get_shell(shell_id)
    if record is None or record.status != "running" or not record.pid:
        return []
    return shell_programs(record.pid)
