"""App intents through zov-server: a test app installed as "file_editor" sends "document.open",
"sidebar.openApp" and "terminal.createSession" over its worker pipe; the server hands them to the code
app's real worker, which routes each to the sidebar client whose presentation shows the requester's
window (a terminal: to its page, which picks where, and a real shell starts in the asked directory; in
Chromium the page asks the person where it opens)."""

import json
import os

import pytest
import requests
from apps_support import Api, kill_pid, pid_alive, read_json, start_apps_server, velmor_records, wait_for, worker_entry, write_app
from code_app_support import WORKER_DIR, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import make_active_project
from ide_page_support import drive
from ui_ipc_support import SidebarClient, UiClient, close_all

pytestmark = requires_worker

NOT_PRESENTED = "Sidebar target window is not presented by the requesting app"
NOT_CONNECTED = "Sidebar target client is not connected"
ONE, TWO = "client_intentsone001", "client_intentstwo002"


class IntentApp:
    """The server with the code app and a "file_editor" whose worker relays pipe requests."""

    def __init__(self, server, project, env_file):
        self.server = server
        self.project = project
        self.api = Api(server)
        self.clients = []
        start_code_app(self.api)
        self.api.data(self.api.post("/api/apps/file_editor/start", json={}))
        wait_for(lambda: self.api.readiness("file_editor")["status"] == "ready")
        port = wait_for(lambda: os.path.exists(env_file) and read_json(env_file)["env"]["ZV_APP_WORKER_PORT"])
        self.worker_url = f"http://127.0.0.1:{port}"

    def sidebar(self, client_id):
        client = SidebarClient(self.server.url)
        self.clients.append(client)
        assert client.request("sidebar.register", {"client_id": client_id}).get("result") == {"ok": True}
        return client

    def page(self, client_id):
        client = UiClient(self.server.url, f"client_instance_id={client_id}")
        self.clients.append(client)
        return client

    def intent(self, intent, context, payload, op_id="op-1"):
        """The reply envelope the file_editor worker got for its "app.intent.dispatch"."""
        params = {"targetApp": "code_zov", "intent": intent, "context": context, "payload": payload}
        reply = requests.post(self.worker_url, timeout=90,
                              json={"method": "app.intent.dispatch", "params": params, "opId": op_id})
        assert reply.status_code == 200, reply.text
        return reply.json()

    def close(self):
        close_all(self.clients)


@pytest.fixture
def intent_app(server_env, workdir):
    apps = workdir / "apps"
    env_file = str(workdir / "file_editor.env.json")
    write_app(apps, "file_editor", {"id": "file_editor", "name": "Files", "readiness_support": "pipe"},
              worker=worker_entry("pipe", {"TEST_READINESS": "pipe", "TEST_ENV_FILE": env_file}))
    write_app(apps, "notes", {"id": "notes", "name": "Notes"})
    project = workdir / "proj"
    project.mkdir()
    (project / "a.txt").write_text("alpha\n", encoding="utf-8")
    make_active_project(server_env, project)
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}")
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps", apps])
    made = None
    try:
        made = IntentApp(server, project, env_file)
        yield made
    finally:
        if made is not None:
            made.close()
        if server.proc.poll() is None:
            server.stop()
        for record in velmor_records(server_env["HOME"]):
            if isinstance(record.get("pid"), int) and record.get("status") == "running" and pid_alive(record["pid"]):
                kill_pid(record["pid"])


def result_of(reply):
    assert reply.get("kind") == "response" and "error" not in reply, reply
    return reply["result"]


def refusal_of(reply):
    assert reply.get("kind") == "error", reply
    return reply["error"]["message"]


def settled(client, request):
    """Everything sent to `client` before now has arrived: one round trip on its own connection."""
    assert "result" in client.request(request), client.messages


def new_methods(client, mark):
    return [message.get("method") for message in client.messages[mark:]]


def presented_editor(app, client, client_id, presentation_id):
    """A "file_editor" window the client creates and presents; its intent context."""
    created = client.request("sidebar.window.create", {"app_id": "file_editor", "activate": True})
    host_id = created["result"]["window"]["host_id"]
    shown = client.request("sidebar.window.presentation.update", {"host_id": host_id, "presentation_id": presentation_id})
    assert shown["result"]["registered"] is True, shown
    return {"clientId": client_id, "hostId": host_id, "presentationId": presentation_id}


def test_document_open_reaches_only_the_presenting_client(intent_app):
    app = intent_app
    first = app.sidebar(ONE)
    second = app.sidebar(TWO)
    page_one, page_two = app.page(ONE), app.page(TWO)
    context = presented_editor(app, first, ONE, "p1")
    mark = len(page_two.messages)

    answer = result_of(app.intent("document.open", context, {"path": "a.txt"}))
    assert answer.get("ok") is True, answer
    # the presenting client's page shows the document; the other page's foreground stays
    shown = page_one.wait("ui.host.activeFile.changed")[-1]
    assert "a.txt" in json.dumps(shown), shown
    settled(page_two, "ui.host.themes.list")
    assert "ui.host.activeFile.changed" not in new_methods(page_two, mark)

    # (context changed, refusal): a window the app does not present, another client, a stale
    # presentation, a client that is not connected
    other = second.request("sidebar.window.create", {"kind": "url", "url": "http://127.0.0.1:5173", "host_id": "url:o"})
    assert "result" in other, other
    second.request("sidebar.window.presentation.update", {"host_id": "url:o", "presentation_id": "p2"})
    table = [
        ({"clientId": TWO, "hostId": "url:o", "presentationId": "p2"}, NOT_PRESENTED),
        ({**context, "clientId": TWO}, NOT_PRESENTED),
        ({**context, "presentationId": "old"}, NOT_PRESENTED),
        ({**context, "clientId": "gone"}, NOT_CONNECTED),
    ]
    for index, (changed, text) in enumerate(table):
        assert text in refusal_of(app.intent("document.open", changed, {"path": "a.txt"}, op_id=f"op-r{index}")), changed

    # a target outside the context is refused before any routing
    assert "document target belongs in context" in refusal_of(
        app.intent("document.open", context, {"path": "a.txt", "target": {"clientId": TWO}}, op_id="op-t"))


