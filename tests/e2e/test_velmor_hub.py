"""The framework-shells hub that zov-server starts: its shell routes, token and origin checks, and /zez."""

import hashlib
import hmac
import http.client
import json
import os
import re
import subprocess
import time
from pathlib import Path

import pytest
import socketio
from sio_client import OrderedClient
import websocket

from conftest import ROOT, start_server

HUB_STARTED = re.compile(r"started Velmor native ZEZ bridge host .*upstream_base_url=\"?(http://[0-9.:]+)")
MISSING = "Missing auth token (X-Framework-Key or Authorization header)"
INVALID = "Invalid auth token"


def runtime_root(home, project):
    fingerprint = hashlib.sha256(str(project).encode()).hexdigest()[:16]
    return home / ".cache" / "framework_shells" / "runtimes" / fingerprint


def runtime_id_of(secret, port):
    """The runtime of the server on `port`: each port but the default one has its own."""
    scoped = secret if port == 8089 else f"{secret}\nport {port}"
    return hashlib.sha256(scoped.encode()).hexdigest()[:16]


class Hub:
    def __init__(self, server, workdir):
        self.server = server
        line = next(line for line in server.lines if HUB_STARTED.search(line))
        self.url = HUB_STARTED.search(line).group(1)
        base = runtime_root(workdir / "home", (workdir / "project").resolve())
        self.secret = (base / "secret").read_text()
        self.runtime_id = runtime_id_of(self.secret, server.port)
        self.meta_dir = base / self.runtime_id / "meta"
        self.token = hmac.new(self.secret.encode(), b"zez", hashlib.sha256).hexdigest()

    def request(self, method, path, headers=None, body=None):
        """One exchange with exactly the given headers (urllib would add a Content-Type); without
        any, with the hub's token, which every route but /health takes."""
        if headers is None:
            headers = {"x-framework-key": self.token}
        conn = http.client.HTTPConnection(self.url.removeprefix("http://"), timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read().decode()
        finally:
            conn.close()

    def json(self, method, path, headers=None):
        status, headers, body = self.request(method, path, headers)
        return status, json.loads(body) if body else None


@pytest.fixture
def hub(server, workdir):
    return Hub(server, workdir)


def write_record(meta_dir, shell_id, pid, **extra):
    record = {"id": shell_id, "spec_id": "spec-" + shell_id, "backend": "pipe", "command": ["sleep", "30"],
              "pid": pid, "status": "running", "label": "label-" + shell_id, "subgroups": ["g"],
              "created_at_ms": 1700000000123, "updated_at_ms": 1700000000456,
              "env_keys": ["A"], "env_overrides": {"A": "1"}}
    record.update(extra)
    folder = meta_dir / shell_id
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "meta.json").write_text(json.dumps(record))


def test_runtime_describes_the_hub(hub):
    status, headers, body = hub.request("GET", "/api/framework_shells/runtime")
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    assert ": " not in body and ", " not in body  # compact
    reply = json.loads(body)
    assert list(reply) == ["ok", "data"] and reply["ok"] is True
    data = reply["data"]
    assert list(data) == ["backend", "api_compat", "transport_owner", "python_runtime", "socketio",
                          "socketio_namespace", "socketio_path", "peer_count", "peer_notifications_received",
                          "url", "store"]
    assert data["backend"] == "velmor-framework"
    assert data["api_compat"] == "framework-shells-http-socketio-mvp"
    assert data["transport_owner"] == "tarnik-native"
    assert data["python_runtime"] is False and data["socketio"] is True
    assert (data["socketio_namespace"], data["socketio_path"]) == ("/zez", "/zez_ws/socket.io")
    assert data["peer_count"] == 0 and data["peer_notifications_received"] == 0
    assert data["url"] == hub.url
    assert list(data["store"]) == ["runtime_id", "repo_fingerprint", "root", "logs_dir", "metadata_dir",
                                   "sockets_dir"]
    assert data["store"]["runtime_id"] == hub.runtime_id
    assert hub.secret not in body


def test_list_and_get_show_recorded_shells(hub):
    assert hub.json("GET", "/api/framework_shells") == (200, {"ok": True, "data": []})
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        write_record(hub.meta_dir, "live1", sleeper.pid,
                     env_overrides={"A": "1", "FRAMEWORK_SHELLS_SECRET": hub.secret})
        status, reply = hub.json("GET", "/api/framework_shells")
        assert status == 200 and [s["id"] for s in reply["data"]] == ["live1"]
        status, headers, body = hub.request("GET", "/api/framework_shells/live1")
        assert status == 200
        shell = json.loads(body)["data"]
        assert len(shell) == 31
        assert shell["pid"] == sleeper.pid and shell["label"] == "label-live1"
        assert shell["created_at"] == 1700000000.123 and shell["created_at_ms"] == 1700000000123
        assert shell["cwd"] is None and shell["exit_code"] is None and shell["parent_shell_id"] is None
        assert shell["env_overrides"] == {"A": "1", "FRAMEWORK_SHELLS_SECRET": "***"}
        assert hub.secret not in body
    finally:
        sleeper.kill()
        sleeper.wait()


@pytest.mark.parametrize("method,path,status,error", [
    ("GET", "/api/framework_shells/nope", 404, "Shell not found"),
    ("POST", "/api/framework_shells/nope/terminate", 404, "Shell not found or not live"),
])
def test_unknown_shells(hub, method, path, status, error):
    assert hub.json(method, path, {"x-framework-key": hub.token}) == (status, {"ok": False, "error": error})


