"""The open-state facts on the real fact bus, bound to a domain loop: payloads and envelopes, their
order, the console line, the extractors and the republishing of "DocumentClosed"."""


import pytest

from app.apps.code_zov import open_state_events as events
from app.tests.open_state.support import A, B
from app.tests.worker_core.support import run_child

TYPES = ("OpenStateChanged", "ClientForegroundChanged", "DocumentClosed")


@pytest.fixture
def seen(bus, domain):
    """Every open-state fact, in delivery order."""
    facts = []

    async def record(event):
        facts.append(event)

    for name in TYPES:
        bus.subscribe(name, record)
    return facts


def drained(domain, bus):
    domain.run(bus._queue.join())


def open_state(project="/w/app", **fields):
    return {"projectPath": project, "openFile": None, "revision": 3, "reason": "file_open", **fields}


def foreground(client_id=A, **fields):
    return {"projectPath": "/w/app", "clientInstanceId": client_id, "path": None, **fields}


@pytest.mark.parametrize("source, request_id, reason, payload_keys, event_source, correlation", [
    ("host", "req-1", "file_open", ["openState", "source", "request_id"], "host", "req-1"),
    (None, None, "file_open", ["openState"], "file_open", None),
    ("", "", "file_open", ["openState"], "file_open", ""),
    (None, None, "", ["openState"], "open_state", None),
    (None, None, None, ["openState"], "open_state", None),
])
def test_open_state_changed_payload_and_envelope(bus, domain, seen, source, request_id, reason, payload_keys,
                                                 event_source, correlation):
    state = open_state(reason=reason)
    domain.run(events.publish_open_state_changed(state, source=source, request_id=request_id))
    drained(domain, bus)
    fact, = seen
    assert (fact.type, fact.project_root, fact.project_generation, fact.source, fact.correlation_id) == \
        ("OpenStateChanged", "/w/app", None, event_source, correlation)
    assert list(fact.payload) == payload_keys and fact.payload["openState"] == state


@pytest.mark.parametrize("source, snapshot, payload_keys, event_source", [
    ("host", True, ["openState", "clientForeground", "source", "request_id", "projectEditorSnapshot"], "host"),
    ("", False, ["openState", "clientForeground", "request_id"], "file_open"),
])
def test_client_foreground_changed_payload_and_envelope(bus, domain, seen, source, snapshot, payload_keys,
                                                        event_source):
    record = foreground()
    domain.run(events.publish_client_foreground_changed(open_state(), record, source=source, request_id="r",
                                                        project_editor_snapshot=snapshot))
    drained(domain, bus)
    fact, = seen
    assert (fact.type, fact.source, fact.correlation_id) == ("ClientForegroundChanged", event_source, "r")
    assert list(fact.payload) == payload_keys and fact.payload["clientForeground"] == record
    domain.run(events.publish_client_foreground_changed(open_state(reason=""), record))
    drained(domain, bus)
    assert seen[1].source == "client_foreground"


def test_generations_resolve_on_the_bus_unless_given(bus, domain, seen):
    domain.call(lambda: bus.next_project_generation("/w/app"))
    domain.call(lambda: bus.next_project_generation("/w/app"))
    for generation in (0, None, 7):
        domain.run(events.publish_open_state_changed(open_state(), project_generation=generation))
    domain.run(events.publish_open_state_changed(open_state(project="/w/other")))
    drained(domain, bus)
    assert [f.project_generation for f in seen] == [0, 2, 7, None]


def test_the_foreground_follows_its_open_state_with_the_same_generation(bus, domain, seen):
    domain.call(lambda: bus.next_project_generation("/w/app"))
    state = open_state()

    async def publish_then_switch():
        task = events.publish_open_state_changed(state, client_foreground={}, source="s", request_id="q")
        await task
        bus.next_project_generation("/w/app")
        await events.publish_open_state_changed(state, client_foreground=foreground())

    domain.run(publish_then_switch())
    drained(domain, bus)
    assert [(f.type, f.project_generation) for f in seen] == [
        ("OpenStateChanged", 1), ("ClientForegroundChanged", 1), ("OpenStateChanged", 2), ("ClientForegroundChanged", 2)]
    assert seen[1].payload["clientForeground"] == {} and seen[1].correlation_id == "q"
    assert "projectEditorSnapshot" not in seen[1].payload


