"""The 31 sidebar methods through zov-server and the code app's real worker, each answered and each
refused; sidebars killed with -9 while they register and while notifications fan out; mentions and
agent edits between real clients; a file outside the project opened from a sidebar, shown read-only
by its page."""

import functools
import http.server
import json
import os
import queue
import signal
import subprocess
import threading
import time

import pytest
from apps_support import Api, start_apps_server, write_app
from code_app_support import WORKER_DIR, RuntimeDebug, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import make_active_project
from ui_ipc_support import SIO_PATH, SidebarClient, UiClient, close_all

pytestmark = requires_worker

HERE = os.path.dirname(os.path.abspath(__file__))
INVALID = "Invalid params"

REGISTRY = """
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
result = {'hosts': len(registry._registered_hosts), 'iframes': len(registry._registered_iframes),
          'peers': sorted(registry._agent_edit_peer_sids), 'clients': dict(registry._client_ids_by_sid),
          'in_flight': len(registry._registrations_in_flight)}
"""

FORWARD = """
from app.apps.code_zov.ui_ipc import sidebar_ws
result = await sidebar_ws.forward_agent_edit_decision_to_peers({'path': 'a.txt', 'decision': 'accepted'})
"""


class SidebarApp:
    def __init__(self, server, project):
        self.server = server
        self.url = server.url
        self.project = project
        self.debug = RuntimeDebug(server, server.runtime_dir)
        self.clients = []

    def sidebar(self, **register):
        client = SidebarClient(self.url)
        self.clients.append(client)
        if register is not None:
            reply = client.request("sidebar.register", register)
            assert reply.get("result") == {"ok": True}, reply
        return client

    def ui(self, client_instance_id):
        client = UiClient(self.url, f"client_instance_id={client_instance_id}")
        self.clients.append(client)
        return client

    def registry(self):
        return self.debug.eval(REGISTRY)

    def close(self):
        close_all(self.clients)


@pytest.fixture
def sidebar_app(server_env, workdir):
    apps = workdir / "apps"
    write_app(apps, "notes", {"id": "notes", "name": "Notes", "sidebar_state": {"token_id": "n"}})
    write_app(apps, "plain", {"id": "plain", "name": "Plain"})
    project = workdir / "proj"
    project.mkdir()
    (project / "a.txt").write_text("alpha\n", encoding="utf-8")
    make_active_project(server_env, project)
    runtime = workdir / "runtime"
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_RUNTIME_DEBUG="1",
               ZOV_RUNTIME_HOME=str(runtime))
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps", apps])
    server.runtime_dir = runtime
    start_code_app(Api(server))
    made = SidebarApp(server, project)
    yield made
    made.close()
    if server.proc.poll() is None:
        server.stop()


def answered(reply):
    assert "result" in reply, reply
    return reply["result"]


def refused(reply):
    assert "error" in reply and "result" not in reply, reply
    return reply["error"]["message"]