def test_terminate_stops_a_recorded_shell(hub):
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        write_record(hub.meta_dir, "recorded", sleeper.pid)
        reply = hub.json("POST", "/api/framework_shells/recorded/terminate", {"x-framework-key": hub.token})
        assert reply == (200, {"ok": True, "data": {"terminated": True}})
        assert hub.json("GET", "/api/framework_shells/recorded")[1]["data"]["status"] == "exited"
    finally:
        sleeper.kill()
        sleeper.wait()


def test_app_shutdown_returns_the_shutdown_result(hub):
    status, reply = hub.json("POST", "/api/framework_shells/app/demo/shutdown", {"x-framework-key": hub.token})
    assert status == 200 and reply["ok"] is True
    result = reply["data"]
    assert result["kind"] == "shutdown_group" and result["target"] == "demo"
    assert result["root_pids"] == [] and result["stats"]["total"] == 0


# Every route but /health, reads included; a foreign Origin is refused where a request changes something.
ROUTES = [("POST", "/api/framework_shells/x/terminate"), ("POST", "/api/framework_shells/app/demo/shutdown"),
          ("GET", "/api/framework_shells"), ("GET", "/api/framework_shells/logs/x/tail"), ("GET", "/zez/"),
          ("GET", "/zez/static/zez.js")]


@pytest.mark.parametrize("headers,error,methods", [
    ({}, MISSING, ("GET", "POST")),
    ({"Authorization": "bearer TOKEN"}, MISSING, ("GET", "POST")),
    ({"x-framework-key": "wrong"}, INVALID, ("GET", "POST")),
    ({"x-framework-key": "", "Authorization": "Bearer TOKEN"}, INVALID, ("GET", "POST")),
    ({"x-framework-key": "TOKEN", "Origin": "http://evil.example"}, "Origin not allowed", ("POST",)),
])
def test_routes_demand_the_token(hub, headers, error, methods):
    headers = {k: v.replace("TOKEN", hub.token) for k, v in headers.items()}
    for method, path in ROUTES:
        if method in methods:
            assert hub.json(method, path, headers) == (403, {"ok": False, "error": error}), path


@pytest.mark.parametrize("headers", [
    {"X-FRAMEWORK-KEY": "TOKEN"},
    {"Authorization": "Bearer TOKEN"},
    {"x-framework-key": "TOKEN", "Origin": "HUB"},
])
def test_the_token_admits(hub, headers):
    headers = {k: v.replace("TOKEN", hub.token).replace("HUB", hub.url) for k, v in headers.items()}
    status, reply = hub.json("POST", "/api/framework_shells/app/demo/shutdown", headers)
    assert status == 200 and reply["ok"] is True


def test_health(hub):
    status, headers, body = hub.request("GET", "/health")
    assert (status, headers["Content-Type"]) == (200, "application/json")
    assert body == '{"ok":true,"data":{"backend":"velmor-native","status":"ok"}}'
    assert hub.request("POST", "/health")[0] == 405


def test_routing_answers_404_and_405(hub):
    assert hub.request("GET", "/nothing/here")[0] == 404
    assert hub.request("DELETE", "/api/framework_shells/runtime")[0] == 405


def zez_client(hub, auth=None, headers=None, wait_timeout=5):
    """A /zez client; the transport carries the hub's token unless `headers` says otherwise."""
    client = OrderedClient(reconnection=False)
    client.connect(hub.url, namespaces=["/zez"], socketio_path="/zez_ws/socket.io", transports=["websocket"],
                   auth=auth, headers={"x-framework-key": hub.token} if headers is None else headers,
                   wait_timeout=wait_timeout)
    return client


def test_zez_demands_the_token_and_counts_peers(hub):
    for auth, headers in ((None, {}), ({"api_token": hub.token}, {}), ({"api_token": "wrong"}, None)):
        with pytest.raises(socketio.exceptions.ConnectionError):
            zez_client(hub, auth, headers, wait_timeout=1)
    dashboard = zez_client(hub, headers={"x-framework-key": hub.token})
    peer = zez_client(hub, {"role": "peer", "api_token": hub.token, "runtime_id": hub.runtime_id, "pid": 1})
    try:
        assert hub.json("GET", "/api/framework_shells/runtime")[1]["data"]["peer_count"] == 1
    finally:
        peer.disconnect()
        dashboard.disconnect()
    deadline = time.monotonic() + 5
    while hub.json("GET", "/api/framework_shells/runtime")[1]["data"]["peer_count"] != 0:
        assert time.monotonic() < deadline
        time.sleep(0.05)


def zez_answers(hub, auth):
    """The socket.io packets of /zez the hub sends one raw socket that connects with `auth`, up to the
    one that ends the connect: its refusal, its disconnect, or the followed shells a peer is told."""
    ws = websocket.create_connection(hub.url.replace("http://", "ws://") + "/zez_ws/socket.io/?EIO=4&transport=websocket",
                                     origin=hub.url, header=[f"x-framework-key: {hub.token}"], timeout=5)
    try:
        assert ws.recv().startswith("0{")
        ws.send("40/zez," + json.dumps(auth))
        packets = []
        while not packets or packets[-1].startswith("0/zez,"):
            packet = ws.recv()
            if packet.startswith("4"):
                packets.append(packet[1:])
        return packets
    finally:
        ws.close()


