"""The app registry and lifecycle through the real server: test apps in a temporary app root whose
worker (app_worker.py) the server launches through its velmor manager, driven over HTTP, the
server-sent-event stream and the /ws/apps WebSocket."""

import json
import os
import signal
import threading
import time
from pathlib import Path

import pytest
import requests
import websocket

from apps_support import (Api, EventStream, kill_pid, pid_alive, read_json, start_apps_server, velmor_records,
                          wait_for, worker_entry, worker_records, write_app)


@pytest.fixture
def apps_root(workdir):
    root = workdir / "apps"
    root.mkdir()
    return root


@pytest.fixture
def launch(server_env, workdir, apps_root):
    """Starts the server over the test app root; stops it and every worker it left at the end."""
    started = []

    def start(extra_env=None):
        srv = start_apps_server(server_env, workdir / "project", [apps_root], extra_env)
        started.append(srv)
        return srv

    yield start
    for srv in started:
        if srv.proc.poll() is None:
            srv.stop()
    # Workers outlive a killed server; end what any test left running.
    for record in velmor_records(server_env["HOME"]):
        if isinstance(record.get("pid"), int) and record.get("status") == "running" and pid_alive(record["pid"]):
            kill_pid(record["pid"])


def env_file(workdir, name):
    return str(workdir / f"{name}.env.json")


def pipe_app(apps_root, workdir, app_id, **kw):
    """An app with pipe readiness whose worker reports ready at once (or as `sequence` says)."""
    env = {"TEST_READINESS": "pipe", "TEST_ENV_FILE": env_file(workdir, app_id)}
    if "sequence" in kw:
        env["TEST_READINESS_SEQUENCE"] = json.dumps(kw["sequence"])
    if "delay" in kw:
        env["TEST_READINESS_DELAY"] = str(kw["delay"])
    manifest = {"id": app_id, "readiness_support": "pipe", "entrypoints": {"backend_blueprint": "backend/main.py"}}
    manifest.update(kw.get("manifest", {}))
    return write_app(apps_root, kw.get("dir_name", app_id), manifest, worker=worker_entry("pipe", env))


# ---------------------------------------------------------------------------------------------
# Start, open and quit


def test_one_worker_per_start_and_the_canonical_id_everywhere(launch, apps_root, workdir, server_env):
    pipe_app(apps_root, workdir, "notes", manifest={"id_aliases": ["memo"], "name": "Notes"})
    srv = launch()
    api = Api(srv)
    stream = EventStream(srv)
    assert stream.next()[0] == "apps_snapshot"

    first = api.post("/api/apps/memo/start")
    info = api.data(first)
    assert info["app_id"] == "notes"
    assert info["name"] == "Notes"
    assert info["source"] == "velmor_framework_native"
    assert info["readiness"]["app_id"] == "notes"
    assert len(worker_records(server_env["HOME"], "notes")) == 1
    # The announcement: a catalog snapshot, then app_running_changed under the canonical id.
    seen = stream.until("app_running_changed", match=lambda p: p["event_type"] == "start")
    assert seen[-2][0] == "catalog_snapshot"
    assert seen[-1][1] == {"app_id": "notes", "event_type": "start", "running": True, "shell_id": info["shell_id"]}

    again = api.data(api.post("/api/apps/notes/start"))
    assert again["shell_id"] == info["shell_id"]
    assert len(worker_records(server_env["HOME"], "notes")) == 1

    opened = api.data(api.post("/api/apps/memo/open", json={"params": {"b": "x y", "a": 1, "c": None}}))
    assert opened["url"] == "/app/notes?a=1&b=x+y"
    assert opened["app_info"]["app_id"] == "notes"
    assert api.readiness("memo")["app_id"] == "notes"

    # The worker got the four fixed variables.
    env = wait_for(lambda: os.path.exists(env_file(workdir, "notes")) and read_json(env_file(workdir, "notes")))["env"]
    assert env["ZV_APP_ID"] == "notes"
    assert env["ZV_FRAMEWORK_URL"] == srv.url
    assert env["ZV_PORT"] == str(srv.port)
    assert env["ZOV_RUNTIME_DEBUG"] == "0"
    stream.close()


