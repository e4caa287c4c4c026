"""Run, previews and the sidebar of the code app's IDE page in headless Debian chromium
(tests/e2e/browser/run_page.mjs) against the real server and worker, on a temporary git project:
Play of a file its profile runs, of one no profile owns and of one nothing runs; a restart; a run
followed in the other windows; what Play says of a program in the terminal gone when it ends; a
development server's page through its run-target tunnel until Stop; a Page Preview loaded afresh when
a project file changes; profiles added, refused, edited
and deleted; sidebar windows across a reload and two browser windows, the sandbox of an app's window,
and the sidebar hidden and shown. What the page did is checked on disk and against the server."""

import json
import os
import secrets
import shutil

import pytest
import websocket

from adapter.adapter_support import Adapter
from apps_support import Api, start_apps_server, wait_for, worker_entry, write_app
# The fixtures are used by name.
from code_app_support import code_server, debug_code_server, page_preview_turn  # noqa: F401
from code_app_support import WORKER_DIR, RuntimeDebug, node_runs_typescript, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import make_active_project
from ide_page_support import drive as drive_page
from ide_page_support import git, git_project
from run_target_support import free_port, preview_origin, preview_request, refused, silent_port

pytestmark = requires_worker


def drive(server, project, scenario, **extra):
    return drive_page("run_page", server, project, scenario, **extra)


def profiles_file(project):
    return project / ".code_zov" / "run_profiles.json"


def with_profiles(root, files, profiles):
    project = git_project(root, files)
    profiles_file(project).parent.mkdir()
    profiles_file(project).write_text(json.dumps({"version": 1, "profiles": profiles}, indent=2))
    return project


def site_project(workdir, port, files):
    """A project whose profile "web" serves its folder site/ on `port` with Python's HTTP server."""
    return with_profiles(
        workdir / "repo", files,
        [{"profileId": "web", "runner": "custom", "include": ["site/*"], "cwd": "site", "saveDrafts": "none",
          "exec": f"/usr/bin/python3 -m http.server {port} --bind 127.0.0.1", "port": port,
          "sidebarUrl": f"http://127.0.0.1:{port}/"}])


@pytest.fixture
def opened(code_server, server_env):
    """The code app started on `project` (given by the test) as its active project."""
    def start(project):
        make_active_project(server_env, project)
        start_code_app(Api(code_server))
        return code_server
    return start


NO_RUNNER = "No run profile or default runner for this file"


def test_play_runs_the_file_its_profile_owns_the_terminal_road_and_a_file_nothing_runs(opened, workdir):
    token = "token-" + secrets.token_hex(4)
    project = with_profiles(workdir / "repo", {"hello.py": "import sys\n", "free.py": f"print('{token}-free')\n",
                                               "notes.txt": "just text\n",
                                               "src/compose.ts": "export const compose = (a: number) => a;\n"},
                            [{"profileId": "hello", "runner": "custom", "include": ["hello.py"],
                              "exec": "/usr/bin/python3 hello.py"}])
    seen = drive(opened(project), project, "play_token", token=token, noRunner=NO_RUNNER)
    assert seen["dirtyBefore"] == "true" and seen["dirtyAfter"] == "false"
    assert "written to disk before launch" in seen["question"]
    assert (project / "hello.py").read_text() == f'import sys\nprint("{token}")\nraise SystemExit(3)\n'
    assert token in seen["output"] and "[exited with status 3]" in seen["output"]
    assert "[zov-run-profile]" not in seen["output"]
    assert (seen["status"], seen["tabSelected"], seen["viewState"]) == ("Exited with status 3", "true", "exited with status 3")
    assert "The active file will be written to disk before launch." in seen["fallbackQuestion"]
    assert (project / "free.py").read_text().endswith("# edited\n")
    # A TypeScript file with a Node that cannot run it: Play says why, and sends it to none.
    version, runs = node_runs_typescript()
    if not runs:
        assert seen["typescript"] == (f"{NO_RUNNER}: Node {version} ({shutil.which('node')}) runs TypeScript files "
                                      "only from 22.18 and 23.6 on")
        assert seen["typescriptTyped"] is False
    assert seen["noRunner"] == NO_RUNNER
    stored = json.loads(profiles_file(project).read_text())
    # "Don't ask again", once for the profile and once for files no profile owns
    assert stored["profiles"][0]["showSaveWarning"] is False and stored["fallback"] == {"showSaveWarning": False}