@pytest.mark.parametrize("refused", ["another runtime", "a wrong token", "no token"])
def test_a_refused_peer_is_disconnected_without_a_word(hub, refused):
    auth = {"another runtime": {"role": "peer", "api_token": hub.token, "runtime_id": "0" * 16},
            "a wrong token": {"role": "peer", "api_token": "wrong", "runtime_id": hub.runtime_id},
            "no token": {"role": "peer", "runtime_id": hub.runtime_id}}[refused]
    answers = zez_answers(hub, auth)
    assert len(answers) == 2 and answers[0].startswith('0/zez,{"sid":') and answers[1] in ("1/zez", "1/zez,"), answers
    assert hub.json("GET", "/api/framework_shells/runtime")[1]["data"]["peer_count"] == 0
    # A peer that passes is told the followed shells; a client that is no peer keeps its refusal's text.
    peer = {"role": "peer", "api_token": hub.token, "runtime_id": hub.runtime_id}
    assert zez_answers(hub, peer)[-1] == '2/zez,["zez_peer_subscriptions",{"shell_ids":[]}]'
    assert zez_answers(hub, {"api_token": "wrong"}) == [f'4/zez,{{"message":"{INVALID}"}}']


def test_zez_refuses_polling_and_foreign_origins(hub):
    status, _, _ = hub.request("GET", "/zez_ws/socket.io/?EIO=4&transport=polling")
    assert status >= 400
    ws_url = hub.url.replace("http://", "ws://") + "/zez_ws/socket.io/?EIO=4&transport=websocket"
    key = [f"x-framework-key: {hub.token}"]
    for origin, header in (("http://evil.example", key), (hub.url, [])):
        with pytest.raises(websocket.WebSocketBadStatusException) as refused:
            websocket.create_connection(ws_url, origin=origin, header=header, timeout=5)
        assert refused.value.status_code == 403
    own = websocket.create_connection(ws_url, origin=hub.url, header=key, timeout=5)
    assert own.recv().startswith("0{")
    own.close()


def test_stop_closes_open_zez_connections(hub):
    client = zez_client(hub, {"api_token": hub.token})
    started = time.monotonic()
    code, _ = hub.server.stop()
    assert code == 0
    assert time.monotonic() - started < 14
    deadline = time.monotonic() + 5
    while client.connected and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not client.connected


def post_json(hub, path, body, token=True, content_type="application/json"):
    headers = {"Content-Type": content_type} if content_type else {}
    if token:
        headers["x-framework-key"] = hub.token
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    status, _, text = hub.request("POST", path, headers, data)
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text


def wait_for(predicate, limit=10):
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_create_read_and_terminate_a_shell(hub):
    status, reply = post_json(hub, "/api/framework_shells",
                              {"command": ["sh", "-c", 'printf "%s" "$ZV_FRAMEWORK_URL"; sleep 30'], "backend": "proc"})
    assert status == 200, reply
    shell = reply["data"]
    assert shell["backend"] == "proc" and shell["status"] == "running" and shell["pid"]
    assert shell["label"] == shell["spec_id"] == "velmor-shell"
    wait_for(lambda: open(shell["stdout_log"]).read() == hub.url)
    assert hub.json("GET", "/api/framework_shells/" + shell["id"])[1]["data"]["id"] == shell["id"]
    assert post_json(hub, f"/api/framework_shells/{shell['id']}/action", {"action": "stop"}) == (
        400, {"ok": False, "error": "Unknown action: stop"})
    assert post_json(hub, f"/api/framework_shells/{shell['id']}/action", {"action": "terminate"}) == (
        200, {"ok": True, "data": {"terminated": True}})
    wait_for(lambda: hub.json("GET", "/api/framework_shells/" + shell["id"])[1]["data"]["status"] == "exited")


@pytest.mark.parametrize("request_fields,label,spec_id", [
    ({"label": "only-label"}, "only-label", "only-label"),
    ({"spec_id": "only-spec"}, "only-spec", "only-spec"),
    ({"label": "l", "spec_id": "s"}, "l", "s"),
])
def test_create_labels(hub, request_fields, label, spec_id):
    status, reply = post_json(hub, "/api/framework_shells",
                              dict(request_fields, command=["true"], backend="proc", env={"ZV_FRAMEWORK_URL": "x"}))
    assert status == 200, reply
    assert (reply["data"]["label"], reply["data"]["spec_id"]) == (label, spec_id)
    assert reply["data"]["env_overrides"]["ZV_FRAMEWORK_URL"] == "x"


def test_create_without_backend_starts_an_interactive_pty(hub):
    status, reply = post_json(hub, "/api/framework_shells", {"command": ["sleep", "30"]})
    assert status == 200, reply
    assert (reply["data"]["backend"], reply["data"]["pty_mode"]) == ("pty", "interactive")
    post_json(hub, f"/api/framework_shells/{reply['data']['id']}/terminate", b"", content_type=None)


@pytest.mark.parametrize("path,body,token,content_type,status,answer", [
    ("/api/framework_shells", {"command": ["ls"], "backend": "PTY"}, True, "application/json", 400,
     {"ok": False, "error": "Unsupported backend: PTY"}),
    ("/api/framework_shells", {"command": []}, True, "application/json", 400, {"ok": False, "error": "Command required"}),
    ("/api/framework_shells", {"command": []}, False, "application/json", 403, {"ok": False, "error": MISSING}),
    ("/api/framework_shells", {"command": ["ls"]}, True, "text/plain", 415,
     "Expected request with `Content-Type: application/json`"),
    # The token comes first: a request without it is refused whatever its body.
    ("/api/framework_shells", {"command": ["ls"]}, False, "text/plain", 403, {"ok": False, "error": MISSING}),
    ("/api/framework_shells", {"command": ["ls"]}, True, "application/vnd.zov+json", 200, None),
    ("/api/framework_shells", b"", True, "application/json", 400,
     "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 1"),
    ("/api/framework_shells", b'{"command":"ls"}', False, "application/json", 403, {"ok": False, "error": MISSING}),
    ("/api/framework_shells", b'{"command":"ls"}', True, "application/json", 422,
     "Failed to deserialize the JSON body into the target type: command: invalid type: string \"ls\", "
     "expected a sequence at line 1 column 15"),
    ("/api/framework_shells/x/action", {"action": 5}, True, "application/json", 422,
     "Failed to deserialize the JSON body into the target type: action: invalid type: integer `5`, "
     "expected a string at line 1 column 12"),
    ("/api/framework_shells/shellspec/apply", {"document": {}}, True, "application/json", 500,
     {"ok": False, "error": "shellspec document missing shells object"}),
    ("/api/framework_shells/shutdown", {"scope": "group"}, True, "application/json", 400,
     {"ok": False, "error": "Unknown shutdown scope: group"}),
    ("/api/framework_shells/shutdown", b"not json", True, "text/plain", 415,
     "Expected request with `Content-Type: application/json`"),
])
def test_post_answers(hub, path, body, token, content_type, status, answer):
    got_status, got = post_json(hub, path, body, token, content_type)
    assert got_status == status, got
    if answer is not None:
        assert got == answer