def test_every_method_answers_and_refuses(sidebar_app, workdir):
    app = sidebar_app
    project = str(app.project)
    host = app.sidebar(client_id="main_page")
    frame = app.sidebar(role="iframe", app="notes")
    outside = str(workdir / "elsewhere.txt")
    # (method, params answered, check of the answer, params refused, refusal text); run in this order
    table = [
        ("sidebar.register", {"client_id": "main_page"}, lambda r: r == {"ok": True}, [1], INVALID),
        ("sidebar.cwd.get", {}, lambda r: r["cwd"] == project and r["reason"] == "request", [1], INVALID),
        ("sidebar.cwd.sync", {"reason": "e2e"}, lambda r: r == {"ok": True}, [1], INVALID),
        ("sidebar.file.open", {"path": "a.txt"}, lambda r: r == {"ok": True}, {"path": "missing.txt"},
         "target does not exist"),
        ("sidebar.file.edit", {"path": "a.txt"}, lambda r: r["navigation"] == "skipped", {"path": outside},
         "path is outside active project root"),
        ("sidebar.mention", {"path": "a.txt", "target": {"appId": "notes"}}, lambda r: r["app_id"] == "notes",
         {"path": "a.txt", "target": {"appId": "nobody"}}, "Mention target app is not connected"),
        ("sidebar.project.lookup", {"path": project}, lambda r: isinstance(r, dict), {}, "path is required"),
        ("sidebar.project.open", {"path": project}, lambda r: r["ok"] is True, {"path": " "}, "path is required"),
        ("sidebar.project.create", {"path": project, "adoptExisting": True}, lambda r: r["ok"] is True, {},
         "path is required"),
        ("sidebar.launcher.catalog.get", {}, lambda r: "notes" in [a["id"] for a in r["apps"]], [1], INVALID),
        ("sidebar.windows.list", {}, lambda r: r["version"] == 2, [1], INVALID),
        ("sidebar.window.create", {"kind": "url", "url": "http://127.0.0.1:5173", "host_id": "url:t"},
         lambda r: r["window"]["host_id"] == "url:t", {"kind": "url"}, "url is required"),
        ("sidebar.window.openUrl", {"app_id": "notes"}, lambda r: r["window"]["app_id"] == "notes",
         {"app_id": "plain"}, "app does not declare sidebar_state: plain"),
        ("sidebar.window.state.update", {"app_id": "notes", "activate": True},
         lambda r: r["window"]["app_id"] == "notes", {}, "app does not declare sidebar_state: (missing)"),
        ("sidebar.window.activate", {"host_id": "url:t"}, lambda r: r["host_id"] == "url:t", {"host_id": "nope"},
         "unknown sidebar window: nope"),
        ("sidebar.window.presentation.update", {"host_id": "url:t", "presentation_id": "p1"},
         lambda r: r["registered"] is True, {"host_id": "url:t"}, None),
        ("sidebar.window.readiness.update", {"host_id": "url:t", "readiness": {"status": "up"}},
         lambda r: r["ok"] is True and r["window"]["host_id"] == "url:t", {"host_id": "nope"},
         "unknown sidebar window: nope"),
        ("sidebar.window.close", {"host_id": "url:t"}, lambda r: r["closed"] == "url:t", {}, "host_id is required"),
        ("sidebar.drafts.list", {}, lambda r: r["drafts"] == [], [1], INVALID),
        ("sidebar.draftState.get", {"path": "a.txt"}, lambda r: r["has_draft"] is False, {"path": outside},
         "path is outside active project root"),
        ("sidebar.draft.clear", {"path": "a.txt"}, lambda r: r["data"]["cleared"] is False, {}, "path is required"),
        ("sidebar.agentEdits.publish", {"path": "a.txt", "edit": {"id": "e1"}}, lambda r: r["published"] == ["e1"],
         {"path": outside}, "path is outside active project root"),
        ("sidebar.agentEdits.documentState.get", {"path": "a.txt"}, lambda r: r["pending"][0]["id"] == "e1",
         {"path": outside}, "path is outside active project root"),
        ("sidebar.agentEdits.list", {}, lambda r: [d["rel"] for d in r["documents"]] == ["a.txt"], [1], INVALID),
        ("sidebar.agentEdits.decide", {"path": "a.txt", "decision": "accept", "id": "e1"},
         lambda r: r["recorded"] == ["e1"], {"path": "a.txt", "decision": "maybe", "id": "e1"},
         "decision must be accept or reject"),
        ("sidebar.agentEdits.clear", {"path": "a.txt"}, lambda r: r["cleared"] == 1, {"path": outside},
         "path is outside active project root"),
        ("sidebar.activeShortcut.set", {"shortcutId": "sc"}, lambda r: r["activeShortcutId"] == "sc", [1], INVALID),
        ("sidebar.activeShortcut.refresh", {}, lambda r: r == {"ok": True}, [1], INVALID),
        ("sidebar.drawer.open", {"a": 1}, lambda r: r == {"ok": True}, [1], INVALID),
        ("sidebar.drawer.close", {}, lambda r: r == {"ok": True}, [1], INVALID),
        ("sidebar.drawer.toggle", {}, lambda r: r == {"ok": True}, [1], INVALID),
    ]
    assert len({row[0] for row in table}) == 31
    for method, good, check, bad, message in table:
        result = answered(host.request(method, good))
        assert check(result), (method, result)
        if method == "sidebar.window.presentation.update":
            # Only a host records presentations; the iframe is refused.
            assert refused(frame.request(method, bad)) == "presentation update requires a registered host client"
            continue
        text = refused(host.request(method, bad))
        assert message in text, (method, text)
    assert frame.wait("sidebar.mention")[-1]["target"] == {"appId": "notes"}
    assert frame.wait("sidebar.drawer.open")[-1] == {"a": 1}
    assert refused(host.request("sidebar.nothing")) == "Unhandled sidebar IPC RPC method: sidebar.nothing"
    assert refused(host.request("sidebar." + "x" * (1 << 20))) == \
        "Unhandled sidebar IPC RPC method: sidebar." + "x" * 71 + "\u2026"