def test_published_facts_hold_copies(bus, domain, seen):
    state, record = open_state(), foreground()
    domain.run(events.publish_document_closed(state, closed_path="/w/app/a", affected_foregrounds=[record],
                                              source=""))
    state["revision"] = 99
    record["path"] = "changed"
    drained(domain, bus)
    fact, = seen
    assert list(fact.payload) == ["closedPath", "openState", "affectedForegrounds", "source"]
    assert (fact.payload["openState"]["revision"], fact.payload["affectedForegrounds"][0]["path"]) == (3, None)
    assert (fact.source, fact.payload["source"], fact.correlation_id) == ("", "", None)


@pytest.mark.parametrize("call", [
    lambda: events.publish_open_state_changed([]),
    lambda: events.publish_open_state_changed(open_state(), source=3),
    lambda: events.publish_open_state_changed({"projectPath": 5, "revision": 1}),
    lambda: events.publish_open_state_changed({"projectPath": "/w", "revision": "1"}),
    lambda: events.publish_client_foreground_changed(open_state(), foreground(), project_editor_snapshot=1),
    lambda: events.publish_document_closed(open_state(), closed_path="/a", affected_foregrounds={}, source=""),
    lambda: events.publish_document_closed(open_state(), closed_path="/a", affected_foregrounds=[{}, "x"], source=""),
])
def test_wrong_arguments_publish_nothing(bus, domain, seen, call):
    with pytest.raises(TypeError):
        domain.run(call())
    with pytest.raises(KeyError):
        domain.run(events.publish_open_state_changed({"revision": 1}))
    drained(domain, bus)
    assert seen == []


def test_extractors(bus):
    def fact(**payload):
        return bus.build_event("OpenStateChanged", source="t", payload=payload)

    assert events.open_state_payload_from_event(fact(openState={"projectPath": "", 1: "x"})) == {"projectPath": ""}
    assert events.open_state_payload_from_event(fact(openState={"projectPath": 4})) is None
    assert events.open_state_payload_from_event(fact(openState="x")) is None
    assert events.client_foreground_payload_from_event(fact(clientForeground={"clientInstanceId": A})) == \
        {"clientInstanceId": A}
    assert events.client_foreground_payload_from_event(fact(clientForeground={"projectPath": "/"})) is None
    assert [events._event_text(fact(source=v), "source") for v in ("s", "", 3, None)] == ["s", None, None, None]


# A trace of every publication: written with the log filter at debug, and at the default level not.
@pytest.mark.parametrize("spdlog_level,written", [("debug", True), ("info", False), (None, False)])
def test_the_console_line(monkeypatch, spdlog_level, written):
    if spdlog_level is None:
        monkeypatch.delenv("SPDLOG_LEVEL", raising=False)
    else:
        monkeypatch.setenv("SPDLOG_LEVEL", spdlog_level)
    script = """
        import asyncio
        from app.apps.code_zov import open_state_events as events
        state = {"projectPath": "/w/my app", "openFile": None, "revision": 12, "reason": "r"}
        asyncio.run(events.publish_open_state_changed(state))
        asyncio.run(events.publish_open_state_changed(dict(state, openFile="/w/my app/a.py"), source="host"))
    """
    completed = run_child(script)
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr.splitlines() == ([
        "[open_state] publish source= project=/w/my app openFile=None revision=12",
        "[open_state] publish source=host project=/w/my app openFile=/w/my app/a.py revision=12",
    ] if written else [])