def test_shutdown_scopes(hub):
    status, reply = post_json(hub, "/api/framework_shells/shutdown", b"not json at all", content_type=None)
    assert status == 200 and reply["data"]["kind"] == "shutdown_tree"
    status, reply = post_json(hub, "/api/framework_shells/shutdown", {"scope": "all", "root_pids": [1]})
    assert status == 200 and (reply["data"]["kind"], reply["data"]["target"]) == ("shutdown_all", "all")


def test_shutdown_tree_leaves_processes_the_hub_did_not_start(hub):
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        status, reply = post_json(hub, "/api/framework_shells/shutdown", {"root_pids": [sleeper.pid]})
        assert status == 200, reply
        assert sleeper.poll() is None
        assert f"skipped pid {sleeper.pid} not owned by this manager" in reply["data"]["events"]
    finally:
        sleeper.kill()
        sleeper.wait()


def test_body_limit_and_path_decoding(hub):
    status, text = post_json(hub, "/api/framework_shells", b"[" + b" " * (3 * 1024 * 1024) + b"]")
    assert (status, text) == (413, "Failed to buffer the request body: length limit exceeded")
    status, _, text = hub.request("GET", "/api/framework_shells/%FF")
    assert status == 400 and text.startswith("Invalid URL: ") and "shell_id" in text


def finished_shell(hub, script):
    status, reply = post_json(hub, "/api/framework_shells", {"command": ["sh", "-c", script], "backend": "proc"})
    assert status == 200, reply
    shell_id = reply["data"]["id"]
    wait_for(lambda: hub.json("GET", "/api/framework_shells/" + shell_id)[1]["data"]["status"] == "exited")
    return reply["data"]


def test_log_tail(hub):
    shell = finished_shell(hub, "printf 'out-1\\nout-2\\n'; printf 'err-1\\n' >&2")
    status, reply = hub.json("GET", f"/api/framework_shells/logs/{shell['id']}/tail")
    assert status == 200
    tail = reply["data"]
    assert list(tail) == ["shell_id", "stdout", "stderr"] and tail["shell_id"] == shell["id"]
    assert list(tail["stdout"]) == ["path", "text", "byte_window_start", "byte_window_end", "partial_head", "truncated"]
    assert (tail["stdout"]["text"], tail["stdout"]["byte_window_end"]) == ("out-1\nout-2\n", 12)
    assert tail["stderr"]["text"] == "err-1\n"
    status, reply = hub.json("GET", f"/api/framework_shells/logs/{shell['id']}/tail?stream=stderr&bytes=3")
    tail = reply["data"]
    assert tail["stdout"] is None
    assert tail["stderr"]["text"] == "-1\n" and tail["stderr"]["byte_window_start"] == 3
    assert tail["stderr"]["partial_head"] is True and tail["stderr"]["truncated"] is True
    status, reply = hub.json("GET", f"/api/framework_shells/logs/{shell['id']}/tail?bytes=0&stream=stdout")
    assert reply["data"]["stdout"]["text"] == "" and reply["data"]["stdout"]["byte_window_start"] == 12


@pytest.mark.parametrize("path,status,answer", [
    ("/api/framework_shells/logs/nope/tail?stream=all", 404, {"ok": False, "error": "Shell not found"}),
    ("/api/framework_shells/logs/nope/window", 404, {"ok": False, "error": "Shell or log not found"}),
    ("/api/framework_shells/logs/nope/raw", 400, "Failed to deserialize query string: missing field `generation`"),
    ("/api/framework_shells/logs/nope/window?count=abc", 400,
     "Failed to deserialize query string: count: invalid digit found in string"),
    ("/api/framework_shells/logs/nope/raw?generation=g&byte_start=0", 400,
     "Failed to deserialize query string: missing field `byte_end`"),
])
def test_log_route_refusals(hub, path, status, answer):
    got_status, _, text = hub.request("GET", path)
    assert got_status == status
    assert (json.loads(text) if isinstance(answer, dict) else text) == answer


def test_log_tail_stream_check_and_missing_file(hub):
    shell = finished_shell(hub, "echo hi")
    status, reply = hub.json("GET", f"/api/framework_shells/logs/{shell['id']}/tail?stream=all")
    assert (status, reply["error"]) == (400, "stream must be stdout, stderr, or both")
    os.remove(shell["stdout_log"])
    status, reply = hub.json("GET", f"/api/framework_shells/logs/{shell['id']}/tail")
    assert status == 500 and reply["error"].startswith("failed to open log ")