def _node(app, count, params):
    return _node_script(app, "sidebar_ipc_node.js", str(count), json.dumps(params))


def _node_script(app, script, *args):
    proc = subprocess.Popen(["node", os.path.join(HERE, script), app.url, SIO_PATH, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, NODE_PATH=str(ROOT / "node_modules")))
    return _reading(proc)


def _reading(proc):
    # A reader thread: lines already buffered on our side would not wake a select on the pipe.
    proc.lines = queue.Queue()
    proc.seen = []
    threading.Thread(target=lambda: [proc.lines.put(line) for line in proc.stdout], daemon=True).start()
    return proc


def _line(proc, key, match=lambda record: True):
    """The first line holding `key` that `match` accepts, among those already read or still to come."""
    for record in proc.seen:
        if key in record and match(record):
            return record
    deadline = time.monotonic() + 120
    while True:
        try:
            record = json.loads(proc.lines.get(timeout=max(0.0, deadline - time.monotonic())))
        except queue.Empty:
            proc.kill()
            raise AssertionError(f"no {key!r} line from the node clients: {proc.stderr.read()[-2000:]}") from None
        proc.seen.append(record)
        if key in record and match(record):
            return record


def _settled(app, predicate):
    deadline = time.monotonic() + 30
    while True:
        registry = app.registry()
        if predicate(registry) or time.monotonic() > deadline:
            return registry
        time.sleep(0.2)


def test_sidebars_killed_mid_registration_leave_nothing(sidebar_app):
    app = sidebar_app
    proc = _node(app, 200, {"client_id": "gone#", "agentEdits": True})
    try:
        _line(proc, "sent")
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    registry = _settled(app, lambda r: not r["clients"] and not r["in_flight"])
    assert registry == {"hosts": 0, "iframes": 0, "peers": [], "clients": {}, "in_flight": 0}
    assert app.debug.eval(FORWARD) == {"ok": False, "available": False, "error": "no agent edit peer available"}
    fresh = app.sidebar(client_id="fresh")
    assert fresh.of("sidebar.presence")[-1] == {"hosts": 1, "iframes": 0}
    decided = answered(fresh.request("sidebar.agentEdits.decide", {"path": "a.txt", "decision": "reject", "id": "x"}))
    assert (decided["ok"], decided["error"]) == (False, "no agent edit peer available")


def test_fan_out_reaches_everyone_but_the_requester_and_outlives_a_killed_client(sidebar_app):
    app = sidebar_app
    a1, a2 = app.sidebar(client_id="A"), app.sidebar(client_id="A")
    b1, b2 = app.sidebar(client_id="B"), app.sidebar(client_id="B")
    u1, u2 = app.ui("client_fanout000001"), app.ui("client_fanout000002")
    proc = _node(app, 20, {"client_id": "B"})
    try:
        _line(proc, "registered")
        marks = {client: len(client.messages) for client in (a1, a2, b1, b2, u1, u2)}
        answered(a1.request("sidebar.activeShortcut.set", {"shortcutId": "s1"}))
        states = a2.wait("sidebar.clientState", marks_count(a2, marks, "sidebar.clientState") + 1)
        assert states[-1]["activeShortcutId"] == "s1"
        answered(a1.request("sidebar.drawer.toggle", {"n": 1}))
        for client in (a2, b1, b2):
            assert client.wait("sidebar.drawer.toggle")[-1] == {"n": 1}
        # Creations are of client B's scope and leave their requester out; the node sidebars of
        # client B die in the middle of them.
        for index in range(30):
            answered(b1.request("sidebar.window.create", {"kind": "url", "url": f"http://127.0.0.1:{6000 + index}",
                                                           "host_id": f"url:f{index}", "activate": False}))
            if index == 5:
                proc.send_signal(signal.SIGKILL)
        # Readiness reaches every sidebar but its requester.
        answered(b1.request("sidebar.window.readiness.update",
                            {"host_id": "url:f29", "readiness": {"status": "ready"}}))
        assert "url:f29" in b2.wait("sidebar.windows.changed", marks_count(b2, marks) + 31)[-1]["slots"]
        for client in (a1, a2, b2):
            assert client.wait("sidebar.window.readiness.changed")[-1]["window"]["host_id"] == "url:f29"
        # the readiness's own snapshot, which every sidebar gets after the readiness
        a2.wait("sidebar.windows.changed", marks_count(a2, marks) + 1)
        for client in (u1, u2):
            assert "url:f29" in client.wait("ui.sidebar.windows.changed",
                                            marks_count(client, marks, "ui.sidebar.windows.changed") + 31)[-1]["slots"]
        new = {client: [m["method"] for m in client.messages[marks[client]:]] for client in (a1, a2, b1)}
        assert "sidebar.clientState" not in new[a1] and "sidebar.drawer.toggle" not in new[a1], "requester skipped"
        assert new[a2].count("sidebar.windows.changed") == 1, "client B's creations are not client A's"
        assert "sidebar.windows.changed" not in new[b1] and "sidebar.window.readiness.changed" not in new[b1]
    finally:
        proc.kill()
        proc.wait()
    assert _settled(app, lambda r: r["hosts"] == 4)["hosts"] == 4


