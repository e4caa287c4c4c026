"""Run-profile surfaces over the real sidebar window store on a temporary home: the record and its
ids, the normalisers, open, close and reconcile, and the refresh that real `FileSaved` facts on the
fact bus drive."""

import dataclasses
import hashlib
import os
import time

import pytest

from app.apps.code_zov import run_profile_surfaces as surfaces
from app.apps.code_zov.runner_profiles import load_run_profiles
from app.apps.code_zov.ui_ipc.sidebar_ws import registry, ui_windows
from app.tests.run_profiles.support import node
from app.tests.sidebar_window_state.support import TICKET

URL = "http://127.0.0.1:5173/"


def sha12(text):
    return hashlib.sha256(text.encode()).hexdigest()[:12]


def route_set(owner="owner", shell_id="s-a", url=URL):
    return {"dto": "RunTargetRouteSet", "version": 1, "ownerId": owner, "shellId": shell_id, "relayGroupId": TICKET,
            "primary": {"ticket": TICKET, "tunnelPath": f"/api/run-targets/{TICKET}/tunnel", "preferredPort": 5173,
                        "originalUrl": url, "expiresAt": 0}, "additional": []}


@pytest.fixture
def ws(project, sidebars, facts, domain):
    """The project with profiles `a` (dev runtime, sidebar URL, *.js), `b` (the same on *.ts) and a Page
    Preview profile; `ws.run` runs a coroutine on the domain loop."""
    project.profiles(node("a", "*.js", devRuntime=True, sidebarUrl=URL),
                     node("b", "*.js", devRuntime=True, sidebarUrl=URL, devTools=True),
                     {"profileId": "pp", "runner": "pagePreview", "include": ["*.js"], "entry": "index.html",
                      "devRuntime": False},
                     node("plain", "*.js", sidebarUrl=URL), node("nourl", "*.js", devRuntime=True))
    project.by_id = {p.profile_id: p for p in load_run_profiles(project.root)}
    project.run = domain.run
    project.facts = facts
    project.open = lambda pid, shell_id="s-a", **kw: domain.run(surfaces.open_run_profile_surface(
        project_root=project.root, profile=project.by_id[pid], shell_id=shell_id, shell_label=kw.pop("label", "L-" + pid),
        url=URL, title=kw.pop("title", "Run " + pid), label=kw.pop("wlabel", "Run " + pid), source_name="play", **kw))
    return project


def slots():
    return surfaces._sidebar_slots()


def surface_of(ws, pid):
    return surfaces._surface_from_slot(slots().get(surfaces.run_profile_surface_host_id(ws.root, pid)))


def test_ids_against_hashlib(tmp_path, monkeypatch):
    home = tmp_path / "home"
    (home / "proj").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    (tmp_path / "link").symlink_to(home / "proj")
    real = str((home / "proj").resolve())
    expected = f"run-profile:{sha12(real)}:{sha12(' p ')}"
    for root in ("~/proj", str(home / "proj") + "/", tmp_path / "link", home / "proj"):
        assert surfaces.run_profile_surface_id(root, " p ") == expected
        assert surfaces.run_profile_surface_host_id(root, " p ") == "run-profile-surface:" + expected
    assert len(expected) == 37 and len(surfaces.run_profile_surface_host_id(real, "x")) == 57
    assert surfaces.run_profile_surface_id(real, "a")[:25] == surfaces.run_profile_surface_id(real, "b")[:25]
    assert surfaces._root_text("") == os.getcwd()


@pytest.mark.parametrize("value, integer, text", [
    (True, 0, ""), (" 7 ", 7, "7"), ("7.5", 0, "7.5"), (7.9, 0, ""), ("-4", 0, "-4"), (None, 0, ""), (5, 5, ""),
    (-2, 0, ""), (" a b ", 0, "a b"), ({"x": 1}, 0, "")])
def test_integer_and_text(value, integer, text):
    assert (surfaces._integer(value), surfaces._text(value)) == (integer, text)


