"""The end of a command typed into a real interactive bash on a pseudo-terminal of its own: the wait
returns once the command is over (its last step done), for a command that runs a while, one quicker
than a poll, a pipeline, and a shell that exits."""

import asyncio
import os
import pty
import select
import shutil
import signal
import time

import pytest

from app.apps.code_zov.terminal_backend.command_end import wait_for_shell_command_end

pytestmark = pytest.mark.skipif(shutil.which("bash") is None, reason="bash is not installed")


def wait_for_prompt(master):
    """Until bash has printed its prompt: before that, the forked child may not have its terminal yet,
    and a process without one reads as a shell that has ended."""
    seen = b""
    deadline = time.monotonic() + 30
    while not seen.rstrip().endswith((b"$", b"#")):
        left = deadline - time.monotonic()
        assert left > 0, seen
        if select.select([master], [], [], left)[0]:
            seen += os.read(master, 4096)


@pytest.fixture
def shell():
    pid, master = pty.fork()
    if pid == 0:
        os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
    wait_for_prompt(master)
    yield pid, master
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    os.close(master)


# The last: the shell has the terminal back while it runs a loop of its own between two commands.
@pytest.mark.parametrize("command", ["sleep 1; touch {marker}", "true; touch {marker}",
                                     "sleep 0.5 | cat; touch {marker}",
                                     "sleep 0.3; i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done; touch {marker}"])
def test_the_wait_ends_after_the_command(shell, tmp_path, command):
    pid, master = shell
    marker = tmp_path / "done"

    async def scenario():
        os.write(master, (command.format(marker=marker) + "\n").encode())
        await wait_for_shell_command_end(pid)
        return marker.exists()
    assert asyncio.run(scenario())


def test_the_wait_ends_with_the_shell(shell):
    pid, master = shell

    async def scenario():
        os.write(master, b"sleep 0.3; exit\n")
        await wait_for_shell_command_end(pid)
    asyncio.run(scenario())