def test_two_concurrent_starts_make_one_worker(launch, apps_root, workdir, server_env):
    pipe_app(apps_root, workdir, "twice")
    srv = launch()
    results = []

    def start():
        results.append(requests.post(srv.url + "/api/apps/twice/start", timeout=30))

    threads = [threading.Thread(target=start) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [r.status_code for r in results] == [200, 200]
    shells = {r.json()["data"]["shell_id"] for r in results}
    assert len(shells) == 1
    assert len(worker_records(server_env["HOME"], "twice")) == 1


@pytest.mark.parametrize("params, url", [
    ({}, "/app/web"),
    (None, "/app/web"),
    ({"b": "x y", "a": 1, "c": None}, "/app/web?a=1&b=x+y"),
    ({"q": "a&b=c"}, "/app/web?q=a%26b%3Dc"),
    ({"list": [1, 2]}, "/app/web?list=%5B1%2C2%5D"),
    ({"o": {"a": 1}, "t": True}, "/app/web?o=%7B%22a%22%3A1%7D&t=true"),
    ({"only": None}, "/app/web"),
])
def test_open_urls(launch, apps_root, params, url):
    write_app(apps_root, "web", {"id": "web", "id_aliases": ["w"]})
    srv = launch()
    api = Api(srv)
    if params is None:
        response = api.post("/api/apps/w/open")
    else:
        response = api.post("/api/apps/w/open", json={"params": params})
    data = api.data(response)
    assert data["url"] == url
    assert data["app_info"] == {"app_id": "web", "message": "No backend to start"}


def test_refusals_of_start_and_open(launch, apps_root, workdir, server_env):
    write_app(apps_root, "off", {"id": "off", "enabled": False})
    pipe_app(apps_root, workdir, "pty", manifest={}, dir_name="pty")
    (apps_root / "pty" / "shellspec" / "app_worker.yaml").write_text(
        (apps_root / "pty" / "shellspec" / "app_worker.yaml").read_text().replace("backend: pipe", "backend: pty"))
    pipe_app(apps_root, workdir, "lost")
    (apps_root / "lost" / "shellspec" / "app_worker.yaml").unlink()
    (apps_root / "lost" / "manifest.json").write_text(json.dumps({
        "id": "lost", "readiness_support": "pipe", "entrypoints": {"backend_blueprint": "main.py"},
        "shellspec": {"app_worker": "shellspec/gone.yaml#app-worker"}}))
    srv = launch()
    api = Api(srv)
    cases = [
        ("/api/apps/nobody/start", 404, "App 'nobody' not found"),
        ("/api/apps/off/start", 400, "App 'off' is disabled"),
        ("/api/apps/pty/start", 502, "pipe readiness requires a pipe app-worker shell"),
    ]
    for path, status, message in cases:
        response = api.post(path)
        assert response.status_code == status, path
        assert response.json() == {"error": message, "ok": False}
    lost = api.post("/api/apps/lost/open")
    assert lost.status_code == 502
    assert lost.json()["error"].startswith("failed to read shellspec ")
    assert lost.json()["error"].endswith("/shellspec/gone.yaml")
    # A failed launch leaves the app "starting".
    assert api.readiness("lost") == {"app_id": "lost", "status": "starting"}
    assert api.readiness("pty") == {"app_id": "pty", "status": "starting"}
    assert not worker_records(server_env["HOME"], "pty", running=False)

    # A body that is not JSON is refused before anything launches.
    plain = api.post("/api/apps/pty/open", data="x", headers={"Content-Type": "text/plain"})
    assert plain.status_code == 415
    assert plain.text == "Expected request with `Content-Type: application/json`"
    bad = api.post("/api/apps/pty/open", data="{", headers={"Content-Type": "application/json"})
    assert bad.status_code == 400
    assert bad.text.startswith("Failed to parse the request body as JSON")
    odd = api.post("/api/apps/pty/open", json={"params": [1]})
    assert odd.status_code == 422
    assert odd.text.startswith("Failed to deserialize the JSON body into the target type")
    assert not worker_records(server_env["HOME"], "pty", running=False)


def test_quit_ends_the_worker_and_readiness_reads_stopped(launch, apps_root, workdir, server_env):
    pipe_app(apps_root, workdir, "notes", manifest={"id_aliases": ["memo"]})
    srv = launch()
    api = Api(srv)
    info = api.data(api.post("/api/apps/notes/start"))
    wait_for(lambda: api.readiness("notes")["status"] == "ready")
    pid = read_json(wait_for(lambda: os.path.exists(env_file(workdir, "notes")) and env_file(workdir, "notes")))["pid"]
    assert pid_alive(pid)
    stream = EventStream(srv)
    stream.next()

    quit_answer = api.data(api.post("/api/apps/memo/quit"))
    assert quit_answer == {"message": "App notes terminated.", "root_pids": [pid], "stats": {}}
    assert wait_for(lambda: not pid_alive(pid))
    assert api.readiness("notes") == {"app_id": "notes", "status": "stopped"}
    seen = stream.until("app_running_changed", match=lambda p: p["event_type"] == "quit")
    assert seen[-1][1]["running"] is False
    assert seen[-1][1]["app_id"] == "notes"

    again = api.post("/api/apps/notes/quit")
    assert (again.status_code, again.json()) == (404, {"error": "App is not running or already terminated.", "ok": False})
    unknown = api.post("/api/apps/ghost/quit")
    assert (unknown.status_code, unknown.json()["error"]) == (404, "App 'ghost' not found")
    assert info["shell_id"] not in {a["shell_id"] for a in api.running().values()}
    stream.close()


# ---------------------------------------------------------------------------------------------
# Readiness


def test_pipe_readiness_reaches_the_event_stream(launch, apps_root, workdir):
    pipe_app(apps_root, workdir, "notes", delay=0.5)
    srv = launch()
    api = Api(srv)
    stream = EventStream(srv, "notes")
    assert stream.next()[0] == "apps_snapshot"
    info = api.data(api.post("/api/apps/notes/start"))
    seen = stream.until("app_readiness_changed")
    readiness = seen[-1][1]
    assert readiness == {"app_id": "notes", "readiness": {"app_id": "notes", "phase": "serving", "shell_id": info["shell_id"],
                                                          "source": "worker_pipe", "status": "ready"}}
    kind, snapshot = stream.next()
    assert kind == "catalog_snapshot"
    assert snapshot["catalog"][0]["readiness"]["status"] == "ready"
    assert "app_bootstrap" not in snapshot  # published snapshots never carry it
    assert api.readiness("notes")["status"] == "ready"
    stream.close()


@pytest.mark.parametrize("fault", [
    {"params": {"status": "Ready", "phase": "serving"}},
    {"params": {"status": "ready", "phase": "serving", "extra": 1}},
    {"kind": "request", "id": "r1"},
])
def test_refused_pipe_readiness_ends_the_bridge_and_the_worker(launch, apps_root, workdir, server_env, fault):
    # The good report after the refused one never arrives: that worker's bridge has ended, and the
    # worker with it, which ended before it was ready.
    pipe_app(apps_root, workdir, "notes", sequence=[fault, {}], delay=0.3)
    srv = launch()
    api = Api(srv)
    info = api.data(api.post("/api/apps/notes/start"))
    wait_for(lambda: api.readiness("notes")["status"] == "error", timeout=30)
    assert api.readiness("notes")["shell_id"] == info["shell_id"]
    assert worker_records(server_env["HOME"], "notes") == [] and api.running() == {}


def test_pipe_readiness_refused_for_an_app_without_pipe_readiness(launch, apps_root, workdir, server_env):
    pipe_app(apps_root, workdir, "plain", manifest={"readiness_support": True})
    srv = launch()
    api = Api(srv)
    api.data(api.post("/api/apps/plain/start"))
    # Never ready; its worker ended with the refusal.
    wait_for(lambda: worker_records(server_env["HOME"], "plain") == [], timeout=30)
    assert api.readiness("plain")["status"] == "stopped"


def test_readiness_routes(launch, apps_root, workdir):
    write_app(apps_root, "http", {"id": "http", "id_aliases": ["h"], "readiness_support": True})
    write_app(apps_root, "piped", {"id": "piped", "readiness_support": "pipe"})
    write_app(apps_root, "none", {"id": "none"})
    write_app(apps_root, "off", {"id": "off", "readiness_support": False})
    srv = launch()
    api = Api(srv)
    assert api.readiness("h") == {"app_id": "http", "status": "stopped"}

    def report(method, app, body=None, **kw):
        return getattr(api, method)(f"/api/apps/{app}/readiness", json=body, **kw) if body is not None else \
            getattr(api, method)(f"/api/apps/{app}/readiness", **kw)

    rows = [
        ("post", "http", {"status": " READY "}, 200, {"app_id": "http", "status": "ready"}),
        ("put", "h", {"status": "ready", "phase": "serving", "app_id": "other"}, 200,
         {"app_id": "http", "phase": "serving", "status": "ready"}),
        ("post", "http", {"status": "ok"}, 400, "invalid readiness status"),
        ("put", "http", {"status": 1}, 400, "status is required"),
        ("post", "http", {}, 400, "status is required"),
        ("post", "http", {"status": "  "}, 400, "status is required"),
        ("post", "piped", {"status": "ready"}, 403, "app readiness requires its worker pipe"),
        ("post", "none", {"status": "ready"}, 404, "App 'none' does not support readiness"),
        ("post", "off", {"status": "ready"}, 404, "App 'off' does not support readiness"),
        ("post", "ghost", {"status": "ready"}, 404, "App 'ghost' not found"),
    ]
    for method, app, body, status, expected in rows:
        response = report(method, app, body)
        assert response.status_code == status, (method, app, body, response.text)
        if status == 200:
            assert response.json() == {"ok": True, "data": expected}
        else:
            assert response.json() == {"error": expected, "ok": False}
    # The stored record is read back by id; refused reports changed nothing.
    assert api.readiness("http") == {"app_id": "http", "phase": "serving", "status": "ready"}
    # Without a content type there is no body.
    assert report("post", "http").json() == {"error": "status is required", "ok": False}
    plain = report("post", "http", data="x", headers={"Content-Type": "text/plain"})
    assert plain.status_code == 415
    array = report("put", "http", [1])
    assert array.status_code == 422
    assert requests.delete(srv.url + "/api/apps/http/readiness", timeout=10).status_code == 405


# ---------------------------------------------------------------------------------------------
# Event streams


def test_sse_stream_headers_snapshot_and_bootstrap(launch, apps_root, workdir):
    write_app(apps_root, "notes", {"id": "notes", "id_aliases": ["memo"], "name": "Notes"})
    write_app(apps_root, "other", {"id": "other"})
    srv = launch()
    plain = EventStream(srv)
    assert plain.headers["content-type"] == "text/event-stream"
    assert plain.headers["cache-control"] == "no-cache"
    assert plain.headers["x-accel-buffering"] == "no"
    assert plain.headers["connection"] == "keep-alive"
    kind, snapshot = plain.next()
    assert kind == "apps_snapshot"
    assert [e["id"] for e in snapshot["catalog"]] == ["notes", "other"]
    assert "app_bootstrap" not in snapshot
    for name in ("memo", " notes "):
        kind, snapshot = EventStream(srv, name).next()
        assert [e["id"] for e in snapshot["catalog"]] == ["notes"]
        assert snapshot["app_bootstrap"]["app_id"] == "notes"
        assert snapshot["app_bootstrap"]["state_key"] == "app_state:notes"
    for name in ("", "  ", "ghost"):
        kind, snapshot = EventStream(srv, name).next()
        assert "app_bootstrap" not in snapshot
    assert EventStream(srv, "ghost").next()[1] == {"catalog": [], "running_ids": []}
    twice = requests.get(srv.url + "/api/apps/events?app_id=a&app_id=b", timeout=10)
    assert twice.status_code == 400


def test_websocket_session(launch, apps_root, workdir):
    pipe_app(apps_root, workdir, "notes", manifest={"id_aliases": ["memo"]})
    srv = launch()
    api = Api(srv)
    ws = websocket.create_connection(f"ws://127.0.0.1:{srv.port}/ws/apps", timeout=15)
    first = ws.recv()
    assert first.startswith('{"payload":')
    message = json.loads(first)
    assert message["type"] == "apps_snapshot"
    assert "app_bootstrap" not in message["payload"]
    ws.send("hello")  # ignored
    ws.send_binary(b"\x00\x01")
    ws.ping("p")
    api.data(api.post("/api/apps/memo/start"))
    kinds = []
    while True:
        text = ws.recv()
        message = json.loads(text)
        kinds.append(message["type"])
        if message["type"] == "app_running_changed" and message["payload"]["event_type"] == "start":
            assert text.startswith('{"payload":{"app_id":"notes","event_type":"start","running":true,"shell_id":')
            assert text.endswith(',"type":"app_running_changed"}')
            assert " " not in text
            break
    assert kinds[-2] == "catalog_snapshot"
    ws.close()
    bad = requests.get(srv.url + "/ws/apps", timeout=10)
    assert bad.status_code == 400


def test_killed_worker_and_worker_without_a_port(launch, apps_root, workdir):
    pipe_app(apps_root, workdir, "notes")
    write_app(apps_root, "portless", {"id": "portless"}, worker=worker_entry("proc", port=False))
    srv = launch()
    api = Api(srv)
    stream = EventStream(srv)
    stream.next()
    api.data(api.post("/api/apps/notes/start"))
    pid = read_json(wait_for(lambda: os.path.exists(env_file(workdir, "notes")) and env_file(workdir, "notes")))["pid"]
    os.kill(pid, signal.SIGKILL)
    seen = stream.until("app_running_changed", match=lambda p: p["event_type"] == "zez_shell_exited")
    assert seen[-1][1]["running"] is False
    assert (seen[-1][1]["exit_code"], seen[-1][1]["exit_signal"]) == (-1, signal.SIGKILL)
    assert seen[-2][0] == "catalog_snapshot"
    assert "notes" not in api.running()

    launched = api.data(api.post("/api/apps/portless/start"))
    assert "shells" in launched  # the launch record: no running entry appeared
    seen = stream.until("app_running_changed",
                        match=lambda p: p["app_id"] == "portless" and p["event_type"] == "zez_shell_spawned")
    assert seen[-1][1] == {"app_id": "portless", "event_type": "zez_shell_spawned", "running": False, "shell_id": None}
    stream.close()


def test_running_workers_are_found_again_after_the_server_is_killed(launch, apps_root, workdir, server_env):
    write_app(apps_root, "keep", {"id": "keep", "name": "Keep"},
              worker=worker_entry("proc", {"TEST_ENV_FILE": env_file(workdir, "keep")}))
    srv = launch()
    info = Api(srv).data(Api(srv).post("/api/apps/keep/start"))
    pid = read_json(wait_for(lambda: os.path.exists(env_file(workdir, "keep")) and env_file(workdir, "keep")))["pid"]
    srv.proc.send_signal(signal.SIGKILL)
    srv.proc.wait(timeout=10)
    assert pid_alive(pid)
    try:
        # Another port is another server's: it does not take the worker as its own.
        elsewhere = launch()
        assert "keep" not in Api(elsewhere).running()
        elsewhere.stop()
        assert pid_alive(pid)
        again = launch({"ZOV_SERVER_PORT": str(srv.port)})
        running = Api(again).running()
        assert running["keep"]["shell_id"] == info["shell_id"]
        assert running["keep"]["source"] == "framework_shells"
        assert running["keep"]["name"] == "Keep"
    finally:
        kill_pid(pid)


# ---------------------------------------------------------------------------------------------
# Catalog, bootstrap and reload


def test_catalog_lists_and_reload(launch, apps_root, workdir):
    write_app(apps_root, "b", {"id": "b", "name": "beta", "readiness_support": True})
    write_app(apps_root, "a", {"id": "a", "name": "Alpha", "enabled": False})
    srv = launch()
    api = Api(srv)
    assert [d["id"] for d in api.get("/api/apps").json()] == ["a", "b"]
    catalog = api.data(api.get("/api/apps/catalog"))
    assert [e["id"] for e in catalog] == ["a", "b"]
    assert api.get("/api/apps/running").json() == []
    api.data(api.post("/api/apps/b/readiness", json={"status": "ready"}))

    stream = EventStream(srv)
    stream.next()
    write_app(apps_root, "c", {"id": "c"})
    assert api.data(api.post("/api/apps/reload")) == {"count": 3}
    assert stream.next() == ("registry_reloaded", {"count": 3})
    kind, snapshot = stream.next()
    assert kind == "catalog_snapshot"
    assert [e["id"] for e in snapshot["catalog"]] == ["a", "b", "c"]
    assert api.readiness("b")["status"] == "ready"  # kept across the reload
    stream.close()


def test_bootstrap_state_and_settings(launch, apps_root, workdir, server_env):
    write_app(apps_root, "code", {"id": "code_zov"})
    home = Path(server_env["HOME"])
    store = home / ".local" / "share" / "zov" / "framework" / "state_store.json"
    store.parent.mkdir(parents=True)
    store.write_text(json.dumps({"app_state:file_editor_cm6": {"open": ["a.txt"]}, "other": 1}))
    store.chmod(0o644)
    settings = home / ".config" / "zov" / "framework" / "settings.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"debugFullStack": "yes"}))
    srv = launch()
    kind, snapshot = EventStream(srv, "code_zov").next()
    bootstrap = snapshot["app_bootstrap"]
    assert bootstrap["state"] == {"open": ["a.txt"]}
    assert bootstrap["state_key"] == "app_state:code_zov"
    assert bootstrap["debug_full_stack"] is False
    assert bootstrap["app"]["id"] == "code_zov"
    # The legacy key moved in the store file itself, written pretty and owner-only.
    text = store.read_text()
    assert text == json.dumps({"app_state:code_zov": {"open": ["a.txt"]}, "other": 1}, indent=2, sort_keys=True)
    assert store.stat().st_mode & 0o777 == 0o600
    settings.write_text(json.dumps({"debugFullStack": True}))
    assert EventStream(srv, "code_zov").next()[1]["app_bootstrap"]["debug_full_stack"] is True