def test_log_window_and_raw(hub):
    shell = finished_shell(hub, "for i in 1 2 3; do echo line-$i; done")
    status, _, body = hub.request("GET", f"/api/framework_shells/logs/{shell['id']}/window?count=2")
    assert status == 200, body
    window = json.loads(body)["data"]
    assert list(window) == ["generation", "start", "end", "total", "at_start", "at_tail", "records", "pending_bytes"]
    assert window["at_tail"] is True and window["end"] - window["start"] <= 2
    status, reply = hub.json("GET", f"/api/framework_shells/logs/{shell['id']}/raw?generation={window['generation']}"
                                    "&byte_start=0&byte_end=7")
    assert status == 200, reply
    assert reply["data"] == {"eof": True, "hex": b"line-1\n".hex(), "next_offset": 7}
    status, reply = hub.json("GET", f"/api/framework_shells/logs/{shell['id']}/raw?generation=old"
                                    "&byte_start=0&byte_end=7")
    assert status == 409 and "stale" in reply["error"], reply


def test_input_to_a_local_shell(hub, workdir):
    target = workdir / "typed.txt"
    status, reply = post_json(hub, "/api/framework_shells",
                              {"command": ["sh", "-c", f"cat > {target}"], "backend": "pipe"})
    assert status == 200, reply
    path = f"/api/framework_shells/{reply['data']['id']}/input"
    assert post_json(hub, path, {"data": "ls", "append_newline": True}) == (200, {"ok": True, "data": {
        "accepted": True, "eof_sent": False, "newline_appended": True, "shell_id": reply["data"]["id"], "written": 3}})
    assert post_json(hub, path, {"data": "é"})[1]["data"]["written"] == 2
    assert post_json(hub, path, {"data": ""})[1]["data"]["written"] == 0
    assert post_json(hub, path, {"eof": True, "data": ""}) == (200, {"ok": True, "data": {"eof": True}})
    wait_for(lambda: target.exists() and target.read_text() == "ls\né")


@pytest.mark.parametrize("body,error", [
    ({"eof": True, "data": "x"}, "Provide either data or eof=true, not both"),
    ({}, "data is required unless eof=true"),
    ({"append_newline": True}, "data is required unless eof=true"),
])
def test_input_checks(hub, body, error):
    assert post_json(hub, "/api/framework_shells/x/input", body) == (400, {"ok": False, "error": error})


def test_input_without_peers(hub):
    assert post_json(hub, "/api/framework_shells/far/input", {"data": "x"}) == (404, {
        "ok": False, "error": "Live input unavailable for shell far: no connected ZEZ peer owns live input"})


def peer(hub, answer, requests):
    client = OrderedClient(reconnection=False)

    @client.on("zez_peer_request", namespace="/zez")
    def on_request(request):
        requests.append(request)
        if answer == "silent":
            time.sleep(4)
            return None
        return answer

    client.connect(hub.url, namespaces=["/zez"], socketio_path="/zez_ws/socket.io", transports=["websocket"],
                   headers={"x-framework-key": hub.token},
                   auth={"role": "peer", "api_token": hub.token, "runtime_id": hub.runtime_id, "pid": 1}, wait_timeout=5)
    return client


@pytest.mark.parametrize("answers,status,expected", [
    ([{"ok": True, "data": {"written": 2}}], 200, {"ok": True, "data": {"written": 2}}),
    ([{"ok": False, "code": "write_failed", "error": "broken pipe"}, {"ok": True, "data": {"x": 1}}], 200,
     {"ok": True, "data": {"x": 1}}),
    ([{"ok": True}], 200, {"ok": True, "data": {"ok": True}}),
    ([{"ok": False, "code": "not_owner"}, {"ok": False, "code": "not_found"}], 404,
     {"ok": False, "error": "Live input unavailable for shell far: no connected ZEZ peer accepted the write"}),
    ([{"ok": False}], 409, {"ok": False, "error": "peer request failed"}),
    (["silent"], 409, {"ok": False, "error": "ack timeout error"}),
])
def test_input_forwarded_to_peers(hub, answers, status, expected):
    requests = []
    clients = [peer(hub, answer, requests) for answer in answers]
    try:
        started = time.monotonic()
        assert post_json(hub, "/api/framework_shells/far/input", {"data": "hi", "append_newline": True}) == (
            status, expected)
        assert time.monotonic() - started < 10
        assert requests[0] == {"method": "zez.shell.input", "params": {
            "shell_id": "far", "data": "hi", "append_newline": True, "eof": False, "source": "http"}}
    finally:
        for client in clients:
            client.disconnect()


@pytest.fixture
def dashboard(hub):
    client = zez_client(hub, {"api_token": hub.token})
    yield lambda request: client.call("zez_request", request, namespace="/zez", timeout=10)
    client.disconnect()


def rpc_error(code, message, error_code, shell_id=None, id=None):
    data = {"error_code": error_code}
    if shell_id is not None:
        data["shell_id"] = shell_id
    return {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message, "data": data}}


@pytest.mark.parametrize("request_body,reply", [
    ({"id": 7, "method": "zez.Dashboard.open"}, rpc_error(-32601, "Method not found: zez.Dashboard.open",
                                                           "method_not_found")),
    ({"id": "a"}, rpc_error(-32601, "Method not found: ", "method_not_found", id="a")),
    ({"id": "b", "method": "zez.shutdown", "params": {"scope": "ALL"}},
     rpc_error(-32000, "Unknown shutdown scope: ALL", "action_failed", id="b")),
    ({"method": "zez.pid.terminate", "params": {"pid": 0}}, rpc_error(-32000, "invalid pid: 0", "action_failed")),
    ({"method": "zez.pid.terminate", "params": {"pid": 1.5}}, rpc_error(-32602, "pid is required", "invalid_params")),
    ({"method": "zez.shell.terminate", "params": {}}, rpc_error(-32602, "shell_id is required", "invalid_params")),
    ({"method": "zez.shell.terminate", "params": {"shell_id": "nope"}},
     rpc_error(-32004, "Shell not found", "not_found", "nope")),
    ({"method": "zez.app.shutdown"}, rpc_error(-32602, "app_id is required", "invalid_params")),
    ({"method": "zez.shell.input"}, rpc_error(-32602, "params are required", "invalid_params")),
    ({"method": "zez.shell.input", "params": {"shell_id": "x"}},
     rpc_error(400, "data is required unless eof=true", "action_failed", "x")),
    ({"method": "zez.shell.input", "params": {"shell_id": "x", "data": "y"}},
     rpc_error(404, "Live input unavailable for shell x: no connected ZEZ peer owns live input", "action_failed", "x")),
])
def test_zez_request_errors(dashboard, request_body, reply):
    assert dashboard(request_body) == reply


