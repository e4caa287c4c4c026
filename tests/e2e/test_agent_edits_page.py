"""Edits that an agent in a sidebar app publishes for an open file, reviewed in the code app's page:
a real "/sidebar_ipc" client publishes them and hears the decisions, a Chromium scenario
(tests/e2e/browser/agent_edits_page.mjs) shows, accepts and rejects them in two windows and over a
reload, against the real server and worker. The scenario also fails on a console error, a page error
or a failed request, and on a blank screenshot."""

# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker
from editor_channel_support import EditorClient
from ide_page_support import drive, git_project
from test_follow_page import started
from ui_ipc_support import SidebarClient

pytestmark = requires_worker

APP = 'def greet(name):\n    return "Hello " + name\n\n\ndef add(a, b):\n    return a + b\n'
GREET = {"id": "e1", "oldText": 'return "Hello " + name', "newText": 'return f"Hello, {name}!"', "line": 2}
ADD = {"id": "e2", "oldText": "    return a + b\n", "newText": "    total = a + b\n    return total\n", "line": 6}
ACCEPTED = APP.replace('return "Hello " + name', 'return f"Hello, {name}!"')


def test_an_agents_edits_are_shown_accepted_and_rejected_in_every_window(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"src/app.py": APP})
    server = started(code_server, server_env, project)
    agent = SidebarClient(server.url)
    try:
        def publish():
            answer = agent.request("sidebar.agentEdits.publish", {"path": str(project / "src" / "app.py"),
                                                                  "edits": [ADD, GREET]})
            assert answer["result"]["published"] == ["e2", "e1"], answer
        seen = drive("agent_edits_page", server, project, "review_two_edits", asks={"publish": publish})
        decided = agent.of("sidebar.agentEdits.decide")
    finally:
        agent.close()

    # Both edits, in the order of the file, each with its lines as they would read.
    for shown in (seen["published"], seen["otherPublished"], seen["reloaded"]):
        assert shown["bar"] == "2 agent edits to review", shown
        assert [(zone["id"], zone["title"]) for zone in shown["zones"]] == [
            ("e1", "Agent edit 1 of 2"), ("e2", "Agent edit 2 of 2")], shown
        assert [zone["lines"] for zone in shown["zones"]] == ['    return f"Hello, {name}!"',
                                                             "    total = a + b\n    return total"]
        assert shown["text"] == APP and shown["marked"] == 2
    # Accepted: in the buffer as an edit not yet saved, the disk as it was; the other edit still pending.
    assert seen["accepted"]["text"] == ACCEPTED and seen["acceptedDirty"] == "true"
    assert seen["acceptedDisk"] == APP
    for shown in (seen["accepted"], seen["otherAccepted"], seen["reloadedAccepted"]):
        assert shown["bar"] == "1 agent edit to review"
        assert [(zone["id"], zone["title"]) for zone in shown["zones"]] == [("e2", "Agent edit 1 of 1")], shown
    assert seen["reloadedAccepted"]["text"] == ACCEPTED
    assert (seen["focused"], seen["tabbed"]) == ("Accept agent edit 1 of 1", "Reject agent edit 1 of 1")
    # Rejected: nothing pending anywhere, the text untouched; the save writes only what was accepted.
    for shown in (seen["rejected"], seen["otherRejected"]):
        assert shown["bar"] is None and shown["zones"] == [] and shown["marked"] == 0
    assert seen["rejected"]["text"] == ACCEPTED
    assert seen["savedDisk"] == ACCEPTED
    # The agent heard each decision.
    assert [(notice["decision"], notice["ids"], notice["rel"]) for notice in decided] == [
        ("accepted", ["e1"], "src/app.py"), ("rejected", ["e2"], "src/app.py")]


def test_an_edit_accepted_in_a_window_closed_before_the_answer_stays_in_the_draft(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"src/app.py": APP})
    server = started(code_server, server_env, project)
    path = str(project / "src" / "app.py")
    agent = SidebarClient(server.url)
    try:
        def publish():
            answer = agent.request("sidebar.agentEdits.publish", {"path": path, "edits": [GREET]})
            assert answer["result"]["published"] == ["e1"], answer
        seen = drive("agent_edits_page", server, project, "accept_then_close", asks={"publish": publish})
        decided = agent.of("sidebar.agentEdits.decide")
    finally:
        agent.close()
    # The agent was told of the accept, and the worker's draft holds the text it accepted.
    assert [(notice["decision"], notice["ids"]) for notice in decided] == [("accepted", ["e1"])]
    editor = EditorClient(server.url, "client_agentedits000000000001")
    try:
        opened = editor.request("editor.open", {"path": path})["result"]
    finally:
        editor.close()
    assert (opened["content"], opened["has_draft"]) == (ACCEPTED, True)
    assert seen["next"]["text"] == ACCEPTED and seen["nextDirty"] == "true"
    assert seen["next"]["zones"] == [] and seen["next"]["bar"] is None
    assert seen["disk"] == APP
