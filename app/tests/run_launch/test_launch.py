"""The run-profile launch on a real project, shell facts and sidebar window store: every answer shape
and failure road, with the velmor runtime and the server's registry recording, real local servers
for the URL wait, and the published state sources recorded."""

import asyncio
import dataclasses

import pytest

from app.apps.code_zov import run_profile_events, run_profile_surfaces
from app.apps.code_zov.host import runner_profiles_backend as backend
from app.apps.code_zov.runner_profiles import match_run_profile
from app.tests.run_launch.support import TICKETS, Runtime, StatusServer
from app.tests.run_profiles.support import node


@pytest.fixture
def launch(project, sidebars, facts, domain, monkeypatch):
    """Runs a launch of the profile owning `x.js` and answers (result, runtime, published sources)."""
    sidebars.history.set_active_project(str(project.root))
    project.runtime = Runtime(monkeypatch)
    published = []

    async def refresh(data=None, *, source, **options):
        published.append(source)
        return {"source": source}

    monkeypatch.setattr(run_profile_events, "refresh_run_profile_state", refresh)
    project.published = published
    project.servers = []

    def go(path="x.js", **changes):
        match = match_run_profile(project.root, project.root / path)
        if changes:  # a shape the configuration refuses but a match may still carry
            match = dataclasses.replace(match, profile=dataclasses.replace(match.profile, **changes))
        return domain.run(backend.handle_runner_profile_run_request(match, source_name="client"))
    project.go = go
    project.run_coroutine = domain.run

    def server(status=200):
        server = StatusServer(status)
        project.servers.append(server)
        return server
    project.server = server
    yield project
    for server in project.servers:
        server.close()


def surface(project, pid="a"):
    slot = run_profile_surfaces._sidebar_slots().get(run_profile_surfaces.run_profile_surface_host_id(project.root, pid))
    return run_profile_surfaces._surface_from_slot(slot)


@pytest.mark.parametrize("port, with_url", [(None, False), (5173, False), (None, True), (5173, True)])
def test_runner_shapes(launch, port, with_url):
    server = launch.server() if with_url else None
    url = server.url if server else ""
    if port and server:
        port = server.server.server_address[1]
    launch.profiles(node("a", "*.js", sidebarUrl=url, cwd=""))
    result = launch.go(port=port)
    data = result["data"]
    assert result["ok"] is True and list(data) == [
        "action", "matched", "running", "profileId", "runner", "shell_id", "reused", "exec", "cwd", "matchedPath",
        "path", "sidebar", "command_preview", "message"]
    assert (data["action"], data["shell_id"], data["reused"], data["matchedPath"], data["path"]) == (
        "runProfile", "s1", False, "x.js", str(launch.root / "x.js"))
    assert data["message"] == "Run profile 'a' started" + (f"; opened {url}" if url else "")
    registered = [params for method, params in launch.runtime.calls if method == "runTarget.routes.register"]
    if port:
        assert registered[0]["primaryUrl"] == (url or f"http://127.0.0.1:{port}/")
    else:
        assert registered == []
    if with_url:
        assert data["sidebar"]["ok"] is True and surface(launch)["shellId"] == "s1"
        slot = data["sidebar"]["slot"]
        assert ("runTargetRoute" in slot and slot["runTargetRoute"]["relayGroupId"] == TICKETS[0]) is bool(port)
    else:
        assert data["sidebar"] is None and surface(launch) == {}
    assert launch.published == ["client:run_profile_started"]


def test_a_reused_shell_and_a_refused_profile(launch):
    url = launch.server().url
    launch.profiles(node("a", "*.js", sidebarUrl=url), node("b", "*.ts", cwd="missing"))
    launch.runtime.running[launch.label("a")] = "s-old"
    data = launch.go()["data"]
    assert (data["shell_id"], data["reused"], data["message"]) == ("s-old", True,
                                                                   f"Run profile 'a' already running; opened {url}")
    assert launch.go("y.ts") == {"ok": False, "error": "Run profile 'b' cwd does not exist: missing",
                                 "data": {"profileId": "b", "runner": "node"}}
    assert launch.runtime.methods() == [] and launch.published == ["client:run_profile_started"]


@pytest.mark.parametrize("reused", [False, True])
def test_route_failure(launch, reused):
    launch.profiles(node("a", "*.js", port=5173, sidebarUrl="http://127.0.0.1:5173/"))
    if reused:
        launch.runtime.running[launch.label("a")] = "s-old"
    launch.runtime.fail_routes = RuntimeError("registry down")
    result = launch.go()
    stopped = "" if reused else "; profile stopped"
    assert result == {"ok": False, "error": f"Run target route setup failed{stopped}: registry down",
                      "data": {"profileId": "a", "runner": "node"}}
    if reused:
        assert launch.runtime.methods() == ["runTarget.routes.register"] and launch.published == []
        assert launch.runtime.running == {launch.label("a"): "s-old"}
    else:
        # no clean-up on this road: no release, no surface close; the launch's own shell is stopped
        assert launch.runtime.methods() == ["start", "runTarget.routes.register", "terminate"]
        assert launch.published == ["client:route_setup_failed"] and launch.runtime.running == {}