def test_zez_dashboard_and_actions(hub, dashboard):
    opened = dashboard({"id": "1", "method": "zez.dashboard.open"})
    assert opened == {"jsonrpc": "2.0", "id": "1", "result": {"accepted": True, "state": {"shells": [],
                                                                                            "processes": []}}}
    status, reply = post_json(hub, "/api/framework_shells", {"command": ["sleep", "30"], "backend": "proc"})
    shell = reply["data"]
    refreshed = dashboard({"id": 7, "method": "zez.dashboard.refresh"})
    assert refreshed["id"] is None and refreshed["result"]["ok"] is True
    assert [s["id"] for s in refreshed["result"]["state"]["shells"]] == [shell["id"]]
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        refused = dashboard({"method": "zez.pid.terminate", "params": {"pid": sleeper.pid}})
        assert refused["error"]["code"] == -32000 and sleeper.poll() is None
    finally:
        sleeper.kill()
        sleeper.wait()
    assert dashboard({"method": "zez.pid.terminate", "params": {"pid": shell["pid"]}}) == {
        "jsonrpc": "2.0", "id": None, "result": {"ok": True}}
    wait_for(lambda: hub.json("GET", "/api/framework_shells/" + shell["id"])[1]["data"]["status"] == "exited")
    done = dashboard({"method": "zez.app.shutdown", "params": {"app_id": "demo"}})
    assert done["result"]["ok"] is True and done["result"]["shutdown"]["kind"] == "shutdown_group"
    done = dashboard({"method": "zez.shutdown", "params": {"scope": "shells"}})
    assert done["result"]["shutdown"]["kind"] == "shutdown_all"


def listening_client(hub, auth):
    client = OrderedClient(reconnection=False)
    received = []
    client.on("zez_notification", lambda message: received.append(message), namespace="/zez")
    client.connect(hub.url, namespaces=["/zez"], socketio_path="/zez_ws/socket.io", transports=["websocket"],
                   headers={"x-framework-key": hub.token}, auth=auth, wait_timeout=5)
    client.call("zez_request", {"method": "zez.dashboard.open"}, namespace="/zez", timeout=5)
    return client, received


def test_peer_notifications_reach_the_dashboards(hub):
    peer_auth = {"role": "peer", "api_token": hub.token, "runtime_id": hub.runtime_id, "pid": 1}
    sender, sender_got = listening_client(hub, peer_auth)
    other, other_got = listening_client(hub, peer_auth)
    viewer, viewer_got = listening_client(hub, {"api_token": hub.token})
    counted = lambda: hub.json("GET", "/api/framework_shells/runtime")[1]["data"]["peer_notifications_received"]
    try:
        updated = {"jsonrpc": "2.0", "method": "zez.shell.updated", "params": {"shell": {"id": "p1"}}}
        viewer.emit("zez_peer_notification", updated, namespace="/zez")  # not a peer: no effect
        for dropped in ({"jsonrpc": "2.0 ", "method": "zez.shell.updated"}, {"jsonrpc": 2, "method": "x"}):
            sender.emit("zez_peer_notification", dropped, namespace="/zez")
        for counted_only in ({"jsonrpc": "2.0", "method": "zez.logs.chunk"},
                             {"jsonrpc": "2.0", "method": "zez.logs.chunk", "params": {"shell_id": 5}},
                             {"jsonrpc": "2.0", "method": "zez.custom", "params": {}}):
            sender.emit("zez_peer_notification", counted_only, namespace="/zez")
        created = {"jsonrpc": "2.0", "method": "zez.shell.created", "params": {"anything": [1]}}
        sender.emit("zez_peer_notification", updated, namespace="/zez")
        sender.emit("zez_peer_notification", created, namespace="/zez")
        wait_for(lambda: len(viewer_got) == 2 and len(other_got) == 2)
        assert viewer_got == [updated, created] and other_got == [updated, created]
        wait_for(lambda: counted() == 5)
        time.sleep(0.2)
        assert sender_got == [] and counted() == 5
    finally:
        for client in (sender, other, viewer):
            client.disconnect()


def create_shell(hub, command, backend="proc"):
    status, reply = post_json(hub, "/api/framework_shells", {"command": command, "backend": backend})
    assert status == 200, reply
    return reply["data"]


def shell_status(hub, shell_id):
    return hub.json("GET", "/api/framework_shells/" + shell_id)[1]["data"]["status"]


def waiting_for(trigger, script):
    """A command that runs `script` once the file `trigger` exists."""
    return ["sh", "-c", f'while [ ! -e "{trigger}" ]; do sleep 0.02; done; {script}']


