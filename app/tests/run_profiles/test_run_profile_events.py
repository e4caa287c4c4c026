"""The refresh's signature and revision, and the fact's way to every browser client: real UI
connections on a socket facade, the real fact bus and open state, a real project."""

import asyncio
import importlib

import pytest

from app.apps.code_zov import open_state_backend, run_profile_events, run_profile_surfaces
from app.apps.code_zov.stores import get_history_store
from app.tests.run_profiles.support import node
from app.tests.ui_ipc.support import UiSockets
from app.tests.worker_core.support import WAIT

CLIENTS = ("client_aaaaaaaaaaa1", "client_aaaaaaaaaaa2", "client_aaaaaaaaaaa3")


@pytest.fixture
def events(bus):
    module = importlib.reload(run_profile_events)
    yield module
    importlib.reload(run_profile_events)


@pytest.fixture
def sockets(domain, monkeypatch):
    return UiSockets(domain, monkeypatch)


def notifications(sockets, count, domain):
    def sent():
        return [(op["room"].rsplit(":", 1)[-1], op["data"]["params"]) for op in sockets.emits()
                if op["data"]["method"] == "ui.runProfile.state.changed"]
    for _ in range(int(WAIT * 100)):
        if len(sent()) >= count:
            break
        domain.run(asyncio.sleep(0.01))
    domain.settle()
    return sent()


def refresh(domain, events, data=None, **options):
    options.setdefault("source", "test")
    return domain.run(events.refresh_run_profile_state(data, **options))


def test_revisions_signatures_and_fallbacks(project, domain, events):
    first = refresh(domain, events)
    assert (first["revision"], first["source"]) == (1, "test")
    assert "revision" not in refresh(domain, events, source="other")
    assert refresh(domain, events, force=True)["revision"] == 2
    config = project.root / ".code_zov" / "run_profiles.json"
    project.profiles({"profileId": "a"})
    failed = refresh(domain, events, {"path": "x.js"})
    assert (failed["revision"], failed["error"], failed["path"], failed["candidateScope"]) == (
        3, "Run profile a must define include paths", "x.js", "owners")
    assert list(failed)[:15] == list(run_profile_events._SIGNED_MEMBERS)
    assert "revision" not in refresh(domain, events, {"path": "x.js"})
    config.write_text("{")
    assert refresh(domain, events, {"path": "x.js"})["error"].startswith("Invalid run profile JSON: ")


def test_a_waiting_refresh_compares_with_the_one_before(project, domain, events):
    async def both():
        return await asyncio.gather(events.refresh_run_profile_state(source="a"),
                                    events.refresh_run_profile_state(source="b"))
    first, second = domain.run(both())
    assert first["revision"] == 1 and "revision" not in second


def test_each_client_gets_its_own_foreground_and_a_failure_stops_the_rest(project, domain, events, sockets,
                                                                          monkeypatch):
    project.profiles(node("js", "*.js"), node("py", "*.py"))
    for index, client in enumerate(CLIENTS):
        assert sockets.connect(f"s{index}", f"client_instance_id={client}") is None
    foregrounds = dict(zip(CLIENTS, ("a.js", "b.py", "c.js")))
    real = open_state_backend.read_client_foreground

    def foreground(root, client_id, reason):
        real(root, client_id, reason=reason)  # the client's entry, as the projection's read makes it
        return {"path": str(project.root / foregrounds[client_id]), "reason": reason}

    monkeypatch.setattr(open_state_backend, "read_client_foreground", foreground)
    events.register_run_profile_event_bus_handlers()
    events.register_run_profile_event_bus_handlers()
    refresh(domain, events, source="run_profiles_config_saved")
    sent = notifications(sockets, 3, domain)
    assert [(client, params["profileId"], params["revision"], params["source"]) for client, params in sent] == [
        (CLIENTS[0], "js", 1, "run_profiles_config_saved"), (CLIENTS[1], "py", 1, "run_profiles_config_saved"),
        (CLIENTS[2], "js", 1, "run_profiles_config_saved")]

    def second_fails(root, client_id, reason):
        if client_id == CLIENTS[1]:
            raise OSError("disk gone")
        return foreground(root, client_id, reason)

    monkeypatch.setattr(open_state_backend, "read_client_foreground", second_fails)
    refresh(domain, events, source="again", force=True)
    later = notifications(sockets, 4, domain)[3:]
    assert [(client, params["revision"]) for client, params in later] == [(CLIENTS[0], 2)]


def test_a_fact_after_a_project_switch_is_one_stale_drop(project, domain, events, sockets, bus, tmp_path):
    assert sockets.connect("s0", f"client_instance_id={CLIENTS[0]}") is None
    domain.call(lambda: bus.next_project_generation(project.root))
    events.register_run_profile_event_bus_handlers()
    event = bus.build_event("RunProfileStateChanged", project_root=str(project.root), project_generation=1,
                            source="old", payload={"runProfileState": {"revision": 9}})
    domain.call(lambda: bus.next_project_generation(tmp_path))
    bus._metrics_enabled = True
    domain.run(bus.publish(event))
    assert notifications(sockets, 1, domain) == []
    assert bus._metrics_stale_drops_by_source == {"run_profile_events:projector:RunProfileStateChanged": 1}


def test_a_foreground_change_and_a_project_switch(project, domain, events, sockets, bus):
    project.profiles(node("js", "*.js"))
    assert sockets.connect("s0", f"client_instance_id={CLIENTS[0]}") is None
    events.register_run_profile_event_bus_handlers()
    for payload in ({"clientForeground": {"path": "a.js"}},
                    {"clientForeground": {"clientInstanceId": CLIENTS[0], "path": str(project.root / "a.js")}},
                    {"clientForeground": {"clientInstanceId": CLIENTS[0]}}):
        domain.run(bus.publish(bus.build_event("ClientForegroundChanged", source="t", payload=payload)))
    sent = notifications(sockets, 2, domain)
    assert [(p["profileId"], p["path"], p["source"], "revision" in p) for _, p in sent] == [
        ("js", str(project.root.resolve() / "a.js"), "client_foreground", False), ("", "", "client_foreground", False)]

    async def pending_wait():
        task = asyncio.get_running_loop().create_task(asyncio.sleep(60))
        run_profile_surfaces._readiness_tasks["run-profile:x:y"] = task
        return task

    task = domain.run(pending_wait())
    domain.run(bus.publish(bus.build_event("ProjectSwitchFinished", source="t")))
    switched = notifications(sockets, 3, domain)[2:]
    assert task.cancelled()
    assert run_profile_surfaces._readiness_tasks == {}
    assert [(p["source"], p["revision"]) for _, p in switched] == [("project_switch", 1)]
