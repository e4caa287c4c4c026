"""The fan-out of the open-state facts on the real bus, bound to a domain loop, through the app's socket
server over a recording bridge: what each room receives, in which order, stale facts, the snapshot
projector and the failures that must not stop the next send."""

import logging

import pytest

from app.apps.code_zov import open_state_events as events
from app.apps.code_zov import socketio_runtime
from app.apps.code_zov.host import secondary_content_backend
from app.apps.code_zov.host.secondary_content_state import SecondaryContentState
from app.apps.code_zov.native_socketio import NativeSocketServer
from app.tests.open_state.support import A, B
from app.tests.worker_core.support import RecordingBridge

PROJECT = "/w/app"
METRICS = {"CODE_ZOV_EVENT_METRICS": "1", "CODE_ZOV_EVENT_METRICS_INTERVAL_S": "3600"}


class FailingRoomBridge(RecordingBridge):
    def __init__(self, room: str) -> None:
        super().__init__()
        self.refused = room

    def socket_op(self, operation):
        if operation.get("room") == self.refused:
            raise OSError(f"{self.refused} is gone")
        super().socket_op(operation)


def attach(monkeypatch, bridge):
    server = NativeSocketServer()
    server.attach(bridge)
    monkeypatch.setattr(socketio_runtime, "_server", server)
    return bridge


@pytest.fixture
def bridge(monkeypatch):
    return attach(monkeypatch, RecordingBridge())


@pytest.fixture(autouse=True)
def registered(bus, monkeypatch):
    monkeypatch.setattr(events, "_event_bus_handlers_registered", False)
    monkeypatch.setattr(events, "_client_editor_ssot_projector", None)
    monkeypatch.setattr(secondary_content_backend, "_state", SecondaryContentState())
    monkeypatch.setattr(secondary_content_backend, "_foreground_revisions", {})
    events.register_open_state_event_bus_handlers()


@pytest.fixture
def projected(monkeypatch):
    calls = []

    async def projector(client_id, reason):
        calls.append((client_id, reason))

    monkeypatch.setattr(events, "_client_editor_ssot_projector", projector)
    return calls


def open_state(**fields):
    return {"projectPath": PROJECT, "openFile": None, "revision": 4, "reason": "file_open",
            "recents": [{"path": PROJECT + "/a.py"}], **fields}


def foreground(client_id=A, path=PROJECT + "/a.py", **fields):
    return {"projectPath": PROJECT, "clientInstanceId": client_id, "path": path, "revision": 2,
            "clientRole": "primary", "reason": "file_open", **fields}


def fact(bus, kind, payload, *, project=PROJECT, generation=None, source="host", correlation=None):
    return bus.build_event(kind, project_root=project, project_generation=generation, source=source,
                           correlation_id=correlation, payload=payload)


def deliver(bus, domain, *facts):
    for item in facts:
        domain.run(bus.publish(item))
    domain.run(bus._queue.join())


def sends(bridge):
    return [(op["namespace"], op["room"], op["event"], op["data"]["method"], op["data"]["params"])
            for op in bridge.ops if op["op"] == "emit"]


def test_registration_subscribes_each_handler_once(bus):
    events.register_open_state_event_bus_handlers()
    events._event_bus_handlers_registered = False
    events.register_open_state_event_bus_handlers()
    assert bus._handlers["OpenStateChanged"] == [events._handle_open_state_changed_event]
    assert bus._handlers["ClientForegroundChanged"] == [events._handle_client_foreground_changed_event]
    assert bus._handlers["DocumentClosed"] == [events._handle_document_closed_event]


@pytest.mark.parametrize("payload_extra, source, correlation, surfaced", [
    ({"source": "editor", "request_id": "r-1"}, "host", "c-1", {"source": "editor", "request_id": "r-1"}),
    ({"source": "", "request_id": ""}, "host", "c-1", {"source": "host", "request_id": "c-1"}),
    ({"source": 5}, "host", None, {"source": "host"}),
    ({}, "host", "", {"source": "host"}),
])
def test_editor_and_ui_receive_the_same_params_in_that_order(bus, domain, bridge, payload_extra, source, correlation,
                                                             surfaced):
    state = open_state()
    deliver(bus, domain, fact(bus, "OpenStateChanged", {"openState": state, **payload_extra}, source=source,
                              correlation=correlation))
    editor, ui = sends(bridge)
    assert editor == ("/rpc/editor", "code_zov", "rpc", "editor.openState.changed", {**state, **surfaced})
    assert ui == ("/ui_ipc", "ui_ipc", "rpc.notify", "ui.openState.changed", {**state, **surfaced})
    assert list(editor[4])[-len(surfaced):] == list(surfaced)