def follow_with_python(hub, shell_id, trigger):
    client, received = listening_client(hub, {"api_token": hub.token})
    try:
        call = lambda method, params: client.call("zez_request", {"jsonrpc": "2.0", "id": "p1", "method": method,
                                                                  "params": params}, namespace="/zez", timeout=10)
        assert call("zez.logs.open", {"shell_id": shell_id})["result"] == {"accepted": True, "shell_id": shell_id}
        trigger.touch()
        chunks = lambda: "".join(m["params"]["chunk"] for m in received if m["method"] == "zez.logs.chunk"
                                 and m["params"]["stream"] == "stdout")
        wait_for(lambda: "END-OF-RUN" in chunks(), limit=30)
        initial = next(m["params"] for m in received if m["method"] == "zez.logs.initial")
        return initial, chunks()
    finally:
        client.disconnect()


def follow_with_node(hub, shell_id, trigger):
    done = subprocess.run(["node", str(Path(__file__).parent / "zez_node_client.js"), hub.url, hub.token, shell_id,
                           str(trigger), "END-OF-RUN"], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, NODE_PATH=str(ROOT / "node_modules")), cwd=ROOT)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["error"] is None, done.stdout + done.stderr
    return result["initial"], result["stdout"]


@pytest.mark.parametrize("follow", [follow_with_python, follow_with_node])
def test_log_chunks_arrive_in_order_without_loss(hub, workdir, follow):
    trigger = workdir / "go"
    shell = create_shell(hub, waiting_for(trigger, "seq 1 200000; echo END-OF-RUN"))
    initial, streamed = follow(hub, shell["id"], trigger)
    assert initial["shell_id"] == shell["id"] and initial["io_metadata"] == []
    wait_for(lambda: shell_status(hub, shell["id"]) == "exited", limit=15)
    logged = open(shell["stdout_log"], encoding="utf-8").read()
    assert initial["stdout"] + streamed == logged
    assert logged.count("\n") == 200001


def peer_client(hub, received):
    client = OrderedClient(reconnection=False)
    client.on("zez_peer_subscriptions", lambda message: received.append(message["shell_ids"]), namespace="/zez")
    client.connect(hub.url, namespaces=["/zez"], socketio_path="/zez_ws/socket.io", transports=["websocket"],
                   headers={"x-framework-key": hub.token},
                   auth={"role": "peer", "api_token": hub.token, "runtime_id": hub.runtime_id, "pid": 1}, wait_timeout=5)
    return client


def test_peers_learn_which_shells_are_followed(hub):
    lists = []
    peer = peer_client(hub, lists)
    watchers = [zez_client(hub, {"api_token": hub.token}) for _ in range(3)]
    call = lambda client, method, params: client.call("zez_request", {"method": method, "params": params},
                                                      namespace="/zez", timeout=10)
    try:
        wait_for(lambda: lists == [[]])
        call(watchers[0], "zez.logs.open", {"shell_id": "far", "projection": True})
        wait_for(lambda: lists[-1:] == [["far"]])
        call(watchers[1], "zez.logs.open", {"shell_id": "far", "projection": True})
        call(watchers[2], "zez.logs.open", {"shell_id": "away", "projection": True})
        wait_for(lambda: lists[-1:] == [["away", "far"]])
        watchers[0].disconnect()
        wait_for(lambda: len(lists) == 5)
        assert lists[-1] == ["away", "far"]
        assert call(watchers[1], "zez.logs.close", {"shell_id": "other"})["result"] == {"ok": True}
        assert call(watchers[1], "zez.logs.close", {})["result"] == {"ok": True}
        call(watchers[1], "zez.logs.close", {"shell_id": "far"})
        wait_for(lambda: lists[-1:] == [["away"]])
        count = len(lists)
        quiet = zez_client(hub, {"api_token": hub.token})
        quiet.disconnect()  # followed nothing: no new list
        call(watchers[2], "zez.dashboard.refresh", {})
        time.sleep(0.3)
        assert len(lists) == count
    finally:
        for client in [peer, *watchers]:
            if client.connected:
                client.disconnect()


def test_one_socket_follows_several_logs_when_it_asks_and_lets_them_go_one_by_one(hub, workdir):
    """As the worker's one observer follows every terminal a browser shows: each log streams to it
    until it closes that one, while a plain open still follows one shell in place of the others."""
    lists = []
    peer = peer_client(hub, lists)
    client, received = listening_client(hub, {"api_token": hub.token})
    call = lambda method, params: client.call("zez_request", {"jsonrpc": "2.0", "id": "f", "method": method,
                                                              "params": params}, namespace="/zez", timeout=10)
    ticks = "while :; do echo tick-$1; sleep 0.05; done"
    shells = [create_shell(hub, ["sh", "-c", ticks, "sh", name])["id"] for name in ("a", "b", "c")]
    chunks = lambda shell_id: "".join(m["params"]["chunk"] for m in received if m["method"] == "zez.logs.chunk"
                                      and m["params"]["shell_id"] == shell_id)
    try:
        for shell_id in shells:
            assert call("zez.logs.open", {"shell_id": shell_id, "projection": True, "additional": True})[
                "result"] == {"accepted": True, "shell_id": shell_id}
        wait_for(lambda: lists[-1:] == [sorted(shells)])
        for shell_id, name in zip(shells, "abc"):
            wait_for(lambda: f"tick-{name}" in chunks(shell_id))
        assert call("zez.logs.close", {"shell_id": shells[0]})["result"] == {"ok": True}
        wait_for(lambda: lists[-1:] == [sorted(shells[1:])])
        received.clear()
        wait_for(lambda: "tick-b" in chunks(shells[1]) and "tick-c" in chunks(shells[2]))
        assert chunks(shells[0]) == ""
        # A plain open follows one shell in place of all of them.
        call("zez.logs.open", {"shell_id": shells[0], "projection": True})
        wait_for(lambda: lists[-1:] == [[shells[0]]])
        client.disconnect()
        wait_for(lambda: lists[-1:] == [[]])
    finally:
        for socket in (peer, client):
            if socket.connected:
                socket.disconnect()
        for shell_id in shells:
            post_json(hub, f"/api/framework_shells/{shell_id}/terminate", {})


