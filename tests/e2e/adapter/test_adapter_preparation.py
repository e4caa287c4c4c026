"""Preparing the adapter in the real worker: spawn, probe, connect and readiness; reuse, respawn for
another code server, and the failures a user would meet."""

import os

import requests

from adapter_support import ENSURE, HTTP, SOCKET, Adapter, adapter, environ_of  # noqa: F401 (the fixture is used by name)
from apps_support import Api, wait_for
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app, start_debug_code_server
from conftest import ROOT
from editor_channel_support import EditorClient
from ui_ipc_support import UiClient

pytestmark = requires_worker

ENTRY = ROOT / "app/apps/code_zov/workbench_protocol_proxy/node_workbench_adapter/dist/server/server.mjs"


def test_spawn_probe_connect_and_reuse(adapter, debug_code_server):
    project = adapter.project()
    first, facts = adapter.eval("""
from app.apps.code_zov.worker_services import event_bus
facts = []

async def keep(event):
    facts.append([event.payload, event.project_root, event.source])
event_bus.subscribe(event_bus.EventType.AdapterStateChanged, keep)
try:
""" + "".join("    " + line + "\n" for line in ENSURE.strip().splitlines()) + """
    while len(facts) < 2:
        await asyncio.sleep(0.01)
finally:
    event_bus.unsubscribe(event_bus.EventType.AdapterStateChanged, keep)
result = [result, facts]
""", project=project, http=HTTP, socket=SOCKET)
    assert first["state"] == {"status": "ready", "project": project, "error": None}
    source = "workbench_adapter_shell_manager"
    assert facts == [[{"status": "starting", "project": project, "error": None}, project, source],
                     [{"status": "ready", "project": project, "error": None}, project, source]]
    [pid] = adapter.wait_processes(1)
    assert pid == first["pid"]
    env = environ_of(pid)
    assert {name: env.get(name) for name in ("ZOV_ADAPTER_PIPE_CODEC", "ZOV_ADAPTER_PORT", "ZOV_CODE_SERVER_SOCKET",
                                             "ZOV_CODE_SERVER_HTTP", "ZOV_PROJECT_ROOT", "ZOV_APP_ID",
                                             "ZOV_INSTANCE_ID", "ZOV_RUNTIME_DEBUG")} == {
        "ZOV_ADAPTER_PIPE_CODEC": "messagepack-v1", "ZOV_ADAPTER_PORT": "18181", "ZOV_CODE_SERVER_SOCKET": SOCKET,
        "ZOV_CODE_SERVER_HTTP": HTTP, "ZOV_PROJECT_ROOT": project, "ZOV_APP_ID": "code_zov",
        "ZOV_INSTANCE_ID": "primary", "ZOV_RUNTIME_DEBUG": "1"}
    assert os.path.isdir(env["NODE_COMPILE_CACHE"])
    assert adapter.eval("result = [state._active_shell_id, state._prepared_shell_id]") == [first["id"], None]
    # The stand-in keeps the folder it was connected with.
    status = adapter.eval("result = supervisor._rpc_result(await supervisor.adapter_rpc('adapter.status'),"
                          " method='adapter.status')")
    assert status["session"]["workspaceFolder"] == project and status["session"]["connected"] is True

    again = adapter.ensure(project)
    assert again["id"] == first["id"] and adapter.processes() == [pid]

    ui = UiClient(debug_code_server.url, "client_instance_id=client_aaaaaaaaaaaa")
    try:
        assert ui.wait("ui.adapter.state") == [{"status": "ready", "project": project, "error": None}]
    finally:
        ui.close()

    other = adapter.ensure(project, socket="/run/another.sock")
    assert other["id"] != first["id"]
    [new_pid] = adapter.wait_processes(1)
    assert new_pid == other["pid"] != pid
    assert environ_of(new_pid)["ZOV_CODE_SERVER_SOCKET"] == "/run/another.sock"


def test_a_connecting_editor_gets_the_adapters_state(adapter, debug_code_server):
    project = adapter.project()

    def connect_state():
        editor = EditorClient(debug_code_server.url, "client_aaaaaaaaaaaa")
        try:
            return editor.wait(lambda m: m.get("method") == "editor.adapter.state")["params"]
        finally:
            editor.close()
    assert connect_state() == {"status": "idle", "project": None, "error": None}
    adapter.ensure(project)
    assert connect_state() == {"status": "ready", "project": project, "error": None}


def test_no_socket_path_starts_nothing(adapter):
    assert adapter.ensure_fails(adapter.project(), socket=None) == "code-server UDS socket path is required"
    assert adapter.eval("result = supervisor.get_adapter_state()") == {"status": "idle", "project": None,
                                                                        "error": None}
    assert adapter.processes() == []