@pytest.mark.parametrize("slot, surface", [
    (None, {}), ({}, {}), ({"runProfileSurface": {}, "run_profile_surface": {"a": 1}}, {"a": 1}),
    ({"runProfileSurface": "text", "run_profile_surface": {"a": 1}}, {}), ({"runProfileSurface": {1: 2}}, {"1": 2}),
    ({"title": "an app window"}, {})])
def test_surface_from_slot(slot, surface):
    assert surfaces._surface_from_slot(slot) == surface


def test_sidebar_slots_copies_and_skips(monkeypatch):
    state = {"slots": {"a": {"k": 1}, "b": [1], "c": "t", 3: {"k": 2}}}
    monkeypatch.setattr(surfaces.sidebar_window_state, "get_sidebar_window_state", lambda: state)
    copy = surfaces._sidebar_slots()
    assert copy == {"a": {"k": 1}}
    copy["a"]["k"] = 9
    assert state["slots"]["a"] == {"k": 1}
    for broken in ({}, {"slots": []}):
        monkeypatch.setattr(surfaces.sidebar_window_state, "get_sidebar_window_state", lambda broken=broken: broken)
        assert surfaces._sidebar_slots() == {}


def test_record_and_payload(ws):
    preview, b = ws.by_id["pp"], ws.by_id["b"]
    record = surfaces.build_run_profile_surface(project_root=str(ws.root) + "/", profile=preview, shell_id="s",
                                                shell_label="l", url=URL, refresh_revision=-3)
    assert list(record) == ["dto", "version", "surfaceId", "projectPath", "profileId", "runner", "shellId",
                            "shellLabel", "url", "devRuntime", "refreshRevision"]
    assert (record["projectPath"], record["devRuntime"], record["refreshRevision"]) == (ws.resolved, True, 0)
    odd = dataclasses.replace(preview, runner="PagePreview")
    assert surfaces.build_run_profile_surface(project_root=ws.root, profile=odd, shell_id="s", shell_label="l",
                                              url=URL)["devRuntime"] is False
    no_revision = {k: v for k, v in record.items() if k != "refreshRevision"}
    payload = surfaces._surface_slot_payload(surface=no_revision, profile=ws.by_id["a"], title="T", label="L",
                                             source_name="src", run_target_route={}, activate=False)
    assert (payload["version"], payload["devTools"], payload["devToolsTargetId"], payload["source"]) == (
        "0", False, "", "src:runner_profile")
    assert "runTargetRoute" not in payload and payload["host_id"] == surfaces.run_profile_surface_host_id(ws.root, "pp")
    with_tools = surfaces._surface_slot_payload(surface=record, profile=b, title="T", label="L", source_name="s",
                                                run_target_route=route_set(), activate=True)
    assert with_tools["devToolsTargetId"] == record["surfaceId"] and with_tools["runTargetRoute"] == route_set()


def test_two_opens_leave_one_slot_at_revision_zero(ws):
    first = ws.open("a", shell_id="s-1", run_target_route=route_set(shell_id="s-1"))
    assert first["ok"] is True and first["slot"]["runProfileSurface"]["shellId"] == "s-1"
    host = surfaces.run_profile_surface_host_id(ws.root, "a")
    assert registry._client_active_windows["main_page"] == host
    ws.run(surfaces._refresh_surface_slot(project_root=ws.resolved, profile=ws.by_id["a"], shell_id="s-1"))
    assert surface_of(ws, "a")["refreshRevision"] == 1
    ws.open("a", shell_id="s-2")
    assert list(slots()) == [host]
    assert (surface_of(ws, "a")["shellId"], surface_of(ws, "a")["refreshRevision"], slots()[host]["version"]) == (
        "s-2", 0, "0")
    assert [fact["source"] for fact in ws.facts] == ["play:runner_profile", "run_profile_file_saved:runner_profile",
                                                     "play:runner_profile"]