@pytest.mark.parametrize("reused", [False, True])
def test_a_url_that_never_answers(launch, monkeypatch, reused):
    monkeypatch.setattr(run_profile_surfaces, "READINESS_TIMEOUT_SECONDS", 0.3)
    server = launch.server(404)
    launch.profiles(node("a", "*.js", port=server.server.server_address[1], sidebarUrl=server.url))
    if reused:
        launch.runtime.running[launch.label("a")] = "s-old"
    result = launch.go()
    assert result["error"] == "Run profile URL setup failed: Run profile 'a' URL was not ready: HTTP 404"
    shell = "s-old" if reused else "s1"
    release = ("runTarget.route.release", {"ownerId": launch.label("a"), "shellId": shell})
    expected = [("runTarget.routes.register")] + [release] + ([] if reused else [("terminate", shell)])
    assert [c if c[0] == "runTarget.route.release" or c[0] == "terminate" else c[0]
            for c in launch.runtime.calls if c[0] != "start"] == expected
    assert launch.published == ["run_profile_launch_failed"] and surface(launch) == {}


def test_page_preview(launch, monkeypatch):
    waited = []

    async def answered(**kwargs):  # the preview's fixed port is not this test's to bind
        waited.append(kwargs["url"])

    monkeypatch.setattr(run_profile_surfaces, "wait_for_run_profile_url", answered)
    launch.profiles({"profileId": "pp", "runner": "pagePreview", "include": ["*.html"], "entry": "index.html"})
    data = launch.go("index.html")["data"]
    assert list(data) == ["action", "matched", "running", "profileId", "runner", "shell_id", "url", "reused", "entry",
                          "path", "matchedPath", "sidebar", "command_preview"]
    assert (data["action"], data["url"], data["command_preview"], waited) == (
        "pagePreview", "http://127.0.0.1:3000/", "Page Preview index.html", ["http://127.0.0.1:3000/"])
    (register,) = [p for m, p in launch.runtime.calls if m == "runTarget.routes.register"]
    assert (register["primaryPort"], register["additionalPorts"]) == (3000, [
        {"port": 24678, "label": "Vite / HMR", "originalUrl": "http://127.0.0.1:24678/"}])
    assert data["sidebar"]["slot"]["title"] == "Page Preview" and launch.published == ["client:page_preview_started"]
    launch.runtime.fail_routes = RuntimeError("registry down")
    launch.runtime.running.clear()
    failed = launch.go("index.html")
    assert failed["error"] == "Page Preview URL setup failed: registry down"
    assert launch.runtime.methods()[-3:] == ["runTarget.routes.register", "runTarget.route.release", "terminate"]


def test_a_port_conflict_passes_through(launch):
    launch.profiles({"profileId": "pp", "runner": "pagePreview", "include": ["*.html"], "entry": "index.html"})
    launch.runtime.running["page-preview:code_zov:elsewhere:x"] = "s-other"
    with pytest.raises(RuntimeError, match="^Page Preview already has a running port 3000 shell"):
        launch.go("index.html")


def test_a_cancelled_url_wait_ends_unanswered_and_undoes_nothing(launch, domain):
    server = launch.server(404)
    launch.profiles(node("a", "*.js", port=server.server.server_address[1], sidebarUrl=server.url))
    match = match_run_profile(launch.root, launch.root / "x.js")

    async def scenario():
        task = asyncio.get_running_loop().create_task(
            backend.handle_runner_profile_run_request(match, source_name="client"))
        while not run_profile_surfaces._readiness_tasks:
            await asyncio.sleep(0.01)
        run_profile_surfaces.cancel_run_profile_url_readiness(launch.root, "a")
        try:
            await task
        except asyncio.CancelledError:
            return "cancelled"
        return "answered"

    assert domain.run(scenario()) == "cancelled"
    assert launch.runtime.methods() == ["start", "runTarget.routes.register"]
    assert launch.runtime.running == {launch.label("a"): "s1"} and launch.published == []


def test_maybe_handle(launch):
    url = launch.server().url
    launch.profiles(node("a", "*.js", sidebarUrl=url), node("b", "main.js"))
    root = launch.root
    answers = {}
    for name, data in {"conflict": {"path": str(root / "main.js")}, "gone": {"path": str(root / "x.js"), "profileId": "z"},
                       "none": {"path": str(root / "x.txt")}, "current": {"path": str(root / "x.js"),
                                                                          "runCurrentFile": True},
                       "chosen": {"path": str(root / "x.txt"), "profileId": " a "}}.items():
        answers[name] = launch.run_coroutine(backend.maybe_handle_runner_profile_run_request(data, source_name="c"))
    assert answers["conflict"]["data"]["action"] == "selectRunProfile"
    assert answers["gone"] == {"ok": False, "error": "Run profile 'z' no longer exists"}
    assert answers["none"] is None and answers["current"] is None
    assert answers["chosen"]["data"]["profileId"] == "a" and answers["chosen"]["data"]["matchedPath"] == "x.txt"