# Ctrl+S in Play's question, Review's Save All.
@pytest.mark.parametrize("via", ["play", "review"])
def test_a_save_the_page_asked_for_is_its_own_and_no_change_on_disk(opened, workdir, via):
    token = "token-" + secrets.token_hex(4)
    project = git_project(workdir / "repo", {"free.py": f"print('{token}')\n"})
    seen = drive(opened(project), project, "save_is_own", token=token, via=via)
    assert (project / "free.py").read_text() == f"print('{token}')\n# edited\n"
    assert seen["heldSaves"] >= 1 and seen["dirty"] == "false", seen
    assert "Reloaded: the file changed on disk." not in seen["notices"] and seen["bar"] is False, seen


def test_f5_in_a_box_over_the_editor_runs_no_file_behind_it(opened, workdir):
    project = git_project(workdir / "repo", {"lib.js": "export function area(r) {\n  return r * r;\n}\n"})
    seen = drive(opened(project), project, "f5_over_the_editor")
    assert seen["runs"] == 1, seen


def test_a_profile_run_over_a_deleted_file_says_it_was_deleted(opened, workdir):
    project = with_profiles(workdir / "repo", {"gone.py": "x = 1\n", "kept.py": "y = 2\n"},
                            [{"profileId": "quick", "runner": "custom", "include": ["kept.py"], "saveDrafts": "none",
                              "exec": "/usr/bin/python3 kept.py"}])
    seen = drive(opened(project), project, "run_over_a_deleted_file",
                 asks={"delete": lambda: (project / "gone.py").unlink()})
    assert seen["said"] == "gone.py was deleted: open a file that is on disk to run it with 'quick'.", seen


def test_a_second_run_of_a_running_profile_offers_a_restart(opened, workdir):
    project = with_profiles(workdir / "repo", {"loop.py": "import time\nprint('tick', flush=True)\ntime.sleep(600)\n"},
                            [{"profileId": "loop", "runner": "custom", "include": ["loop.py"], "saveDrafts": "none",
                              "exec": "/usr/bin/python3 loop.py"}])
    seen = drive(opened(project), project, "restart")
    assert seen["secondShell"] != seen["firstShell"]
    assert "Restart it?" in seen["question"] and seen["status"] == "Stopped."
    assert "tick" in seen["afterReload"] and "[stopped]" in seen["afterReload"]


def test_a_run_played_before_the_terminals_are_listed_stays_in_front_when_they_come(opened, workdir):
    project = with_profiles(workdir / "repo", {"loop.py": "import time\nprint('tick', flush=True)\ntime.sleep(600)\n"},
                            [{"profileId": "loop", "runner": "custom", "include": ["loop.py"], "saveDrafts": "none",
                              "exec": "/usr/bin/python3 loop.py"}])
    seen = drive(opened(project), project, "play_before_terminals")
    assert seen["inFront"] == "loop"


def test_a_run_started_in_one_window_shows_its_tab_and_output_in_the_others(opened, workdir):
    project = with_profiles(workdir / "repo", {"loop.py": "import time\nprint('tick', flush=True)\ntime.sleep(600)\n"},
                            [{"profileId": "loop", "runner": "custom", "include": ["loop.py"], "saveDrafts": "none",
                              "exec": "/usr/bin/python3 loop.py"}])
    seen = drive(opened(project), project, "other_windows")
    assert "tick" in seen["second"] and "tick" in seen["third"] and "tick" in seen["reloaded"]
    assert seen["secondShell"] == seen["shell"]
    assert seen["closedStays"] == 0
    # A person stopped it, in another window: not the status its signal left.
    assert seen["thirdEnd"] == "Stopped."


def test_what_play_says_of_a_program_in_the_terminal_goes_when_it_ends(opened, workdir):
    token = "token-" + secrets.token_hex(4)
    project = git_project(workdir / "repo", {"slow.py": f"import time\ntime.sleep(2)\nprint('{token}')\n"})
    profiles_file(project).parent.mkdir()
    profiles_file(project).write_text(json.dumps({"version": 1, "profiles": [], "fallback": {"showSaveWarning": False}}))
    seen = drive(opened(project), project, "terminal_command_ends", token=token)
    assert (seen["during"], seen["after"]) == ("Running active file in terminal", "cleared")


