"""When a command typed into a terminal has ended. The terminal's shell leads the terminal's session
and, with job control, hands the terminal to each command's process group while it runs and takes
it back when the command ends; the terminal's foreground process group (what `tcgetpgrp` answers,
read here as `tpgid` of the shell's /proc/<pid>/stat) is therefore the shell's again once the
command has ended."""

import asyncio

from app.apps.code_zov.terminal_backend.namespace import _get_terminal_manager

# Polls while the command is not yet seen in front, then while it runs.
_START_POLL_SECONDS = 0.02
_RUN_POLL_SECONDS = 0.25
# A command not seen in front by then ended between two polls (or was the shell's own).
_START_WINDOW_SECONDS = 5.0


def _terminal_front(pid: int) -> tuple[int, int, bytes] | None:
    """The process group of `pid`, its terminal's foreground process group and its state; none once
    it has ended (a zombie included) or has no terminal."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            text = stat.read()
    except OSError:
        return None
    # After the command name, which may hold spaces and parentheses: state, ppid, pgrp, session, tty_nr, tpgid.
    fields = text[text.rindex(b")") + 2:].split()
    foreground = int(fields[5])
    if fields[0] in (b"Z", b"X") or foreground < 0:
        return None
    return int(fields[2]), foreground, fields[0]


def _at_rest(pid: int, state: bytes) -> bool:
    """Whether the shell waits with no child left. Between two commands of one line (`a; b`) it has
    the terminal back for a moment too, but runs then, forking the next one."""
    if state != b"S":
        return False
    try:
        with open(f"/proc/{pid}/task/{pid}/children", "rb") as children:
            return not children.read().strip()
    except OSError:
        return True


async def wait_for_shell_command_end(pid: int) -> None:
    """Returns once the command just typed into the shell `pid` has ended, or the shell has."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + _START_WINDOW_SECONDS
    seen_running = False
    while (front := _terminal_front(pid)) is not None:
        shell_group, foreground, state = front
        if foreground != shell_group:
            seen_running = True
        elif (seen_running and _at_rest(pid, state)) or loop.time() >= deadline:
            return
        await asyncio.sleep(_RUN_POLL_SECONDS if seen_running else _START_POLL_SECONDS)


async def wait_for_terminal_command_end(shell_id: str) -> None:
    """The same for the terminal `shell_id`; returns at once when it has no live process."""
    record = await (await _get_terminal_manager()).get_shell(shell_id)
    if record is not None and record.pid:
        await wait_for_shell_command_end(record.pid)
