"""The request context and the state projection, on a real project file, the history store's
active project and shell facts recorded as the velmor event bridge records them."""

import asyncio
import os

import pytest

from app.apps.code_zov import run_profile_state as state
from app.apps.code_zov.runner_profiles import RunProfileConflictError
from app.apps.code_zov.stores import get_history_store
from app.libs import pipe_runtime
from app.libs.pipe_protocol import decode_envelope, success_response
from app.libs.pipe_transport import StdioEnvelopeTransport
from app.tests.libs.pipe_support import SERVER, WORKER, FrameLog
from app.tests.run_profiles.support import node


@pytest.mark.parametrize("data, path", [(None, None), ([], None), ("x", None), ({"path": "  "}, None),
                                        ({"path": " a.py"}, " a.py"), ({"path": 3}, None)])
def test_request_context(project, data, path):
    assert state.run_profile_request_context(data) == (project.resolved, path)


def test_active_project_forms(project, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    get_history_store().set_active_project("~/proj/")
    assert state._active_project() == project.resolved
    monkeypatch.setattr(get_history_store(), "get_active_project", lambda: "  ")
    assert state.run_profile_request_context({"path": "/x"}) == (None, "/x")
    assert state.resolve_run_profile_match({"path": "/x"}) is None


@pytest.mark.parametrize("data, expected", [
    ({"profileId": " b ", "runCurrentFile": True}, None), ({"profileId": " b ", "runCurrentFile": "true"}, "b"),
    ({"profileId": 5}, RunProfileConflictError), ({"profileId": "c"}, "c"), ({}, RunProfileConflictError)])
def test_resolving_the_profile_of_a_request(project, data, expected):
    project.profiles(node("a", "*.js"), node("b", "main.js"), node("c", "other/"))
    request = {"path": str(project.root / "main.js"), **data}
    if expected is RunProfileConflictError:
        with pytest.raises(RunProfileConflictError):
            state.resolve_run_profile_match(request)
    else:
        match = state.resolve_run_profile_match(request)
        assert (match and match.profile.profile_id) == expected


def project_for(domain, data=None, **options):
    return domain.run(state.build_run_profile_state_projection(data, **options))


def test_empty_projections(project, domain):
    get_history_store().set_active_project(None)
    assert project_for(domain, {"path": "rel/a.py", "includeAllProfiles": True}) == {
        "projectPath": "", "path": "rel/a.py", "matched": False, "running": False, "profileId": "", "runner": "",
        "shellId": "", "label": "", "selectionRequired": False, "candidateScope": "owners", "candidates": [],
        "runningProfiles": [], "shellStateReady": False, "stoppedShellIds": []}
    get_history_store().set_active_project(str(project.root))
    empty = project_for(domain, {"includeAllProfiles": True})
    assert (empty["projectPath"], empty["matched"], empty["candidates"], empty["candidateScope"]) == (
        project.resolved, False, [], "all")


@pytest.mark.parametrize("running, primary, is_running, selection", [
    ({}, "", False, True), ({"s1": "a"}, "a", True, True), ({"s1": "a", "s2": "b"}, "", True, True)])
def test_two_owners(project, domain, running, primary, is_running, selection):
    project.profiles(node("a", "*.js"), node("b", "main.js"), node("c", "lib/**"))
    project.running(running)
    result = project_for(domain, {"path": str(project.root / "main.js")})
    assert (result["profileId"], result["running"], result["selectionRequired"], result["matched"]) == (
        primary, is_running, selection, True)
    assert [c["profileId"] for c in result["candidates"]] == ["a", "b"]


def test_one_owner_running_and_not(project, domain):
    project.profiles(node("a", "*.js"), {"profileId": "pp", "runner": "pagePreview", "include": "*.html"},
                     node("c", "lib/**"))
    project.running({"s-pp": "pp", "s-c": "c"})
    result = project_for(domain, {"path": str(project.root / "index.html")})
    entry = {"profileId": "pp", "runner": "pagePreview", "entry": "index.html", "running": True, "shellId": "s-pp",
             "shellLabel": project.label("pp", "pagePreview")}
    assert result == {
        "projectPath": project.resolved, "path": str(project.root.resolve() / "index.html"), "matched": True,
        "running": True, "profileId": "pp", "runner": "pagePreview", "shellId": "s-pp",
        "label": project.label("pp", "pagePreview"), "selectionRequired": False, "candidateScope": "owners",
        "candidates": [{**entry, "ownsActiveFile": True}],
        "runningProfiles": [entry, {"profileId": "c", "runner": "node", "entry": "", "running": True,
                                    "shellId": "s-c", "shellLabel": project.label("c")}],
        "shellStateReady": True, "stoppedShellIds": []}
    idle = project_for(domain, {"path": str(project.root / "x.js"), "includeAllProfiles": True})
    assert (idle["matched"], idle["running"], idle["profileId"], idle["shellId"], idle["label"]) == (
        True, False, "a", "", project.label("a"))
    assert [(c["profileId"], c["ownsActiveFile"]) for c in idle["candidates"]] == [
        ("a", True), ("pp", False), ("c", False)]
    assert idle["candidates"][2] is not idle["runningProfiles"][1]


def test_failures_and_relative_paths(project, domain, monkeypatch):
    project.profiles(node("a", "sub/a.js"))
    with pytest.raises(ValueError, match="Active file is outside the project"):
        project_for(domain, {"path": "/elsewhere/a.js"})
    (project.root / "sub").mkdir()
    monkeypatch.chdir(project.root / "sub")
    assert project_for(domain, {"path": "a.js"})["profileId"] == "a"
    (project.root / ".code_zov" / "run_profiles.json").write_text("[{}]")
    with pytest.raises(ValueError, match="is missing profileId"):
        project_for(domain, {"path": str(project.root / "a.js")})


def test_the_projected_path_follows_a_link_swapped_in_since(project, domain):
    # A file's path is resolved at every request, not kept as a root is until the next switch.
    (project.root / "b.js").write_text("")
    (project.root / "a.js").write_text("")
    assert project_for(domain, {"path": str(project.root / "a.js")})["path"] == f"{project.resolved}/a.js"
    (project.root / "a.js").unlink()
    (project.root / "a.js").symlink_to("b.js")
    assert project_for(domain, {"path": str(project.root / "a.js")})["path"] == f"{project.resolved}/b.js"


@pytest.fixture
def pipe(monkeypatch):
    from app.apps.code_zov.host import run_target_service

    # releases publish route snapshots; none here, so no lock of this loop outlives the test
    monkeypatch.setattr(run_target_service, "_run_target_routes_emitter", None)
    log = FrameLog()
    pipe_runtime.configure(lambda envelope: None, WORKER)
    pipe_runtime.configure_transport(StdioEnvelopeTransport(log))
    yield log
    pipe_runtime.configure(lambda envelope: None, WORKER)


def test_stale_routes_are_released_only_once_the_facts_are_ready(project, domain, pipe):
    project.profiles({"profileId": "pp", "runner": "pagePreview", "include": "*.html"}, node("plain", "*.js"),
                     node("routed", "*.ts", port=5173, sidebarUrl="http://127.0.0.1:5173/"), node("up", "*.py"))
    project.running({"s-up": "up"}, ready=False)
    project_for(domain, reconcile_stale_route=True)
    assert pipe.replies() == []
    project.running({"s-up": "up"})
    pending = asyncio.run_coroutine_threadsafe(state.build_run_profile_state_projection(reconcile_stale_route=True),
                                               domain.loop)
    requests = [decode_envelope(frame) for frame in pipe.wait(2)]
    assert sorted(r.params["ownerId"] for r in requests) == sorted([project.label("pp", "pagePreview"),
                                                                    project.label("routed")])
    assert {r.method for r in requests} == {"runTarget.route.release"}
    assert pipe_runtime.accept_response(success_response(requests[0], SERVER, {"released": True}))
    assert pipe_runtime.accept_response(success_response(requests[1], SERVER, "not an object"))
    assert pending.result(30)["shellStateReady"] is True


def test_a_failing_release_still_projects(project, domain):
    project.profiles({"profileId": "pp", "runner": "pagePreview", "include": "*.html"})
    project.running({})
    assert project_for(domain, reconcile_stale_route=True)["projectPath"] == project.resolved
