"""The run-profile back end's selection answer, state and stop requests and failed-launch clean-up,
on a real project and shell facts; the velmor runtime is a recording manager behind the shell
managers' hooks, the server's registry a recording `call_async`."""

import pytest

from app.apps.code_zov import run_profile_events, run_profile_stops
from app.apps.code_zov.host import runner_profiles_backend as backend
from app.apps.code_zov.run_profile_state import build_run_profile_state_projection
from app.apps.code_zov.runner_profiles import match_run_profile
from app.libs import pipe_runtime
from app.tests.run_launch.support import Runtime
from app.tests.run_profiles.support import node


def run(domain, coroutine):
    return domain.run(coroutine)


def test_selection_responses(project, domain):
    project.profiles(node("a", "*.js"), node("b", "main.js"), node("c", "lib/**"))
    project.running({"s-b": "b"})
    request = {"path": str(project.root / "main.js")}
    owners = run(domain, backend.build_run_profile_selection_response(request))["data"]
    assert (owners["action"], [c["profileId"] for c in owners["candidates"]], owners["includeRunCurrentFile"],
            owners["message"]) == ("selectRunProfile", ["a"], False, "Choose which Run Profile owns this file")
    every = run(domain, backend.build_run_profile_selection_response(request, include_all_profiles=True))["data"]
    assert [c["profileId"] for c in every["candidates"]] == ["a", "c"] and every["includeRunCurrentFile"] is True
    assert request == {"path": str(project.root / "main.js")}
    assert run(domain, backend.build_run_profile_selection_response([]))["data"]["candidates"] == []


def test_state_request_takes_the_clients_foreground(project, domain, monkeypatch):
    from app.apps.code_zov import open_state_backend

    project.profiles(node("a", "*.js"))
    monkeypatch.setattr(open_state_backend, "read_client_foreground",
                        lambda root, client, reason: {"path": str(project.root / "x.js"), "reason": reason})
    for data in ({}, {"path": "  "}, {"path": 3}):
        answer = run(domain, backend.handle_run_profile_state_get_request(data, source_name="client_aaaaaaaaaaaa"))
        assert answer["ok"] is True and answer["data"]["profileId"] == "a"
    (project.root / ".code_zov" / "run_profiles.json").write_text("[1]")
    assert run(domain, backend.handle_run_profile_state_get_request({"path": "x.js"}, source_name="c")) == {
        "ok": False, "error": "Run profile at index 0 must be an object"}


@pytest.mark.parametrize("data, message", [
    ({"projectPath": "/elsewhere", "profileId": "a"}, "Run profile project changed before Stop"),
    ({"profileId": "gone"}, "Run profile 'gone' no longer exists"),
    ({"path": "MAIN"}, "Run profile conflict for main.js: a, b"),
    ({"path": "main.js", "runCurrentFile": True}, "Active file has no matching run profile"),
    ({"path": "x.txt"}, "Active file has no matching run profile"),
    ({"profile_id": "a", "shellId": "other"}, "Run profile shell changed before Stop"),
])
def test_stop_refusals_change_nothing(project, domain, monkeypatch, data, message):
    project.profiles(node("a", "*.js"), node("b", "main.js"))
    runtime = Runtime(monkeypatch)
    runtime.running[project.label("a")] = "s-a"
    project.running({"s-a": "a"})
    if data.get("path") == "MAIN":
        data = {"path": str(project.root / "main.js")}
    elif "path" in data:
        data = {**data, "path": str(project.root / data["path"])}
    assert run(domain, backend.handle_run_profile_stop_request(data, source_name="c")) == {"ok": False,
                                                                                           "error": message}
    assert runtime.calls == []


def test_stop_a_routed_profile(project, domain, monkeypatch, events):
    project.profiles(node("a", "*.js", port=5173, sidebarUrl="http://127.0.0.1:5173/"), node("b", "*.py"))
    runtime = Runtime(monkeypatch)
    runtime.running[project.label("a")] = "s-a"
    project.running({"s-a": "a"})
    answer = run(domain, backend.handle_run_profile_stop_request(
        {"projectPath": str(project.root) + "/", "profileId": "", "profile_id": "a", "shellId": "s-a",
         "path": str(project.root / "x.js")}, source_name="c"))
    data = answer["data"]
    assert list(data)[-5:] == ["stopped", "stoppedProfileId", "stoppedRunner", "stoppedShellId", "message"]
    assert (data["stopped"], data["stoppedShellId"], data["message"], data["source"]) == (
        True, "s-a", "Run profile 'a' stopped", "run_profile_stopped")
    assert data["running"] is False and data["profileId"] == "a"
    assert runtime.calls == [("terminate", "s-a"),
                             ("runTarget.route.release", {"ownerId": project.label("a"), "shellId": "s-a"})]
    again = run(domain, backend.handle_run_profile_stop_request({"profileId": "a"}, source_name="c"))["data"]
    assert (again["stopped"], again["message"]) == (False, "Run profile 'a' is not running")