def test_a_node_page_on_ui_ipc_drives_the_sidebar_and_hears_it(sidebar_app):
    app = sidebar_app
    page = "client_nodepage00001"
    sidebar = app.sidebar(client_id=page)
    requests_sent = [
        {"method": "ui.sidebar.window.create",
         "params": {"kind": "url", "url": "http://127.0.0.1:5174", "host_id": "url:node", "client_id": page}},
        {"method": "ui.sidebar.window.create", "params": {"kind": "url", "client_id": page}},
    ]
    proc = _node_script(app, "ui_ipc_node.js", "websocket", f"client_instance_id={page}", json.dumps(requests_sent))
    try:
        made = _line(proc, "answer", lambda r: r["answer"]["id"] == 100)["answer"]
        assert made["result"]["window"]["host_id"] == "url:node", made
        # a failure's answer carries no id, as every "/ui_ipc" failure does
        refused_answer = _line(proc, "answer", lambda r: "error" in r["answer"])["answer"]
        assert refused_answer["error"]["message"] == "url is required", refused_answer
        # the page's creation reaches the sidebar of its client, activated there
        sidebar.wait("sidebar.windows.changed", where=lambda changed: "url:node" in changed["slots"])
        activated = sidebar.wait("sidebar.window.activated")[-1]
        assert (activated["clientId"], activated["hostId"]) == (page, "url:node"), activated

        # and the sidebar's creation reaches the page
        answered(sidebar.request("sidebar.window.create", {"kind": "url", "url": "http://127.0.0.1:5175",
                                                           "host_id": "url:py", "activate": True}))
        changed = _line(proc, "method", lambda r: r["method"] == "ui.sidebar.windows.changed"
                        and "url:py" in r["params"]["slots"])
        assert "url:node" in changed["params"]["slots"]
        shown = _line(proc, "method", lambda r: r["method"] == "ui.sidebar.window.activated"
                      and r["params"]["hostId"] == "url:py")
        assert shown["params"]["clientId"] == page
    finally:
        proc.kill()
        proc.wait()


def marks_count(client, marks, method="sidebar.windows.changed"):
    return len([m for m in client.messages[:marks[client]] if m.get("method") == method])