def test_a_file_two_profiles_own_runs_the_one_picked(opened, workdir):
    token = "token-" + secrets.token_hex(4)
    project = with_profiles(workdir / "repo", {"both.py": f"print('{token}')\n"},
                            [{"profileId": name, "runner": "custom", "include": ["both.py"], "saveDrafts": "none",
                              "exec": f"/usr/bin/python3 both.py {name}"} for name in ("first", "second")])
    seen = drive(opened(project), project, "choose")
    assert [choice.split("custom")[0] for choice in seen["choices"]] == ["first", "second"]
    assert token in seen["output"] and "[exited with status 0]" in seen["output"]
    assert seen["firstTabs"] == 0


def test_stop_while_play_waits_for_the_url_ends_play(opened, workdir):
    with silent_port() as port:
        project = with_profiles(
            workdir / "repo", {"slow.py": "import time\ntime.sleep(600)\n"},
            [{"profileId": "slow", "runner": "custom", "include": ["slow.py"], "saveDrafts": "none",
              "exec": "/usr/bin/python3 slow.py", "port": port, "sidebarUrl": f"http://127.0.0.1:{port}/"}])
        seen = drive(opened(project), project, "cancel")
        assert seen["waiting"] == "starting…"
        assert seen["cancelled"] == "The run was cancelled before it started."
        assert seen["again"] != seen["cancelled"]


def test_a_dev_server_preview_goes_through_the_tunnel_until_stop(opened, workdir):
    port = free_port()
    project = site_project(workdir, port, {
        "site/index.html": '<!doctype html><title>site</title><p>the site page</p><script src="/app.js"></script>\n',
        "site/app.js": "document.body.append(document.createTextNode('script ran'));\n"})
    server = opened(project)
    seen = drive(server, project, "preview", port=port)
    assert "the site page" in seen["frameText"] and "script ran" in seen["frameText"]
    origin, ticket = seen["src"].removesuffix("/").split("/preview/")
    assert origin.startswith("http://127.0.0.1:") and origin != server.url  # the route's own port
    assert "allow-scripts" in seen["sandbox"] and "allow-top-navigation" not in seen["sandbox"]
    assert [tab["kind"] for tab in seen["tabs"]] == ["url"] and seen["runState"] == "Running"
    assert seen["viewState"] == f"running at http://127.0.0.1:{port}/"
    assert seen["direct"] == []  # never the development server's own port
    assert (seen["sidebarSaid"], seen["runAgainOffered"]) == ("The preview of web ended with its run: Run it again", 1), seen
    wait_for(lambda: refused(port))
    with pytest.raises(websocket.WebSocketBadStatusException) as gone:
        websocket.create_connection(f"ws://127.0.0.1:{server.port}/api/run-targets/{ticket}/tunnel", timeout=30)
    assert gone.value.status_code == 404
    assert Api(server).data(Api(server).get("/api/run-targets/routes"))["groups"] == []


def test_an_address_on_a_running_profiles_port_opens_through_its_route(opened, workdir):
    port = free_port()
    project = site_project(workdir, port, {
        "site/index.html": "<!doctype html><title>site</title><p>the site page</p>\n",
        "site/other.html": "<!doctype html><title>other</title><p>the other page</p>\n"})
    server = opened(project)
    # Typed without a scheme (so https), and with one on another loopback name.
    seen = drive(server, project, "address_on_a_run_port",
                 addresses=[f"127.0.0.1:{port}/other.html", f"http://localhost:{port}/other.html?x=1"])
    assert seen["notes"] == []
    [route] = Api(server).data(Api(server).get("/api/run-targets/routes"))["groups"]
    ticket = route["primary"]["ticket"]
    origin = preview_origin(server, ticket)
    assert seen["sources"] == [f"{origin}/preview/{ticket}/", f"{origin}/preview/{ticket}/other.html",
                               f"{origin}/preview/{ticket}/other.html?x=1"]
    assert "the other page" in seen["frameText"]