def test_a_stopped_run_s_shell_is_in_every_later_state_and_a_refusal_or_a_failed_launch_adds_none(
        project, domain, monkeypatch, events):
    project.profiles(node("a", "*.js"), node("b", "*.py"))
    runtime = Runtime(monkeypatch)
    runtime.running[project.label("a")] = "s-a"
    project.running({"s-a": "a"})
    assert run(domain, backend.handle_run_profile_stop_request({"profileId": "a", "shellId": "other"},
                                                               source_name="c"))["ok"] is False
    run(domain, backend._cleanup_failed_launch(match=match_run_profile(project.root, project.root / "x.js"),
                                               shell_id="s-a", shell_label=project.label("a"), reused=False))
    assert run(domain, build_run_profile_state_projection({}))["stoppedShellIds"] == []
    runtime.running[project.label("a")] = "s-a"
    project.running({"s-a": "a"})
    stopped = run(domain, backend.handle_run_profile_stop_request({"profileId": "a"}, source_name="c"))["data"]
    # The stop's own answer already says so, and so does every state after it (the one pushed included).
    assert stopped["stoppedShellIds"] == ["s-a"]
    later = run(domain, backend.handle_run_profile_state_get_request({"path": str(project.root / "x.js")},
                                                                   source_name="c"))
    assert later["data"]["stoppedShellIds"] == ["s-a"], later


def test_the_stopped_shells_kept_are_the_newest_few():
    run_profile_stops.reset_stopped_shells()
    for index in range(40):
        run_profile_stops.note_stopped_on_request(f"s-{index}")
    run_profile_stops.note_stopped_on_request("s-10")  # again: it moves to the end
    run_profile_stops.note_stopped_on_request("")
    kept = run_profile_stops.stopped_shell_ids()
    assert len(kept) == 32 and kept[-1] == "s-10" and kept[0] == "s-8" and "s-7" not in kept
    run_profile_stops.reset_stopped_shells()


def test_stop_of_a_shell_that_already_ended(project, domain, monkeypatch, events):
    project.profiles(node("b", "*.py"))
    runtime = Runtime(monkeypatch)
    project.running({"s-b": "b"})  # the facts still name it; the runtime no longer runs it
    data = run(domain, backend.handle_run_profile_stop_request({"profileId": "b"}, source_name="c"))["data"]
    assert (data["stopped"], data["stoppedShellId"]) == (True, "s-b")
    assert runtime.calls == []  # no port: no release


@pytest.mark.parametrize("runner, reused, terminated", [("node", False, True), ("node", True, False),
                                                        ("pagePreview", False, True)])
def test_cleanup_after_a_failed_launch(project, domain, monkeypatch, events, runner, reused, terminated):
    profile = node("a", "*.js") if runner == "node" else {"profileId": "a", "runner": "pagePreview", "include": "*.js"}
    project.profiles(profile)
    runtime = Runtime(monkeypatch)
    label = project.label("a", runner)
    runtime.running[label] = "s-a"
    match = match_run_profile(project.root, project.root / "x.js")
    run(domain, backend._cleanup_failed_launch(match=match, shell_id="s-a", shell_label=label, reused=reused))
    assert runtime.calls[0] == ("runTarget.route.release", {"ownerId": label, "shellId": "s-a"})
    assert (("terminate", "s-a") in runtime.calls) is terminated


def test_cleanup_ends_at_a_failing_stop(project, domain, monkeypatch, events):
    project.profiles(node("a", "*.js"))
    runtime = Runtime(monkeypatch, fail_terminate=True)
    runtime.running[project.label("a")] = "s-a"
    match = match_run_profile(project.root, project.root / "x.js")
    with pytest.raises(RuntimeError, match="terminate failed"):
        run(domain, backend._cleanup_failed_launch(match=match, shell_id="s-a", shell_label="l", reused=False))


def test_best_effort_steps_never_fail(project, domain, monkeypatch):
    async def broken(*args, **kwargs):
        raise RuntimeError("down")

    monkeypatch.setattr(pipe_runtime, "call_async", broken)
    monkeypatch.setattr(run_profile_events, "refresh_run_profile_state", broken)
    assert run(domain, backend._release_route_best_effort(owner_id="o")) is None
    assert run(domain, backend._publish_run_profile_state_best_effort(path="", source="s")) == {}


def test_text_and_devtools_ids(tmp_path):
    assert [backend._text(v) for v in (" a b ", None, 3, True)] == ["a b", "", "", ""]
    (tmp_path / "link").symlink_to(tmp_path)
    assert backend._devtools_target_id(str(tmp_path / "link"), "p") == backend._devtools_target_id(tmp_path, "p")
