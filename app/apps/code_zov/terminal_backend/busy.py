"""What occupies a terminal: the programs its shell runs (its children), and a line typed at its
prompt and not yet entered, read from the end of the terminal's output. A command typed into such a
terminal would go to the program's input, or onto the end of the person's line. A terminal nothing
was typed into yet is free, whatever its shell's start-up files run: the shell reads what is typed
once it is ready."""

import asyncio
import os

from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_backend.command_end import _at_rest, _terminal_front
from app.apps.code_zov.terminal_backend.namespace import _get_terminal_manager
from app.apps.code_zov.terminal_log_io import open_log
from app.libs.terminal_runtime.screen_parser import create_screen

# The end of the output read for the prompt line, and the width it is laid out at: wide enough that
# a prompt line is one row.
_TAIL_BYTES = 16384
_LINE_COLUMNS = 4096
# How a prompt ends (bash's "$ " and "# ", zsh's "% ", fish's and others' "> " and "❯ "): a line
# ending so, with nothing after the cursor, has nothing typed on it.
_PROMPT_ENDS = ("$", "#", "%", ">", "❯")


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


def _runs_a_program(pid: int) -> bool:
    front = _terminal_front(pid)
    if front is None:
        return False
    shell_group, foreground, run_state = front
    return foreground != shell_group or not _at_rest(pid, run_state)


def _log_tail(path: str) -> bytes:
    with open_log(path) as reader:
        if reader is None:
            return b""
        start = max(reader.start, reader.size - _TAIL_BYTES)
        reader.seek(start)
        chunks = []
        while chunk := reader.read(min(_TAIL_BYTES, 65536)):
            chunks.append(chunk)
        return b"".join(chunks)


def prompt_line_typed(output: bytes) -> bool:
    """Whether the last line of `output`, as a terminal shows it, holds more than a prompt."""
    line = output[output.rfind(b"\n") + 1:]
    screen, stream = create_screen(_LINE_COLUMNS, 1, 0)
    stream.feed(line)
    cursor = screen.cursor
    text = "".join(cell.data for cell in screen.buffer[cursor.y].cells(_LINE_COLUMNS))
    before, after = text[:cursor.x].rstrip(), text[cursor.x:].strip()
    return bool(after) or bool(before) and not before.endswith(_PROMPT_ENDS)


async def terminal_is_busy(shell_id: str) -> bool:
    if shell_id not in state._typed_shells:
        return False
    record = await (await _get_terminal_manager()).get_shell(shell_id)
    if record is None or not record.pid:
        return False
    if _runs_a_program(record.pid):
        return True
    log = str(record.stdout_log or "")
    return bool(log) and prompt_line_typed(await asyncio.to_thread(_log_tail, log))


async def terminal_programs(shell_id: str) -> list[str]:
    """What the terminal `shell_id`'s shell runs: closing the terminal ends it."""
    record = await (await _get_terminal_manager()).get_shell(shell_id)
    if record is None or record.status != "running" or not record.pid:
        return []
    return shell_programs(record.pid)