def test_a_stopped_preview_says_it_was_stopped_and_its_address_offers_the_run_again(opened, workdir):
    port = free_port()
    project = site_project(workdir, port, {
        "site/index.html": "<!doctype html><title>site</title><p>the site page</p>\n",
        "site/other.html": "<!doctype html><title>other</title><p>the other page</p>\n"})
    server = opened(project)
    seen = drive(server, project, "stopped_preview", address=f"http://127.0.0.1:{port}/other.html")
    ended = "The preview ended with its run: Run it again"
    assert seen["note"] == ended
    assert (seen["runState"], seen["viewState"]) == ("Stopped.", "Stopped.")
    assert not any("Exited" in said for said in seen["said"]) and seen["said"][-1] == "web: Stopped."
    assert seen["endedAddress"] == {"status": 404, "text": ended}
    assert "the other page" in seen["again"]
    # The workbench's own route for the ended preview's ticket says the same.
    ticket = seen["src"].split("/preview/")[1].split("/")[0]
    answer = Api(server).get("/api/preview-origin", params={"ticket": ticket})
    assert (answer.status_code, answer.json()["error"]) == (404, ended)


def test_the_status_bar_and_the_editor_fit_at_800_by_600(opened, workdir):
    project = with_profiles(workdir / "a-project-folder-with-a-rather-long-name" / "repo", {"notes.txt": "just text\n"}, [])
    git(project, "checkout", "-q", "-b", "feature/the-status-bar-at-eight-hundred-by-six")
    seen = drive(opened(project), project, "narrow_window")
    for size, shown in seen["sizes"].items():
        assert shown["discardShown"] is not size.endswith("diff"), size
        assert (shown["past"], shown["clipped"], shown["discardOverLine"]) == ([], [], False), seen["sizes"]


def test_a_profiles_run_button_runs_it_with_a_diff_in_front(opened, workdir):
    token = "token-" + secrets.token_hex(4)
    project = with_profiles(workdir / "repo", {"hello.py": "import sys\n"},
                            [{"profileId": "hello", "runner": "custom", "include": ["hello.py"],
                              "exec": "/usr/bin/python3 hello.py"}])
    seen = drive(opened(project), project, "run_with_a_diff_in_front", token=token)
    assert seen["status"] == "Exited with status 0" and token in seen["output"]


def test_a_preview_is_on_an_origin_of_its_own_where_an_application_works_and_reaches_nothing_else(
        opened, code_server, workdir):
    port = free_port()
    site = ROOT / "tests" / "e2e" / "previews" / "preview_site.py"
    project = with_profiles(
        workdir / "repo", {"site/index.html": "<!doctype html><title>site</title>\n"},
        [{"profileId": "web", "runner": "custom", "include": ["site/*"], "cwd": "site", "saveDrafts": "none",
          "devRuntime": True, "exec": f"/usr/bin/python3 {site} {port} 127.0.0.1:{code_server.port}", "port": port,
          "sidebarUrl": f"http://127.0.0.1:{port}/"}])
    server = opened(project)
    api = Api(server)
    seen = drive(server, project, "preview_origin", port=port)
    ticket = seen["src"].split("/preview/")[1].split("/")[0]
    origin = preview_origin(server, ticket)
    assert origin != server.url and seen["src"].startswith(origin + "/preview/")
    # The ordinary application: its API with the script's cookie, the server's cookie after the form's
    # redirect (kept under the preview's own address), its storage across the way back.
    assert seen["api"] == "api ping cookie scripted=yes"
    assert seen["done"].startswith("name sam cookie ") and {"scripted=yes", "served=yes"} <= set(
        seen["done"].removeprefix("name sam cookie ").split("; "))
    assert seen["doneUrl"].startswith(seen["src"].rstrip("/")) and seen["doneUrl"].endswith("/done?name=sam")
    assert (seen["stored"], seen["storedAgain"], seen["storedAfterSave"]) == ("visits 1", "visits 2", "visits 3")
    assert seen["attackUrl"] == seen["src"].rstrip("/") + "/attack"
    # The hostile page: nothing of the workbench's page, storage, routes or namespaces.
    results = seen["results"]
    sent = {"post /api/settings"}
    assert {name for name, outcome in results.items() if not outcome.startswith("blocked")} == sent, results
    assert results["post /api/settings"] == "reached: sent" and "attacked" not in api.data(api.get("/api/settings"))
    assert seen["ideUrl"] == server.url + "/app/code_zov"
    # What the browser said of each refusal names the workbench, whose answer it was, where it names an address.
    assert seen["refusals"] and all(f"127.0.0.1:{code_server.port}" in refusal or "http" not in refusal
                                    for refusal in seen["refusals"]), seen["refusals"]
    # The preview listener serves a preview and its tunnel only, never the workbench, whatever it is sent.
    for path in ("/", "/app/code_zov", "/api/settings", "/api/apps/running", "/api/run-targets/routes",
                 "/api/framework_shells", "/api/app/code_zov/static/index.html",
                 "/api/app/code_zov/terminal_ws/socket.io/?EIO=4&transport=polling", "/socket.io/?EIO=4&transport=polling"):
        answer = preview_request("GET", origin, path,
                                 headers={"Cookie": server.cookie, "Authorization": f"Bearer {server.token}"})
        assert answer.status_code == 404, path
    assert preview_request("GET", origin, "/preview/" + "0" * 64 + "/").status_code == 404