def test_logs_open_answers(hub, dashboard):
    assert dashboard({"method": "zez.logs.open", "params": {}}) == rpc_error(-32602, "shell_id is required",
                                                                            "invalid_params")
    assert dashboard({"method": "zez.logs.open", "params": {"shell_id": "  "}}) == rpc_error(
        -32004, "Shell not found:   ", "not_found", "  ")
    assert dashboard({"method": "zez.logs.open", "params": {"shell_id": "nope"}}) == rpc_error(
        -32004, "Shell not found: nope", "not_found", "nope")
    viewer, received = listening_client(hub, {"api_token": hub.token})
    lists = []
    peer = peer_client(hub, lists)
    try:
        reply = viewer.call("zez_request", {"id": "o", "method": "zez.logs.open", "params": {"shell_id": "nope"}},
                            namespace="/zez", timeout=10)
        assert reply["result"] == {"accepted": True, "shell_id": "nope"}
        wait_for(lambda: any(m["method"] == "zez.logs.initial" for m in received))
        assert [m["params"] for m in received if m["method"] == "zez.logs.initial"] == [
            {"shell_id": "nope", "stdout": "", "stderr": "", "io_metadata": []}]
        received.clear()
        viewer.call("zez_request", {"method": "zez.logs.open", "params": {"shell_id": "x", "projection": True}},
                    namespace="/zez", timeout=10)
        time.sleep(0.3)
        assert not [m for m in received if m["method"] == "zez.logs.initial"]
    finally:
        peer.disconnect()
        viewer.disconnect()


def test_hub_shell_events_reach_dashboards_and_peers_in_the_room(hub):
    viewer, viewer_got = listening_client(hub, {"api_token": hub.token})
    peer_auth = {"role": "peer", "api_token": hub.token, "runtime_id": hub.runtime_id, "pid": 1}
    watching_peer, peer_got = listening_client(hub, peer_auth)
    try:
        shell = create_shell(hub, ["sh", "-c", "exit 3"])
        for received in (viewer_got, peer_got):
            wait_for(lambda: any(m["method"] == "zez.shell.exited" for m in received))
            mine = [m for m in received if m["params"]["shell"]["id"] == shell["id"]]
            assert mine[0]["method"] == "zez.shell.spawned" and mine[-1]["method"] == "zez.shell.exited"
            assert mine[-1]["params"]["shell"]["exit_code"] == 3
            assert all(m["jsonrpc"] == "2.0" and "id" not in m for m in mine)
            assert hub.secret not in json.dumps(mine)
    finally:
        viewer.disconnect()
        watching_peer.disconnect()


def test_purges_remove_finished_shells_and_announce_it(hub):
    viewer, received = listening_client(hub, {"api_token": hub.token})
    call = lambda method, params: viewer.call("zez_request", {"method": method, "params": params},
                                              namespace="/zez", timeout=10)
    try:
        running = create_shell(hub, ["sleep", "30"])
        assert call("zez.shell.purge", {"shell_id": running["id"]}) == rpc_error(
            -32000, "Refusing to purge running shell: " + running["id"], "action_failed", running["id"])
        assert call("zez.shell.purge", {}) == rpc_error(-32602, "shell_id is required", "invalid_params")
        finished = [create_shell(hub, ["true"]) for _ in range(4)]
        for shell in finished:
            wait_for(lambda: shell_status(hub, shell["id"]) == "exited")
        assert call("zez.shell.purge", {"shell_id": finished[0]["id"]})["result"] == {"ok": True}
        assert not os.path.exists(finished[0]["record_path"])
        received.clear()
        assert call("zez.exited.purge", {})["result"] == {"ok": True}
        removed = [m["params"]["shell_id"] for m in received if m["method"] == "zez.shell.removed"]
        assert sorted(removed) == sorted(shell["id"] for shell in finished[1:])
        assert os.path.exists(running["record_path"])
        assert call("zez.shell.terminate", {"shell_id": running["id"]})["result"] == {"ok": True}
    finally:
        viewer.disconnect()


def test_log_truncation_keeps_a_running_shells_later_output(hub, workdir, dashboard):
    trigger = workdir / "go"
    shell = create_shell(hub, ["sh", "-c", f'echo before; while [ ! -e "{trigger}" ]; do sleep 0.02; done; '
                                           'echo after; sleep 30'])
    wait_for(lambda: "before" in open(shell["stdout_log"]).read())
    assert dashboard({"method": "zez.logs.truncate", "params": {}})["result"] == {"ok": True}
    assert open(shell["stdout_log"]).read() == ""
    trigger.touch()
    wait_for(lambda: "after" in open(shell["stdout_log"]).read())
    assert "before" not in open(shell["stdout_log"]).read()
    assert dashboard({"method": "zez.shutdown", "params": {}})["result"]["shutdown"]["kind"] == "shutdown_tree"


def test_stop_ends_open_log_streams(hub):
    shell = create_shell(hub, ["sh", "-c", "while true; do echo tick; sleep 0.05; done"])
    client, received = listening_client(hub, {"api_token": hub.token})
    client.call("zez_request", {"method": "zez.logs.open", "params": {"shell_id": shell["id"]}}, namespace="/zez",
                timeout=10)
    wait_for(lambda: any(m["method"] == "zez.logs.chunk" for m in received))
    code, _ = hub.server.stop()
    assert code == 0
