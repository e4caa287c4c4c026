"""Screen projections inside the real code-zov-worker read a shell's log through the worker's native
reader and give the checkpoints and deltas that the reference reader gives on the same file."""

import asyncio
import hashlib
import subprocess
import sys

from apps_support import Api
# The fixtures are used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from conftest import ROOT

sys.path.insert(0, str(ROOT))

from app.apps.code_zov import terminal_log_io  # noqa: E402
from app.apps.code_zov.terminal_screen_projection import TerminalScreenProjectionRegistry  # noqa: E402

pytestmark = requires_worker

SHELL = ("ls --color=always -la /usr/lib | head -150; printf '\\033[1;32mdone\\033[0m 中文 \\033]0;title\\007\\n';"
         " seq 1 2000; printf '\\033[?1049h\\033[Halternate\\033[?1049l\\033[31mafter'")

CHECKPOINT = """
import hashlib, sys, types
from app.apps.code_zov import terminal_log_io
from app.apps.code_zov.terminal_screen_projection import TerminalScreenProjectionRegistry
holder = sys.modules.setdefault('zov_e2e_projection', types.ModuleType('zov_e2e_projection'))
holder.registry = TerminalScreenProjectionRegistry()
checkpoint = await holder.registry.checkpoint('e2e', %r, columns=100, lines=30)
result = {'native': terminal_log_io._native is not None,
          'checkpoint': [hashlib.sha256(checkpoint.ansi.encode()).hexdigest(), checkpoint.pending_bytes.hex(),
                         checkpoint.output_offset, checkpoint.columns, checkpoint.lines]}
"""
GROWTH = """
import hashlib, sys
registry = sys.modules['zov_e2e_projection'].registry
growth = await registry.consume_growth('e2e')
checkpoint = await registry.checkpoint('e2e', %r, columns=100, lines=30)
result = {'deltas': [[d.start_offset, d.end_offset, hashlib.sha256(d.data).hexdigest()] for d in growth.deltas],
          'reset': growth.reset,
          'checkpoint': [hashlib.sha256(checkpoint.ansi.encode()).hexdigest(), checkpoint.pending_bytes.hex(),
                         checkpoint.output_offset, checkpoint.columns, checkpoint.lines]}
"""


def _digest(checkpoint):
    return [hashlib.sha256(checkpoint.ansi.encode()).hexdigest(), checkpoint.pending_bytes.hex(),
            checkpoint.output_offset, checkpoint.columns, checkpoint.lines]


def _reference(log, head, rest):
    """The same steps in this process, where no native reader is installed."""
    assert terminal_log_io._native is None
    log.write_bytes(head)
    registry = TerminalScreenProjectionRegistry()

    async def run():
        first = await registry.checkpoint("e2e", str(log), columns=100, lines=30)
        with open(log, "ab") as f:
            f.write(rest)
        growth = await registry.consume_growth("e2e")
        second = await registry.checkpoint("e2e", str(log), columns=100, lines=30)
        return first, growth, second

    first, growth, second = asyncio.run(run())
    return ({"native": False, "checkpoint": _digest(first)},
            {"deltas": [[d.start_offset, d.end_offset, hashlib.sha256(d.data).hexdigest()] for d in growth.deltas],
             "reset": growth.reset, "checkpoint": _digest(second)})


def test_the_worker_reader_projects_a_pty_shell_log_as_the_reference_reader(debug_code_server, workdir):
    recorded = workdir / "recorded.log"
    # script(1) runs the shell on a pseudo-terminal and keeps what it writes there.
    subprocess.run(["script", "-q", "-f", "-e", "-c", f"bash --norc --noprofile -c \"{SHELL}\"", str(recorded)],
                   check=True, timeout=60, stdin=subprocess.DEVNULL, capture_output=True)
    data = recorded.read_bytes()
    assert b"\x1b[" in data and len(data) > 10000
    cut = data.index(b"\x1b]0;") + 3  # inside a control string
    head, rest = data[:cut], data[cut:]

    expected_first, expected_growth = _reference(workdir / "reference.log", head, rest)
    assert expected_first["checkpoint"][1] == "1b5d30"  # the unfinished string is pending

    start_code_app(Api(debug_code_server))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    log = workdir / "shell.log"
    log.write_bytes(head)
    first = debug.eval(CHECKPOINT % str(log))
    with open(log, "ab") as f:
        f.write(rest)
    growth = debug.eval(GROWTH % str(log))
    assert first == dict(expected_first, native=True)
    assert growth == expected_growth