def test_open_app_creates_a_window_for_the_presenting_client(intent_app):
    app = intent_app
    first = app.sidebar(ONE)
    second = app.sidebar(TWO)
    context = presented_editor(app, first, ONE, "p1")

    mark, before = len(second.messages), len(first.of("sidebar.window.activated"))
    answer = result_of(app.intent("sidebar.openApp", context, {"appId": "notes", "params": {"file": "a.txt"}}))
    window = answer["window"]
    assert window["app_id"] == "notes", answer
    # activated for the presenting client only
    activated = first.wait("sidebar.window.activated", before + 1)[-1]
    assert (activated["clientId"], activated["hostId"]) == (ONE, window["host_id"]), activated
    settled(second, "sidebar.cwd.get")
    assert "sidebar.window.activated" not in new_methods(second, mark)
    listed = second.request("sidebar.windows.list", {})["result"]
    assert window["host_id"] in json.dumps(listed), listed

    refused = refusal_of(app.intent("sidebar.openApp", {**context, "clientId": TWO},
                                    {"appId": "notes", "params": {}}, op_id="op-2"))
    assert NOT_PRESENTED in refused
    # the server refuses a target other than the code app before any worker sees it
    params = {"targetApp": "notes", "intent": "sidebar.openApp", "context": context,
              "payload": {"appId": "notes", "params": {}}}
    reply = requests.post(app.worker_url, timeout=90,
                          json={"method": "app.intent.dispatch", "params": params, "opId": "op-3"}).json()
    assert "appIntent.notAllowed" in refusal_of(reply)


def test_a_terminal_asked_for_by_an_app_starts_a_shell_where_the_page_chose(intent_app, workdir):
    app = intent_app
    sidebar, page = app.sidebar(ONE), app.page(ONE)
    context = presented_editor(app, sidebar, ONE, "p1")
    directory = workdir / "asked dir"
    directory.mkdir()
    pending = result_of(app.intent("terminal.createSession", context, {"directory": str(directory)}))
    assert pending["pending"] is True and pending["directory"] == str(directory)
    [asked] = page.wait("ui.terminal.destination.request")
    assert (asked["ticket"], asked["requesterAppId"], asked["operationId"]) == (pending["ticket"], "file_editor", "op-1")
    opened = page.request("ui.host.terminal.destination", {"ticket": asked["ticket"], "destination": "panel"})["result"]
    assert opened["ok"] is True and opened["directory"] == str(directory)
    assert page.wait("ui.terminal.open")[0]["shell_id"] == opened["shell_id"]
    shell = requests.get(app.server.url + f"/api/framework_shells/{opened['shell_id']}", timeout=10).json()["data"]
    assert shell["status"] == "running" and shell["cwd"] == str(directory)
    wait_for(lambda: os.readlink(f"/proc/{shell['pid']}/cwd") == str(directory))

    # Told where, the terminal opens at once; a payload with more than its fields is refused.
    direct = result_of(app.intent("terminal.createSession", context, {"directory": str(directory),
                                                                     "destination": "panel"}, op_id="op-2"))
    assert direct["ok"] is True and direct["shell_id"] != opened["shell_id"]
    assert "invalid terminal intent payload" in refusal_of(
        app.intent("terminal.createSession", context, {"directory": str(directory), "cwd": "/"}, op_id="op-3"))


def test_the_page_asks_where_an_apps_terminal_opens_and_opens_it_there(intent_app, workdir):
    app = intent_app
    client_id = "client_" + "destination" * 2 + "ab"
    directory = workdir / "asked dir"
    directory.mkdir()
    sidebar = app.sidebar(client_id)
    context = presented_editor(app, sidebar, client_id, "p1")
    tickets = []

    def intent():
        pending = result_of(app.intent("terminal.createSession", context, {"directory": str(directory)},
                                       op_id=f"op-{len(tickets)}"))
        tickets.append(pending["ticket"])

    def shells():
        listed = requests.get(app.server.url + "/api/framework_shells", timeout=10).json()["data"]
        return str(sum(1 for shell in listed if shell.get("cwd") == str(directory) and shell.get("status") == "running"))

    seen = drive("terminal_page", app.server, app.project, "asked_destination", asks={"intent": intent, "shells": shells},
                 clientId=client_id, directory=str(directory))
    assert seen["question"] == f"file_editor asks for a terminal in {directory}."
    assert seen["pwd"] is True
    # the cancelled ticket is spent and opened nothing
    assert seen["afterCancel"] == "1"
    page = app.page(client_id)
    refused = page.request("ui.host.terminal.destination", {"ticket": tickets[1], "destination": "panel"})
    assert refused["error"]["message"] == "Terminal request expired or belongs to another window", refused