def test_mentions_and_agent_edit_peers(sidebar_app):
    app = sidebar_app
    editor_host = app.sidebar()
    agent = app.sidebar(role="iframe", app="yqh_rs")
    capable = app.sidebar(role="iframe", app="notes", capabilities=["agentEdits"])
    later = app.sidebar(role="iframe", app="plain")
    peers = app.registry()["peers"]
    assert sorted(peers) == sorted([agent.sid, capable.sid])
    answered(later.request("sidebar.agentEdits.publish", {"path": "a.txt", "edit": {"id": "e7"}}))
    assert later.sid in app.registry()["peers"]

    decided = answered(capable.request("sidebar.agentEdits.decide", {"path": "a.txt", "decision": "accept",
                                                                     "id": "e7"}))
    assert decided["forwarded"] == {"ok": True, "queued": True, "peers": 2}
    for client in (agent, later):
        assert client.wait("sidebar.agentEdits.decide")[-1]["ids"] == ["e7"]
    assert capable.of("sidebar.agentEdits.decide") == []

    # "yqh-rs" and "yqh" name one app: a mention reaches its alias room, never back to its sender.
    other_agent = app.sidebar(role="iframe", app="yqh")
    result = answered(agent.request("sidebar.mention", {"path": "a.txt", "target": {"appId": "yqh-rs"}}))
    assert result["app_id"] == "yqh-rs"
    assert other_agent.wait("sidebar.mention")[-1]["path"] == "a.txt"
    answered(capable.request("sidebar.mention", {"path": "b.txt", "target": {"appId": "yqh"}}))
    assert agent.wait("sidebar.mention")[-1]["path"] == "b.txt"
    assert [m["path"] for m in other_agent.wait("sidebar.mention", 2)] == ["a.txt", "b.txt"]
    assert [m["path"] for m in agent.of("sidebar.mention")] == ["b.txt"], "its own mention did not come back"
    assert capable.of("sidebar.mention") == []

    # A host registered without client id has its document opened, with no drawer to close.
    assert answered(editor_host.request("sidebar.file.open", {"path": "a.txt", "client_id": editor_host.sid})) == {
        "ok": True}
    assert app.debug.eval(
        "from app.apps.code_zov.open_state_backend import read_sidecar_open_state\n"
        f"result = [r['path'] for r in read_sidecar_open_state({str(app.project)!r}, reason='t')['recents']]"
    ) == [str(app.project / "a.txt")]


def test_a_file_outside_the_project_opened_from_the_sidebar_is_shown_read_only_and_keeps_the_drawer(sidebar_app,
                                                                                                 workdir):
    app = sidebar_app
    window = "client_sidebaropen01"
    host = app.sidebar(client_id=window)
    page = app.ui(window)
    outside = workdir / "elsewhere.txt"
    outside.write_text("from elsewhere\n", encoding="utf-8")
    assert answered(host.request("sidebar.file.open", {"path": str(outside)})) == {"ok": True}
    [shown] = page.wait("ui.externalDocument.opened")
    assert (shown["path"], shown["content"], shown["readOnly"]) == (str(outside), "from elsewhere\n", True)
    assert shown["project"] == str(app.project) and shown["requestId"].startswith("sidebar_rpc_")
    # A file of the project goes to the editor, and the page is asked to close its drawer: the first
    # open, whose notice came before, asked nothing.
    assert answered(host.request("sidebar.file.open", {"path": "a.txt"})) == {"ok": True}
    assert page.wait("ui.sidebar.drawer.close") == [{"mobileOnly": True, "message": "Opening in code editor"}]
    # The page's own open of the outside file says it went to the sidebar's view.
    opened = answered(page.request("ui.host.file.open", {"path": str(outside)}))
    assert opened["request_id"].startswith("ui_open_")
    assert {key: opened[key] for key in ("ok", "path", "rel", "surface")} == {
        "ok": True, "path": str(outside), "rel": "", "surface": "sidebar"}
    assert [m["content"] for m in page.wait("ui.externalDocument.opened", 2)] == ["from elsewhere\n"] * 2
    inside = answered(page.request("ui.host.file.open", {"path": "a.txt"}))
    assert inside["rel"] == "a.txt" and "surface" not in inside
    assert len(page.of("ui.sidebar.drawer.close")) == 1


def test_chromium_pages_of_another_origin_are_refused_and_own_pages_are_peers(sidebar_app, workdir):
    app = sidebar_app
    site = workdir / "site"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>elsewhere</title>", encoding="utf-8")
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(site))
    elsewhere = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=elsewhere.serve_forever, daemon=True).start()
    page = subprocess.Popen(["node", os.path.join(HERE, "browser", "sidebar_ipc_page.mjs"), app.url,
                             f"http://127.0.0.1:{elsewhere.server_address[1]}/index.html", SIO_PATH],
                            cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _reading(page)
    try:
        foreign = _line(page, "foreign")["foreign"]
        for transport in ("websocket", "polling"):
            assert "error" in foreign[transport] and "sid" not in foreign[transport], (transport, foreign)
        sid = _line(page, "registered")["registered"]
        assert sid in app.registry()["peers"]
        assert app.debug.eval(FORWARD) == {"ok": True, "queued": True, "peers": 1}
        done = _line(page, "decided")
        assert done["decided"] == {"path": "a.txt", "decision": "accepted"}
        assert done["foreignNotified"] == []
    finally:
        page.kill()
        page.wait()
        elsewhere.shutdown()
