"""Edits made in a terminal followed by the edit tracker, in the real worker under zov-server: a running
browser terminal makes tracking active for the UI clients, a file the terminal changes reaches them
through the project's watchexec watcher as an edit (line and counts as the git CLI gives them), the
status request answers the same, and a destroyed terminal ends the tracking."""

import pytest

from apps_support import Api, wait_for
# The fixtures are used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from editor_channel_support import UiClient
from terminal_client import TerminalClient
from terminal_worker import PRELUDE
from test_git_client import GitCli

pytestmark = requires_worker

WINDOW = "client_edittracking01"
CHANGED = "ui.editTracking.changed"
OPEN = """
from app.apps.code_zov.host import project_backend
from app.apps.code_zov import watchexec_shell_manager
await project_backend.handle_host_project_open_request({"path": p}, source_name="e2e")
result = (await watchexec_shell_manager.ensure_watchexec_shell(p, 200)) is not None
"""


def git_first_hunk_and_numstat(cli, root, rel):
    start = next(int(line.split(" ")[2][1:].split(",")[0])
                 for line in cli(root, "diff", "HEAD", "--", rel).splitlines() if line.startswith("@@"))
    added, deleted, _ = cli(root, "diff", "--numstat", "HEAD", "--", rel).split("\t", 2)
    return start, int(added), int(deleted)


@pytest.fixture
def session(debug_code_server, workdir):
    start_code_app(Api(debug_code_server))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    wait_for(lambda: debug.eval_bound(PRELUDE, "result = bridge._client is not None and bridge._client.connected"))
    cli = GitCli(workdir / "githome")
    root = cli.repo(workdir / "tracked", {"a.txt": "".join(f"line {n}\n" for n in range(1, 30))})
    ui = UiClient(debug_code_server.url, WINDOW)
    terminal = TerminalClient(debug_code_server.url)
    if not debug.eval_bound(PRELUDE, OPEN, p=str(root)):
        pytest.skip("the worker finds no watchexec")
    yield debug, cli, root, ui, terminal
    for client in (ui, terminal):
        client.close()


def status(ui):
    answer = ui.request("ui.host.editTracking.status.get")
    assert answer["result"]["ok"] is True, answer
    return answer["result"]["data"]


def test_a_terminals_edit_reaches_the_ui_clients(session):
    debug, cli, root, ui, terminal = session
    assert status(ui) == {"active": False, "shells": [], "last_edit": None}
    shell_id, _ = terminal.registered()
    watched = {"event": "tracking_status", "active": True, "shells": [{"id": shell_id, "type": "terminal"}],
               "last_edit": None}
    wait_for(lambda: watched in ui.of(CHANGED), timeout=30)

    terminal.type("sed -i 's/^line 12$/twelve/; /^line 20$/d' a.txt && echo edited-$((1+1))\r")
    terminal.wait_output(shell_id, b"edited-2")
    edit = wait_for(lambda: next((p for p in ui.of(CHANGED) if p["event"] == "edit_tracked"), None), timeout=30)
    start, added, deleted = git_first_hunk_and_numstat(cli, root, "a.txt")
    assert (edit["rel_path"], edit["path"]) == ("a.txt", str(root / "a.txt"))
    assert (edit["line"], edit["hunks_count"], edit["added"], edit["deleted"]) == (start, 2, added, deleted)
    last = status(ui)["last_edit"]
    assert last == {key: value for key, value in edit.items() if key != "event"}

    mark = len(ui.of(CHANGED))
    terminal.emit("terminal:action", {"action": "Destroy"})
    ended = {"event": "tracking_status", "active": False, "shells": [], "last_edit": None}
    wait_for(lambda: ended in ui.of(CHANGED)[mark:], timeout=30)
    assert status(ui) == {"active": False, "shells": [], "last_edit": None}