class Waits:
    """Readiness waits registered under surface ids, as a launch registers its task."""

    def __init__(self, ws):
        self.ws = ws
        self.tasks = {}

    def add(self, pid):
        async def register():
            async def sleeper():
                await surfaces.asyncio.sleep(3600)
            task = surfaces.asyncio.get_running_loop().create_task(sleeper())
            surfaces._readiness_tasks[surfaces.run_profile_surface_id(self.ws.root, pid)] = task
            return task
        self.tasks[pid] = self.ws.run(register())

    def close(self):
        async def cancel():
            for task in self.tasks.values():
                task.cancel()
            surfaces._readiness_tasks.clear()
        self.ws.run(cancel())

    def cancelled(self):
        async def settle():
            await surfaces.asyncio.sleep(0)
            return sorted(pid for pid, task in self.tasks.items() if task.cancelled())
        return self.ws.run(settle())


@pytest.fixture
def waits(ws):
    registered = Waits(ws)
    yield registered
    registered.close()


def test_close_of_a_profile(ws, waits):
    waits.add("a")
    mark = len(ws.facts)
    assert ws.run(surfaces.close_run_profile_surface(project_root=ws.root, profile_id="a", source="x")) is False
    assert len(ws.facts) == mark and waits.cancelled() == ["a"]
    ws.open("a")
    assert ws.run(surfaces.close_run_profile_surface(project_root=str(ws.root) + "/", profile_id="a",
                                                     source="stop")) is True
    assert slots() == {} and ws.facts[-1]["source"] == "stop"


@pytest.mark.parametrize("shell_id, label, closed", [
    ("", "", []), ("s-a", "", ["a"]), ("", "L-b", ["b"]), ("other", "L-a", ["a"]), ("s-a", "L-b", ["a", "b"]),
    (" s-a", "", [])])
def test_close_for_shell(ws, waits, shell_id, label, closed):
    ws.open("a", shell_id="s-a")
    ws.open("b", shell_id="s-b")
    waits.add("a")
    waits.add("b")
    count = ws.run(surfaces.close_run_profile_surface_for_shell(shell_id=shell_id, shell_label=label, source="exit"))
    assert count == len(closed)
    assert sorted(surface["profileId"] for surface in map(surfaces._surface_from_slot, slots().values())) == \
        sorted({"a", "b"} - set(closed))
    assert waits.cancelled() == closed


def test_close_for_shell_of_a_surface_without_identity(ws, waits, monkeypatch):
    ws.open("a", shell_id="s-a")
    waits.add("a")
    snapshot = slots()
    for slot in snapshot.values():
        slot["runProfileSurface"] = {k: v for k, v in slot["runProfileSurface"].items() if k != "projectPath"}
    monkeypatch.setattr(surfaces, "_sidebar_slots", lambda: snapshot)
    assert ws.run(surfaces.close_run_profile_surface_for_shell(shell_id="s-a", shell_label="", source="x")) == 1
    assert waits.cancelled() == []


@pytest.mark.parametrize("live, left", [(set(), []), ({"s-a"}, ["a"]), ({"s-a", "s-b"}, ["a", "b"])])
def test_reconcile(ws, waits, live, left):
    ws.open("a", shell_id="s-a")
    ws.open("b", shell_id="s-b")
    plain = ws.run(ui_windows.handle_ui_sidebar_window_create_request(
        {"kind": "url", "host_id": "plain-url", "url": "http://127.0.0.1:9/", "title": "P"}))["window"]["host_id"]
    waits.add("a")
    assert ws.run(surfaces.reconcile_run_profile_surfaces(live)) == 2 - len(left)
    remaining = slots()
    assert plain in remaining
    assert sorted(surfaces._surface_from_slot(s)["profileId"] for h, s in remaining.items() if h != plain) == left
    assert waits.cancelled() == []
    if not live:
        assert {fact["source"] for fact in ws.facts[-2:]} == {"run_profile_surface_reconcile"}


