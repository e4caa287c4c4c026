"""The run profile editor's requests in the real worker under zov-server, from UI clients on
"/ui_ipc" through the server's proxy: a save reaches every browser window as the state for the
file that window shows."""

import json

import pytest

from apps_support import Api, pid_alive, wait_for
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from editor_channel_support import EditorClient, UiClient, make_active_project
from test_open_state_fanout import open_file, quiet

pytestmark = requires_worker

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"
CHANGED = "ui.runProfile.state.changed"


@pytest.fixture
def app(debug_code_server, server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    for name in ("main.js", "tool.py", "page.html"):
        (project / name).write_text(f"// {name}\n")
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    app = type("App", (), {})()
    app.url, app.project, app.clients = debug_code_server.url, project, []
    yield app
    for client in app.clients:
        client.close()


def test_a_save_reaches_each_window_for_its_own_file(app):
    editors = [EditorClient(app.url, A), EditorClient(app.url, B)]
    uis = [UiClient(app.url, A), UiClient(app.url, B)]
    app.clients += editors + uis
    open_file(editors[0], app.project / "main.js")
    open_file(editors[1], app.project / "tool.py")
    quiet(*editors, *uis)
    before = uis[0].request("ui.host.runProfiles.get")["result"]
    assert (before["ok"], before["data"]["exists"], before["data"]["profiles"]) == (True, False, [])
    profiles = [{"profileId": "js", "runner": "node", "include": "*.js", "exec": "main.js"},
                {"profileId": "py", "runner": "python", "include": ["*.py"], "exec": "tool.py"}]
    saved = uis[0].request("ui.host.runProfiles.save", {"rawJson": json.dumps(profiles)})["result"]
    assert saved["ok"] is True and saved["data"]["exists"] is True and saved["data"]["validationError"] == ""
    assert json.loads((app.project / ".code_zov" / "run_profiles.json").read_text())["profiles"] == profiles
    quiet(*uis)
    states = [[p for p in ui.of(CHANGED) if p["source"] == "run_profiles_config_saved"] for ui in uis]
    assert [len(each) for each in states] == [1, 1]
    assert [(s[0]["profileId"], s[0]["path"], s[0]["matched"]) for s in states] == [
        ("js", str(app.project / "main.js"), True), ("py", str(app.project / "tool.py"), True)]
    assert states[0][0]["revision"] == states[1][0]["revision"] >= 1
    again = uis[1].request("ui.host.runProfiles.save", {"rawJson": json.dumps(profiles)})["result"]
    assert again["ok"] is True
    quiet(*uis)
    revisions = [[p["revision"] for p in ui.of(CHANGED) if p["source"] == "run_profiles_config_saved"] for ui in uis]
    assert revisions[0] == revisions[1] and revisions[0][1] == revisions[0][0] + 1


def test_refusals_and_the_page_preview_template(app):
    ui = UiClient(app.url, A)
    app.clients.append(ui)
    refused = ui.request("ui.host.runProfiles.save", {"rawJson": '[{"profileId": "x", "runner": "ruby"}]'})["result"]
    assert refused == {"ok": False, "error": "Invalid run profile config: Run profile x has unknown runner 'ruby'"}
    assert ui.request("ui.host.runProfiles.save", {})["result"] == {
        "ok": False, "error": "Run profile save requires rawJson"}
    installed = ui.request("ui.host.pagePreview.template.install", {"path": str(app.project / "page.html")})["result"]
    assert installed == {"ok": True, "data": {
        "profileId": "page-preview", "profilePath": str(app.project / ".code_zov" / "run_profiles.json"),
        "entry": "page.html", "created": True, "updated": True}}
    got = ui.request("ui.host.runProfiles.get")["result"]["data"]
    assert [p["profileId"] for p in got["profiles"]] == ["page-preview"] and got["validationError"] == ""
    (app.project / ".code_zov" / "run_profiles.json").write_text("[3]")
    broken = ui.request("ui.host.runProfiles.get")["result"]["data"]
    assert (broken["rawJson"], broken["validationError"], broken["profiles"]) == (
        "[3]", "Run profile at index 0 must be an object", [])


def test_state_and_stop_requests_on_a_running_profile(app, debug_code_server):
    (app.project / "serve.py").write_text("import time\nprint('up', flush=True)\ntime.sleep(600)\n")
    (app.project / ".code_zov").mkdir()
    (app.project / ".code_zov" / "run_profiles.json").write_text(json.dumps(
        [{"profileId": "srv", "runner": "python", "include": "*.py", "exec": "serve.py"}]))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    shell_id = debug.eval_bound("""
from app.apps.code_zov import native_shells, runner_profile_shell_manager as rm
from app.apps.code_zov.runner_profiles import load_run_profiles
""", """
s = await rm.ensure_runner_profile_shell(project_root=r, profile=load_run_profiles(r)[0], matched_path="serve.py")
result = [s.shell_id, (await (await native_shells.get_manager()).get_shell(s.shell_id)).pid]
""", r=str(app.project))
    shell_id, pid = shell_id
    ui = UiClient(app.url, A)
    app.clients.append(ui)
    state = ui.request("ui.host.runProfile.state.get", {"path": str(app.project / "serve.py")})["result"]
    assert state["ok"] is True and (state["data"]["running"], state["data"]["shellId"]) == (True, shell_id)
    refused = ui.request("ui.host.runProfile.stop", {"profileId": "srv", "shellId": "another"})["result"]
    assert refused == {"ok": False, "error": "Run profile shell changed before Stop"}
    stopped = ui.request("ui.host.runProfile.stop", {"profileId": "srv", "shellId": shell_id,
                                                     "projectPath": str(app.project)})["result"]
    assert stopped["ok"] is True and stopped["data"]["message"] == "Run profile 'srv' stopped"
    assert stopped["data"]["stoppedShellId"] == shell_id and stopped["data"]["running"] is False
    wait_for(lambda: not pid_alive(pid))
    # the velmor event bridge may still apply a hub snapshot taken before the stop; it settles
    wait_for(lambda: ui.request("ui.host.runProfile.state.get",
                                {"path": str(app.project / "serve.py")})["result"]["data"]["running"] is False or None)