def closed(bus, generation, affected, source="closer", payload_source=None, open_state_value=None):
    payload = {"closedPath": "/w/app/a", "openState": open_state_value or open_state(), "affectedForegrounds": affected}
    if payload_source is not None:
        payload["source"] = payload_source
    return bus.build_event("DocumentClosed", project_root="/w/app", project_generation=generation, source=source,
                           payload=payload)


@pytest.mark.parametrize("bus", [{"CODE_ZOV_EVENT_METRICS": "1", "CODE_ZOV_EVENT_METRICS_INTERVAL_S": "3600"}],
                         indirect=True)
@pytest.mark.parametrize("generation, affected, payload_source, republished, stale", [
    (2, [foreground(A), foreground(B)], "host", [("OpenStateChanged", None, 2, "host"),
                                                 ("ClientForegroundChanged", A, 2, "host"),
                                                 ("ClientForegroundChanged", B, 2, "host")], 0),
    (None, [foreground(A)], "", [("OpenStateChanged", None, 2, "closer"),
                                 ("ClientForegroundChanged", A, 2, "closer")], 0),
    (1, [foreground(A)], "host", [], 1),
    (3, [foreground(A)], "host", [], 1),
    (2, [], "host", [("OpenStateChanged", None, 2, "host")], 0),
    (2, "not a list", "host", [("OpenStateChanged", None, 2, "host")], 0),
    (2, [1, None, {"clientInstanceId": 5}, {"path": "/x"}, {"clientInstanceId": B, 7: "dropped"}], "host",
     [("OpenStateChanged", None, 2, "host"), ("ClientForegroundChanged", B, 2, "host")], 0),
])
def test_document_closed_is_republished(bus, domain, seen, generation, affected, payload_source, republished, stale):
    domain.call(lambda: bus.next_project_generation("/w/app"))
    domain.call(lambda: bus.next_project_generation("/w/app"))
    bus.subscribe("DocumentClosed", events._handle_document_closed_event)
    domain.run(bus.publish(closed(bus, generation, affected, payload_source=payload_source)))
    drained(domain, bus)
    out = [f for f in seen if f.type != "DocumentClosed"]
    assert [(f.type, f.payload.get("clientForeground", {}).get("clientInstanceId"), f.project_generation,
             f.source) for f in out] == republished
    if out:
        # The windows are told which file's tab closes.
        assert out[0].payload["openState"] == {**open_state(), "closedPath": "/w/app/a"}
    for fact in out[1:]:
        assert fact.payload["projectEditorSnapshot"] is True and "request_id" not in fact.payload
        assert all(isinstance(key, str) for key in fact.payload["clientForeground"])
    assert bus._metrics_stale_drops_by_source.get("open_state_events:document_closed:DocumentClosed", 0) == stale


def test_document_closed_stops_without_project_or_open_state(bus, domain, seen):
    bus.subscribe("DocumentClosed", events._handle_document_closed_event)
    for fact in (bus.build_event("DocumentClosed", source="s", payload={"openState": open_state()}),
                 closed(bus, None, [foreground()], open_state_value={"projectPath": 1})):
        domain.run(bus.publish(fact))
    drained(domain, bus)
    assert [f.type for f in seen] == ["DocumentClosed", "DocumentClosed"]


def test_stale_drops_are_not_counted_without_metrics(bus, domain, seen):
    domain.call(lambda: bus.next_project_generation("/w/app"))
    bus.subscribe("DocumentClosed", events._handle_document_closed_event)
    domain.run(bus.publish(closed(bus, 9, [foreground()])))
    drained(domain, bus)
    assert [f.type for f in seen] == ["DocumentClosed"] and bus._metrics_stale_drops_by_source == {}


def test_the_projector_slot():
    async def projector(client_id, reason):
        return None

    events.configure_client_editor_ssot_projector(projector)
    assert events._client_editor_ssot_projector is projector
    events.configure_client_editor_ssot_projector(None)
    assert events._client_editor_ssot_projector is None
