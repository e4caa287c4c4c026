"""The UI host's terminal destination, comparison base and code inspector through the real server and
worker: a terminal another app asks for opens, after the asking window's page chose the panel, as a
real shell in the asked directory; the comparison base moves to an older commit and back, checked
against the repository the git CLI made; a code query asked for on "/ui_ipc" reaches the asking
window's editors on "/rpc/editor", and what an editor publishes back is the inspector's state."""

import os
import time

import pytest

from apps_support import Api
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from editor_channel_support import EditorClient, make_active_project
from ide_page_support import git, git_project
from ui_ipc_support import UiClient, close_all

pytestmark = requires_worker

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"

ASK = """
from app.apps.code_zov.host import terminal_intent_backend as intents
result = await intents.open_directory_terminal(directory=directory, destination="ask", client_id=client,
                                               operation_id="op-1", source_context=None, requester_app_id="terminal")
"""
SHELLS = """
from app.apps.code_zov.terminal_backend import _terminal_shell_list_data
result = await _terminal_shell_list_data()
"""


@pytest.fixture
def app(debug_code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"README.md": "# one\n"})
    (project / "README.md").write_text("# two\n")
    git(project, "commit", "-q", "-am", "second")
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    clients = []

    def ui(client_id):
        made = UiClient(debug_code_server.url, f"client_instance_id={client_id}")
        clients.append(made)
        return made

    def editor(client_id):
        made = EditorClient(debug_code_server.url, client_id)
        clients.append(made)
        return made
    made = type("App", (), {})()
    made.project, made.ui, made.editor = project, ui, editor
    made.debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    made.workdir = workdir
    yield made
    close_all(clients)


def test_a_terminal_asked_for_opens_where_the_page_chose(app):
    page, other = app.ui(A), app.ui(B)
    directory = app.workdir / "work dir"
    directory.mkdir()
    pending = app.debug.eval_bound("", ASK, directory=str(directory), client=A)
    assert pending["pending"] is True
    [asked] = page.wait("ui.terminal.destination.request")
    assert asked["ticket"] == pending["ticket"] and asked["directory"] == str(directory)
    assert other.of("ui.terminal.destination.request") == []
    refused = other.request("ui.host.terminal.destination", {"ticket": asked["ticket"], "destination": "panel"})
    assert refused["error"]["code"] == -32603 and "belongs to another window" in refused["error"]["message"]
    opened = page.request("ui.host.terminal.destination", {"ticket": asked["ticket"], "destination": "panel"})
    result = opened["result"]
    assert result["ok"] is True and result["directory"] == str(directory) and result["label"] == "Terminal 1"
    assert page.wait("ui.terminal.open")[0]["shell_id"] == result["shell_id"]
    shells = app.debug.eval(SHELLS)
    assert shells["active_shell_id"] == result["shell_id"]
    [shell] = [shell for shell in shells["shells"] if shell["id"] == result["shell_id"]]
    deadline = time.monotonic() + 30
    while os.readlink(f"/proc/{shell['pid']}/cwd") != str(directory):
        assert time.monotonic() < deadline
        time.sleep(0.1)
    again = page.request("ui.host.terminal.destination", {"ticket": asked["ticket"], "destination": "panel"})
    assert "error" in again


def test_the_comparison_base_moves_to_an_older_commit_and_back(app):
    page = app.ui(A)
    first = git(app.project, "rev-list", "--max-parents=0", "HEAD").strip()
    assert page.request("ui.host.comparison", {"action": "get"})["result"] == {"ok": True, "mode": "git", "ref": "HEAD"}
    moved = page.request("ui.host.comparison", {"action": "set", "ref": first})["result"]
    assert moved == {"ok": True, "mode": "git", "ref": first}
    changed = app.debug.eval(f"""
from app.apps.code_zov.explorer.services import git_comparison
result = git_comparison.cached_statuses({str(app.project)!r})
""")
    assert changed == {"README.md": "modified"}
    bad = page.request("ui.host.comparison", {"action": "set", "ref": "no-such-branch"})
    assert bad["error"] == {"code": -32603,
                            "message": "Comparison base no-such-branch is not a commit of this repository"}
    assert page.request("ui.host.comparison", {"action": "get"})["result"]["ref"] == first
    assert page.request("ui.host.comparison", {"action": "reset"})["result"]["ref"] == "HEAD"


def test_a_code_query_goes_to_the_asking_windows_editors_and_their_report_is_the_inspectors(app):
    page = app.ui(A)
    mine, theirs = app.editor(A), app.editor(B)

    def inspect(params):
        return page.request("ui.host.codeInspector.command", params)
    assert inspect({"command": "get"})["result"] == {"ok": True, "projection": None}
    target = {"path": str(app.project / "README.md"), "line": 1, "column": 3}
    asked = {"command": "run", "mode": "references", "target": target, "requestId": "q1"}
    assert inspect(asked)["result"] == {"ok": True, "sent": asked}
    assert mine.wait(lambda m: m.get("method") == "editor.codeInspector.command")["params"] == asked
    # the other window's editor answers a request of its own first: everything sent before it has arrived
    theirs.request("editor.open", {"path": target["path"]})
    assert theirs.notifications("editor.codeInspector.command") == []

    report = {"revision": 1, "requestId": "q1", "requestSequence": 1, "status": "ready", "mode": "references",
              "target": target, "summary": {"count": 1}, "tree": [{"path": target["path"], "line": 1}],
              "error": None}
    assert mine.request("editor.codeInspector.publish", report)["result"] == {"ok": True}
    assert inspect({"command": "get"})["result"] == {"ok": True, "projection": report}
    snapshot = page.request("ui.host.bootSnapshot.get", {})["result"]["snapshot"]
    assert snapshot["code_inspector"] == report
    assert inspect({"command": "clear"})["result"] == {"ok": True, "projection": None}
    assert inspect({"command": "get"})["result"] == {"ok": True, "projection": None}
    refused = inspect({"command": "run", "mode": "callers"})
    assert refused["error"]["message"] == "Unknown code inspector mode: callers"
    refused = inspect({"command": "run", "mode": "x" * (1 << 20)})
    assert refused["error"]["message"] == "Unknown code inspector mode: " + "x" * 79 + "\u2026"
