"""A terminal whose shell writes far past velmor's bound of a log, on the real worker through the
server: the log on disk keeps its last bytes at their offsets, the stream a browser terminal reads
goes on without a gap, and a terminal that registers afterwards is shown the screen the shell left,
rebuilt from what the log kept."""

import pytest

from apps_support import Api, log_held, wait_for
from code_app_support import RuntimeDebug, requires_worker, start_code_app, start_debug_code_server
from terminal_client import TerminalClient
from terminal_worker import PRELUDE

pytestmark = requires_worker

KEEP = 65536  # FRAMEWORK_SHELLS_KEEP_LOG_BYTES of the server, and so of its worker's shells
LINES = 60000  # about 350 KB through the PTY: five times the bound


@pytest.fixture
def app(server_env, workdir):
    server = start_debug_code_server(dict(server_env, FRAMEWORK_SHELLS_KEEP_LOG_BYTES=str(KEEP)), workdir)
    start_code_app(Api(server))
    debug = RuntimeDebug(server, server.runtime_dir)
    root = workdir / "proj"
    root.mkdir()
    debug.eval_bound(PRELUDE, "h.set_active_project(p)", p=str(root))
    clients = []

    def client():
        made = TerminalClient(server.url)
        clients.append(made)
        return made
    server.client, server.debug = client, debug
    yield server
    for made in clients:
        made.close()
    server.stop()


def stdout_log(app, shell_id):
    return app.debug.eval_bound(PRELUDE, "r = await m.get_shell(i)\nresult = str(r.stdout_log)", i=shell_id)


def test_a_terminal_streams_on_while_its_log_is_cut(app):
    reader = app.client()
    shell_id, history = reader.registered()
    # Paced, a thousand lines at a time: the stream under load is another test's.
    reader.type(f"PS1='$ '; for i in $(seq 0 {LINES // 1000 - 1}); do seq $((i*1000+1)) $((i*1000+1000)); "
                "sleep 0.05; done; echo done-$((6*7))\r")
    reader.wait_output(shell_id, b"done-42", timeout=120)

    # Every line, in order, each delta starting where the one before it ended.
    deltas = reader.deltas(shell_id)
    assert deltas[0]["start_offset"] == history["output_offset"]
    for before, after in zip(deltas, deltas[1:]):
        assert after["start_offset"] == before["end_offset"]
    output = reader.output(shell_id)
    printed = output[output.index(b"\r1\r\n") + 1:output.index(b"done-42")]
    assert [int(line) for line in printed.split(b"\r\n") if line] == list(range(1, LINES + 1))

    # The log kept its last bytes where they were written; its head is a hole.
    log = stdout_log(app, shell_id)
    size, start, on_disk = wait_for(lambda: (held := log_held(log))[0] >= deltas[-1]["end_offset"] and held)
    assert start > 0 and size - start <= KEEP + KEEP // 4 + 4096, (size, start)
    assert on_disk <= KEEP + KEEP // 4 + 4 * 4096, on_disk

    # A terminal that comes now is shown the screen the shell left, from what the log kept.
    late = app.client()
    _, replay = late.registered(shellId=shell_id)
    assert replay["output_offset"] == size
    assert "done-42" in replay["checkpoint_ansi"] and str(LINES) in replay["checkpoint_ansi"]
    # Both read on.
    reader.type("echo after-$((1+1))\r")
    for terminal in (reader, late):
        terminal.wait_output(shell_id, b"after-2")