def test_a_page_preview_loads_afresh_when_a_project_file_changes_on_disk(page_preview_turn, opened, workdir):
    project = with_profiles(workdir / "repo", {"index.html": '<!doctype html><p id="v">first</p>\n'},
                            [{"profileId": "page", "runner": "pagePreview", "include": ["index.html"],
                              "showSaveWarning": False}])
    server = opened(project)

    def change():
        (project / "index.html").write_text('<!doctype html><p id="v">second</p>\n')

    seen = drive(server, project, "page_preview_reload", asks={"change": change})
    assert (seen["before"], seen["after"]) == ("first", "second")


def test_profiles_are_added_refused_on_their_field_edited_and_deleted(opened, workdir):
    project = git_project(workdir / "repo", {"README.md": "# demo\n"})
    seen = drive(opened(project), project, "profiles")
    assert "api" in seen["added"]
    # The form's shape on disk: the preview's port taken from its URL, the environment an object.
    assert seen["afterAdd"]["profiles"] == [{"profileId": "api", "runner": "custom", "include": ["api/*.py"],
                                             "saveDrafts": "included", "showSaveWarning": True, "devTools": False,
                                             "exec": "/usr/bin/python3 api/main.py", "cwd": "api",
                                             "env": {"MODE": "test"}, "sidebarUrl": "http://127.0.0.1:8765/",
                                             "devRuntime": False, "runningBehavior": "just save", "port": 8765}]
    edited = seen["afterEdit"]["profiles"][0]
    assert (edited["port"], edited["sidebarUrl"]) == (8765, "http://127.0.0.1:8765/api/")
    assert seen["portError"] == "Invalid run profile config: Run profile api port must be between 1 and 65535"
    assert seen["portInvalid"] == "true"
    assert seen["left"] == ["page-preview"]
    stored = json.loads(profiles_file(project).read_text())
    assert [profile["profileId"] for profile in stored["profiles"]] == ["page-preview"]
    assert stored["profiles"][0]["runner"] == "pagePreview"


@pytest.fixture
def sidebar_server(server_env, workdir):
    """The code app with one more app in the catalog, "notes", whose worker answers every page."""
    apps = workdir / "apps"
    write_app(apps, "notes", {"id": "notes", "name": "Notes", "readiness_support": "pipe"},
              worker=worker_entry("pipe", {"TEST_READINESS": "pipe"}))
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}")
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps", apps])
    yield server
    if server.proc.poll() is None:
        server.stop()


def test_sidebar_windows_survive_a_reload_and_follow_another_browser_window(sidebar_server, server_env, workdir):
    project = git_project(workdir / "repo", {"README.md": "# demo\n"})
    make_active_project(server_env, project)
    start_code_app(Api(sidebar_server))
    seen = drive(sidebar_server, project, "sidebar", webUrl=sidebar_server.url + "/api/health")
    app, page = seen["opened"]
    assert (app["title"], app["kind"], page["kind"]) == ("Notes", "app", "url")
    assert seen["urlSrc"] == sidebar_server.url + "/api/health"
    # The app's own page, in a frame that may run its scripts on its origin but not navigate the IDE away.
    assert (seen["appFrame"]["src"], seen["appFrame"]["visible"]) == ("/app/notes", True)
    sandbox = seen["appFrame"]["sandbox"].split()
    assert {"allow-scripts", "allow-same-origin"} <= set(sandbox) and "allow-top-navigation" not in sandbox
    assert [tab["host"] for tab in seen["reloaded"]] == [app["host"], page["host"]]
    assert [tab["host"] for tab in seen["second"]] == [app["host"], page["host"]]
    assert [tab["host"] for tab in seen["moved"]] == [page["host"], app["host"]]
    assert [tab["host"] for tab in seen["followed"]] == [page["host"]]
    assert seen["cwd"] == str(project)
    assert seen["widthAfter"] >= seen["widthBefore"] + 100
    assert seen["narrow"]["#sidebar"]["right"] <= 800 and seen["narrow"]["#editor"]["width"] >= 200
    assert seen["fileOpen"] == {"ok": True} and seen["openedInEditor"] == str(project / "README.md")
    (mention,) = seen["mentions"]
    assert (mention["path"], mention["source"], mention["target"]) == (str(project / "README.md"), "editor",
                                                                       {"hostId": app["host"]})