def test_the_probe_waits_out_two_late_answers(adapter):
    adapter.use_scripted()
    adapter.script({"zov.ping": [{"delay": 3}, {"delay": 3}, {}]})
    outcome = adapter.eval("""
with watching() as lines:
    record = await supervisor.ensure_workbench_adapter_shell(project, http, socket)
result = [record.id, state._active_shell_id, supervisor.get_adapter_state(),
          [line for line in lines if line.startswith("[adapter_shell_mgr]")]]
""", project=adapter.project(), http=HTTP, socket=SOCKET)
    shell_id, active, state, lines = outcome
    assert active == shell_id and state["status"] == "ready"
    assert lines == [
        "[adapter_shell_mgr] stdio ping attempt 1 failed: adapter_rpc timeout: method=zov.ping id=1 after 2.0s",
        "[adapter_shell_mgr] stdio ping attempt 2 failed: adapter_rpc timeout: method=zov.ping id=2 after 2.0s",
        "[adapter_shell_mgr] stdio ping OK on attempt 3"]
    assert [request["method"] for request in adapter.requests()] == ["zov.ping"] * 3 + ["adapter.connect"]


def test_twenty_false_pings_leave_the_adapter_in_error(adapter):
    adapter.use_scripted()
    adapter.script({"zov.ping": [{"result": False}]})
    project = adapter.project()
    outcome = adapter.eval("""
with watching() as lines:
    error = await failure(supervisor.ensure_workbench_adapter_shell(project, http, socket))
result = [error, supervisor.get_adapter_state(), state._active_shell_id, state._prepared_shell_id,
          [line for line in lines if line.startswith("[adapter_shell_mgr]")]]
""", project=project, http=HTTP, socket=SOCKET)
    error, state, active, prepared, lines = outcome
    assert error == "Adapter ping timeout"
    assert state == {"status": "error", "project": project, "error": "Adapter ping timeout"}
    assert prepared is None and lines == ["[adapter_shell_mgr] stdio ping failed after 20 attempts"]
    assert [request["method"] for request in adapter.requests()] == ["zov.ping"] * 20
    # The shell is kept; the next preparation meets it as the cached shell.
    [pid] = adapter.processes()
    assert adapter.eval("result = (await supervisor._get_alive(shell)).pid", shell=active) == pid


def test_without_a_compile_cache_the_adapter_still_starts(adapter, tmp_path):
    blocked = tmp_path / "not-a-folder"
    blocked.write_text("")
    adapter.eval("os.environ['ZOV_CACHE_HOME'] = cache\nresult = None", cache=str(blocked))
    shell = adapter.ensure(adapter.project())
    assert shell["state"]["status"] == "ready"
    assert environ_of(shell["pid"])["NODE_COMPILE_CACHE"] == ""


def test_a_refused_connection_is_retried_on_the_same_adapter(adapter):
    adapter.use_scripted()
    adapter.script({"adapter.connect": [{"error": "workbench not reachable"}, {}]})
    project = adapter.project()
    assert adapter.ensure_fails(project) == "workbench not reachable"
    failed = adapter.eval("result = [supervisor.get_adapter_state(), state._active_shell_id, state._prepared_shell_id]")
    assert failed[0] == {"status": "error", "project": project, "error": "workbench not reachable"}
    assert failed[1] == failed[2] is not None
    adapter.log_path.unlink()
    again = adapter.ensure(project)
    assert again["id"] == failed[1] and again["state"]["status"] == "ready"
    assert [request["method"] for request in adapter.requests()] == ["adapter.connect"]
    assert adapter.eval("result = state._prepared_shell_id") is None


def test_the_adapter_runs_under_the_bun_the_worker_found_at_start(server_env, workdir, tmp_path):
    runtimes = tmp_path / "runtimes"
    runtimes.mkdir()
    ran = tmp_path / "bun-ran"
    # A stand-in bun that notes what it was asked to run and hands it to node.
    bun = runtimes / "bun"
    bun.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{ran}"\nexec node "$@"\n')
    bun.chmod(0o755)
    srv = start_debug_code_server(server_env, workdir, path_first=[runtimes])
    try:
        start_code_app(Api(srv))
        adapter = Adapter(RuntimeDebug(srv, srv.runtime_dir), tmp_path)
        selected = "from app.apps.code_zov.workbench_runtime_discovery import workbench_runtime_discovery\n" \
                   "result = workbench_runtime_discovery.selected()"
        assert wait_for(lambda: adapter.eval(selected) == str(bun))
        project = adapter.project()
        try:
            shell = adapter.ensure(project)
            assert shell["state"] == {"status": "ready", "project": project, "error": None}
            assert ran.read_text().splitlines() == [os.path.realpath(ENTRY)]
        finally:
            adapter.kill_all()
        # The stop hook ends the lookup with the rest of the worker.
        quit_reply = requests.post(srv.url + "/api/apps/code_zov/quit", timeout=60)
        assert quit_reply.status_code == 200, quit_reply.text
        pids = quit_reply.json()["data"]["root_pids"]
        wait_for(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in pids))
    finally:
        srv.stop()