@pytest.mark.parametrize("payload", [{}, {"openState": "x"}, {"openState": {"projectPath": 7}}])
def test_an_open_state_fact_without_a_usable_open_state_sends_nothing(bus, domain, bridge, payload):
    deliver(bus, domain, fact(bus, "OpenStateChanged", payload))
    assert sends(bridge) == []


@pytest.mark.parametrize("bus", [METRICS], indirect=True)
@pytest.mark.parametrize("project, generation, current, sent, drops", [
    (PROJECT, None, None, True, 0),                 # no generation: never stale
    ("/elsewhere", None, PROJECT, True, 0),
    (PROJECT, 1, PROJECT, True, 0),
    (PROJECT, 2, PROJECT, False, 1),
    ("/elsewhere", 1, PROJECT, False, 1),           # a generation for a root that is not current
    (PROJECT, 1, None, False, 1),                   # before any generation was issued
    (None, 1, PROJECT, False, 0),                   # no root: nothing at all
])
def test_stale_facts_send_nothing_and_are_counted(bus, domain, bridge, projected, caplog, project, generation,
                                                  current, sent, drops):
    if current is not None:
        domain.call(lambda: bus.next_project_generation(current))
    caplog.set_level(logging.DEBUG, logger=events.__name__)
    deliver(bus, domain,
            fact(bus, "OpenStateChanged", {"openState": open_state()}, project=project, generation=generation),
            fact(bus, "ClientForegroundChanged",
                 {"openState": open_state(), "clientForeground": foreground(), "projectEditorSnapshot": True},
                 project=project, generation=generation))
    assert bool(sends(bridge)) is sent and bool(projected) is sent
    stale = bus._metrics_stale_drops_by_source
    assert stale.get("open_state_events:projector:OpenStateChanged", 0) == drops
    assert stale.get("open_state_events:client_projector:ClientForegroundChanged", 0) == drops
    lines = [r.getMessage() for r in caplog.records if "dropped stale" in r.getMessage()]
    assert len(lines) == drops  # only the open-state fact writes one
    if drops:
        assert lines == [f"[open_state_events] dropped stale open-state fact project={project} "
                         f"generation={generation} current={bus.current_project_generation(project)}"]


@pytest.mark.parametrize("path, rel", [
    (PROJECT + "/src/a.py", "src/a.py"), (PROJECT, "."), ("/other/a.py", None), (None, None), ("", None),
])
def test_the_host_notice_goes_to_the_window_alone(bus, domain, bridge, path, rel):
    state, mine = open_state(), foreground(path=path)
    deliver(bus, domain, fact(bus, "ClientForegroundChanged",
                              {"openState": state, "clientForeground": mine, "source": "host", "request_id": "r"}))
    (namespace, room, event, method, params), = sends(bridge)
    assert (namespace, room, event, method) == ("/ui_ipc", "code_zov:client:" + A, "rpc.notify",
                                                "ui.host.activeFile.changed")
    assert params == {"path": path, "rel": rel, "openState": state, "clientForeground": mine,
                      "secondaryContent": None, "source": "host", "request_id": "r"}
    assert list(params) == ["path", "rel", "openState", "clientForeground", "secondaryContent", "source",
                            "request_id"]


@pytest.mark.parametrize("mine", [foreground(client_id=None), foreground(client_id=5), None])
def test_a_foreground_without_a_text_client_sends_nothing_and_reconciles_nothing(bus, domain, bridge, monkeypatch,
                                                                               mine):
    reconciled = []
    monkeypatch.setattr(events, "reconcile_secondary_foreground", reconciled.append)
    payload = {"openState": open_state()}
    if mine is not None:
        payload["clientForeground"] = mine
    deliver(bus, domain, fact(bus, "ClientForegroundChanged", payload))
    assert sends(bridge) == [] and reconciled == []


@pytest.mark.parametrize("flag, asked", [(True, True), (False, False), (1, False), ("true", False), (None, False)])
def test_only_a_boolean_true_asks_for_the_snapshot(bus, domain, bridge, projected, flag, asked):
    payload = {"openState": open_state(), "clientForeground": foreground(), "source": "reopen"}
    if flag is not None:
        payload["projectEditorSnapshot"] = flag
    deliver(bus, domain, fact(bus, "ClientForegroundChanged", payload))
    assert projected == ([(A, "reopen")] if asked else [])