def test_a_web_address_that_carries_its_scheme_is_taken_as_it_is(opened, workdir):
    project = git_project(workdir / "repo", {"README.md": "# demo\n"})
    server = opened(project)
    url = server.url + "/api/health"
    where = url.split("://", 1)[1]
    # Over the selected "https://", after it, and typed without a scheme (which then is https).
    seen = drive(server, project, "web_address_typed",
                 addresses=[["pasted", url], ["after", url + "?after"], ["typed", where + "?typed"]])
    assert seen["sources"] == [url, url + "?after"]
    assert seen["notes"] == [f"https://{where}?typed is on this machine's loopback and has no route through the server. "
                             "Give its run profile a port, and the preview goes through the server's tunnel."]
    assert seen["titles"] == [where.split("/", 1)[0]] * 3


def test_extension_webviews_open_in_sidebar_windows_and_close_with_them(debug_code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"README.md": "# demo\n"})
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    (workdir / "adapter").mkdir()
    adapter = Adapter(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir), workdir / "adapter")
    adapter.use_scripted()
    adapter.script({"vscode.webview.dispose": [{"result": {"closed": ["surface-1"]}}, {"error": "no webview surface-2"}]})
    try:
        assert adapter.ensure(adapter.project())["state"]["status"] == "ready"
        url = debug_code_server.url + "/api/health"
        seen = drive(debug_code_server, project, "webview", webUrl=url, adapterLog=str(adapter.log_path))
    finally:
        adapter.kill_all()
    assert seen["made"] == ["webview-1", "webview-2"]
    assert [(tab["title"], tab["kind"]) for tab in seen["tabs"]] == [("Preview", "url"), ("Outline", "url")]
    assert seen["src"] == seen["reloadedSrc"] == url
    assert "allow-scripts" in seen["sandbox"] and "allow-top-navigation" not in seen["sandbox"]
    client = seen["clientInstanceId"]
    forwarded = [(request["method"], request["params"]) for request in adapter.requests()
                 if request["method"].startswith("vscode.webview.")]
    assert forwarded == [("vscode.webview.clientState.reset", {"clientInstanceId": client, "source": client}),
                         ("vscode.webview.dispose", {"surfaceId": "surface-1", "source": client}),
                         ("vscode.webview.dispose", {"surfaceId": "surface-2", "source": client})]
    assert seen["refused"] == "The extension was not told its view closed: no webview surface-2"
    assert seen["left"] == []


def test_the_sidebar_follows_the_window_to_another_project(opened, workdir):
    project = git_project(workdir / "repo", {"README.md": "# demo\n"})
    other = git_project(workdir / "other", {"NOTES.md": "# other\n"})
    seen = drive(opened(project), project, "cwd_switch", other=str(other))
    assert (seen["before"], seen["after"]) == (str(project), str(other))


def test_the_sidebar_is_hidden_and_shown_by_its_button_and_its_command(opened, workdir):
    project = git_project(workdir / "repo", {"README.md": "# demo\n"})
    seen = drive(opened(project), project, "sidebar_toggle")
    assert seen["initial"] == {"shown": False, "pressed": "false", "split": False}
    shown, hidden = {"shown": True, "pressed": "true", "split": True}, {"shown": False, "pressed": "false", "split": False}
    assert seen["clicked"] == seen["reloadedShown"] == shown
    assert seen["commanded"] == seen["reloadedHidden"] == hidden
    assert seen["keyed"] == shown