def test_a_sidebar_failure_ends_the_pass(ws, monkeypatch):
    for pid, shell in (("a", "s-a"), ("b", "s-b"), ("plain", "s-c")):
        ws.open(pid, shell_id=shell)
    real = ui_windows.handle_ui_sidebar_window_close_request
    calls = []

    async def failing_second(params):
        calls.append(params["host_id"])
        if len(calls) == 2:
            raise OSError("disk full")
        return await real(params)

    monkeypatch.setattr(ui_windows, "handle_ui_sidebar_window_close_request", failing_second)
    with pytest.raises(OSError, match="disk full"):
        ws.run(surfaces.reconcile_run_profile_surfaces(set()))
    assert len(slots()) == 2 and calls[0] not in slots()


def wait_for(predicate):
    deadline = time.monotonic() + 10
    while not predicate():
        assert time.monotonic() < deadline
        time.sleep(0.02)


@pytest.mark.parametrize("bus", [{"CODE_ZOV_EVENT_METRICS": "1"}], indirect=True)
def test_refresh_on_real_file_saved_facts(ws, bus, monkeypatch, caplog):
    importlib_reload_flag(monkeypatch)
    ws.run(_register_twice())
    generation = ws.run(_next_generation(bus, ws.resolved))
    ws.running({"s-a": "a", "s-b": "b", "s-pp": "pp", "s-plain": "plain", "s-nourl": "nourl"})
    ws.open("a", shell_id="s-a", run_target_route=route_set(shell_id="s-a"))
    ws.open("b", shell_id="old-b")  # shows an earlier run of b
    slot_of = lambda pid: slots()[surfaces.run_profile_surface_host_id(ws.root, pid)]  # noqa: E731

    def save(rel, gen=generation):
        marker = len(ws.facts)
        ws.run(bus.publish(bus.build_event(bus.EventType.FileSaved, project_root=ws.resolved, project_generation=gen,
                                           source="test", payload={"fileSaved": {"relativePath": rel}})))
        ws.run(bus.publish(bus.build_event(bus.EventType.FileSaved, source="flush", payload={})))
        wait_for(lambda: ws.run(_bus_idle(bus)))
        return ws.facts[marker:]

    assert [f["source"] for f in save("x.js")] == ["run_profile_file_saved:runner_profile"]
    assert (surface_of(ws, "a")["refreshRevision"], slot_of("a")["version"]) == (1, "1")
    save("y.js")
    assert (surface_of(ws, "a")["refreshRevision"], surface_of(ws, "b")["refreshRevision"]) == (2, 0)
    assert slot_of("a")["runTargetRoute"]["shellId"] == "s-a"
    assert registry._client_active_windows["main_page"] == surfaces.run_profile_surface_host_id(ws.root, "b")
    assert save("x.txt") == [] and save("x.js", gen=generation + 7) == []
    assert bus._metrics_stale_drops_by_source == {"run_profile_surfaces:file_saved:FileSaved": 1}
    assert surface_of(ws, "a")["refreshRevision"] == 2 and slot_of("a")["title"] == "Run a"


def importlib_reload_flag(monkeypatch):
    monkeypatch.setattr(surfaces, "_event_handlers_registered", False)


async def _register_twice():
    surfaces.register_run_profile_surface_event_handlers()
    surfaces.register_run_profile_surface_event_handlers()
    return surfaces.event_bus._handlers["FileSaved"].count(surfaces._handle_file_saved)


async def _next_generation(bus, root):
    return bus.next_project_generation(root)


async def _bus_idle(bus):
    return bus._backlog == 0


def test_a_configuration_that_fails_to_load_refreshes_nothing(ws, caplog):
    ws.running({"s-a": "a"})
    ws.open("a", shell_id="s-a")
    (ws.root / ".code_zov" / "run_profiles.json").write_text("[1]")
    event = surfaces.event_bus.build_event("FileSaved", project_root=ws.resolved, source="t",
                                           payload={"fileSaved": {"relativePath": "x.js"}})
    with caplog.at_level("DEBUG", logger=surfaces.logger.name):
        ws.run(surfaces._handle_file_saved(event))
    assert [r.getMessage() for r in caplog.records] == [
        "[run_profile] save refresh profile load failed: Run profile at index 0 must be an object"]
    assert surface_of(ws, "a")["refreshRevision"] == 0