def test_a_missing_projector_logs_after_the_host_notice(bus, domain, bridge, caplog):
    deliver(bus, domain, fact(bus, "ClientForegroundChanged", {"openState": open_state(),
                                                               "clientForeground": foreground(),
                                                               "projectEditorSnapshot": True}))
    assert len(sends(bridge)) == 1
    assert [r.getMessage() for r in caplog.records if r.name == events.__name__] == \
        ["[open_state_events] exact editor snapshot projector is not configured"]


def test_a_failing_projector_logs_its_line_and_the_next_fact_is_handled(bus, domain, bridge, monkeypatch, caplog):
    async def failing(client_id, reason):
        raise RuntimeError("snapshot broke")

    monkeypatch.setattr(events, "_client_editor_ssot_projector", failing)
    payload = {"openState": open_state(), "clientForeground": foreground(), "projectEditorSnapshot": True}
    deliver(bus, domain, fact(bus, "ClientForegroundChanged", payload),
            fact(bus, "OpenStateChanged", {"openState": open_state(revision=5)}))
    failures = [r for r in caplog.records if r.name == events.__name__]
    assert [r.getMessage() for r in failures] == [f"[open_state_events] exact editor snapshot failed client={A}"]
    assert failures[0].exc_info is not None
    assert not [r for r in caplog.records if "handler failed" in r.getMessage()]  # the bus saw no error
    assert [s[3] for s in sends(bridge)] == ["ui.host.activeFile.changed", "editor.openState.changed",
                                             "ui.openState.changed"]


def test_without_a_socket_server_nothing_is_sent_yet_the_snapshot_is_asked(bus, domain, monkeypatch, projected):
    monkeypatch.setattr(socketio_runtime, "_server", None)
    deliver(bus, domain, fact(bus, "OpenStateChanged", {"openState": open_state()}),
            fact(bus, "ClientForegroundChanged", {"openState": open_state(), "clientForeground": foreground(),
                                                  "projectEditorSnapshot": True}))
    assert projected == [(A, "host")]


def test_an_invalid_client_id_loses_its_host_notice_only(bus, domain, bridge, projected):
    deliver(bus, domain, fact(bus, "ClientForegroundChanged", {"openState": open_state(),
                                                               "clientForeground": foreground(client_id="Nope"),
                                                               "projectEditorSnapshot": True}))
    assert sends(bridge) == [] and projected == [("Nope", "host")]


def test_a_failing_editor_room_still_lets_the_ui_room_receive(bus, domain, monkeypatch):
    bridge = attach(monkeypatch, FailingRoomBridge("code_zov"))
    deliver(bus, domain, fact(bus, "OpenStateChanged", {"openState": open_state()}))
    assert [s[3] for s in sends(bridge)] == ["ui.openState.changed"]


def test_a_published_open_reaches_every_room_in_order(bus, domain, bridge):
    state, mine = open_state(), foreground()
    domain.run(events.publish_open_state_changed(state, client_foreground=mine, source="open", request_id="r-9"))
    domain.run(bus._queue.join())
    assert [(s[1], s[3]) for s in sends(bridge)] == [
        ("code_zov", "editor.openState.changed"), ("ui_ipc", "ui.openState.changed"),
        ("code_zov:client:" + A, "ui.host.activeFile.changed")]
    host = sends(bridge)[2][4]
    assert "source" not in host["openState"] and host["source"] == "open" and host["request_id"] == "r-9"


def test_a_window_that_moves_on_loses_its_historical_content(bus, domain, bridge, monkeypatch):
    closed = []
    monkeypatch.setattr(secondary_content_backend, "close_secondary_content", closed.append)
    secondary_content_backend._foreground_revisions[B] = 3
    own = foreground(client_id=B, path=None, revision=3, clientRole="secondary",
                     reason=secondary_content_backend.HISTORICAL_REASON)
    deliver(bus, domain, fact(bus, "ClientForegroundChanged", {"openState": open_state(), "clientForeground": own}),
            fact(bus, "ClientForegroundChanged",
                 {"openState": open_state(), "clientForeground": {**own, "revision": 4, "reason": "file_open"}}))
    assert closed == [B]
