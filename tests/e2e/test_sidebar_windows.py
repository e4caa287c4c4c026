"""Sidebar windows in the real code app: windows made in the worker reach "/sidebar_ipc" and
"/ui_ipc" clients as change notifications and outlive the app's quit and start; and the launcher's
catalog lists the apps the server itself lists."""

import json
import os
import subprocess
import sys
import time

from apps_support import Api, start_apps_server, wait_for, write_app
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app, workers_of
from conftest import ROOT
from ui_ipc_support import UiClient

pytestmark = requires_worker

CREATE = """
from app.apps.code_zov.sidebar_window_events import publish_sidebar_window_state_changed
from app.apps.code_zov.ui_ipc import sidebar_window_state as sws
made = sws.create_sidebar_window({'kind': 'url', 'url': 'http://127.0.0.1:5173', 'title': 'Dev'})
app = sws.create_sidebar_window({'app_id': 'code_zov'})
await publish_sidebar_window_state_changed(app['state'], source='e2e_sidebar_windows')
result = {'url': made['window']['host_id'], 'app': app['window']['host_id']}
"""

SNAPSHOT = """
from app.apps.code_zov.ui_ipc import sidebar_window_state as sws
result = sws.get_sidebar_window_state()
"""


def test_windows_reach_both_namespaces_and_outlive_a_restart(debug_code_server):
    api = Api(debug_code_server)
    start_code_app(api)
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    sidebar = UiClient(debug_code_server.url, namespace="/sidebar_ipc", auth=None)
    ui = UiClient(debug_code_server.url, "client_instance_id=client_sidebarwin01")
    try:
        hosts = debug.eval(CREATE)
        for client, method in ((sidebar, "sidebar.windows.changed"), (ui, "ui.sidebar.windows.changed")):
            (state,) = client.wait(method)
            assert set(state["slots"]) == {hosts["url"], hosts["app"]}
            assert state["slots"][hosts["url"]]["url"] == "http://127.0.0.1:5173/"
            assert "code_zov" in [entry["id"] for entry in state["catalog"]]
    finally:
        sidebar.close()
        ui.close()

    (worker,) = workers_of(debug_code_server.proc.pid)
    api.data(api.post("/api/apps/code_zov/quit"))
    wait_for(lambda: worker not in workers_of(debug_code_server.proc.pid), timeout=30, interval=0.1)
    start_code_app(api)
    again = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    slots = again.eval(SNAPSHOT)["slots"]
    assert set(slots) == {hosts["url"], hosts["app"]}
    assert slots[hosts["app"]]["url"] == "/app/code_zov"


CATALOG = """
import json, sys
from app.apps.code_zov.ui_ipc.sidebar_window_state import list_launcher_apps
print(json.dumps(list_launcher_apps()))
"""


def test_the_launcher_lists_what_the_server_lists(server_env, workdir):
    builtin, user = workdir / "builtin", workdir / "user"
    write_app(builtin, "notes", {"id": "notes", "name": "Notes", "sidebar_state": {"token_id": "n"}})
    write_app(builtin, "blank", {"id": " ", "name": "Blank"})
    (builtin / "broken").mkdir(parents=True)
    (builtin / "broken" / "manifest.json").write_text("{nope")
    write_app(user, "notes", {"id": "notes", "name": "Shadow"})
    write_app(user, "extra", {"id": "extra", "description": " d "})
    write_app(user, "_private", {"id": "private"})
    server = start_apps_server(server_env, ROOT, [builtin, user])
    try:
        listed = Api(server).get("/api/apps").json()
    finally:
        server.stop()
    env = dict(server_env, PYTHONPATH=str(ROOT), ZOV_SERVER_APP_ROOTS=f"{builtin}:{user}")
    done = subprocess.run([sys.executable, "-c", CATALOG], env=env, cwd=ROOT, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    catalog = json.loads(done.stdout.strip().splitlines()[-1])
    ours = sorted((e["id"], e["name"], e["_dir"], e["description"]) for e in catalog)
    theirs = sorted((d["id"], d["name"], d["_dir"], d["description"]) for d in listed)
    assert ours == theirs and len(ours) == 4
    stateful = {e["id"]: e["stateful"] for e in catalog}
    assert stateful == {d["id"]: isinstance(d["sidebar_state"], dict) and bool(d["sidebar_state"]) for d in listed}
