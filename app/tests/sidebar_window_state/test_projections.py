"""The projections of a window-state fact and their delivery through the app's socket server over a
recording bridge, on a real fact bus and domain loop."""

import importlib
import logging

import pytest

from app.apps.code_zov import sidebar_window_events, socketio_runtime
from app.apps.code_zov.native_socketio import NativeSocketServer
from app.apps.code_zov.ui_ipc.sidebar_projection_service import (build_client_state_projection,
                                                                 build_window_change_projection,
                                                                 build_window_snapshot_projection)
from app.tests.worker_core.support import RecordingBridge

STATE = {"version": 2, "slots": {"u": {"kind": "url"}}, "catalog": [], "ts": 1}


def shape(projections):
    return [(p.lane, p.method, p.scope, p.target, p.exclude_connection) for p in projections]


def test_change_projection_order_and_addressing():
    projections = build_window_change_projection(
        STATE, scope="client", activated_scope="global", client_id="c1", activated={"host_id": "u"},
        readiness={"status": "ready"}, exclude_connection="s9")
    assert shape(projections) == [
        ("ui", "ui.sidebar.window.activated", "global", None, None),
        ("sidebar", "sidebar.window.activated", "global", "c1", "s9"),
        ("ui", "ui.sidebar.window.readiness.changed", "global", None, None),
        ("sidebar", "sidebar.window.readiness.changed", "global", "c1", "s9"),
        ("ui", "ui.sidebar.windows.changed", "global", None, None),
        ("sidebar", "sidebar.windows.changed", "client", "c1", "s9")]
    assert projections[4].payload is projections[5].payload is STATE
    assert build_window_change_projection({}, scope="client", activated_scope="client", client_id="c",
                                          activated={"a": 1}, readiness={}, exclude_connection=None) == ()
    lone = build_window_change_projection(STATE, scope="client", activated_scope="client", client_id=None,
                                          activated={}, readiness={}, exclude_connection=None)
    assert shape(lone)[1][2] == "global"


def test_client_state_and_snapshot_addressing():
    client = build_client_state_projection("  c1 ", None, exclude_connection="s", timestamp_ms=5)
    assert (client.scope, client.target, client.exclude_connection, client.payload) == (
        "client", "c1", "s", {"client_id": "c1", "clientId": "c1", "activeShortcutId": "", "ts": 5})
    connection = build_client_state_projection("c1", " k ", connection="s1", exclude_connection="s", timestamp_ms=5)
    assert (connection.scope, connection.target, connection.exclude_connection) == ("connection", "s1", None)
    assert build_client_state_projection("c1", None, connection="", timestamp_ms=1).scope == "client"
    ui, sidebar = build_window_snapshot_projection(STATE, client_id="", exclude_connection="x")
    assert shape([ui, sidebar]) == [("ui", "ui.sidebar.windows.changed", "global", None, None),
                                    ("sidebar", "sidebar.windows.changed", "global", "", "x")]
    assert build_window_snapshot_projection(STATE, client_id="c", connection="s")[1].scope == "connection"


@pytest.fixture
def events(bus, monkeypatch):
    module = importlib.reload(sidebar_window_events)
    module.register_sidebar_window_event_bus_handlers()
    module.register_sidebar_window_event_bus_handlers()
    return module


def emits(bridge):
    return [(op["namespace"], op["room"], op["skipSid"], op["data"]["method"]) for op in bridge.ops
            if op["op"] == "emit"]


def test_a_fact_reaches_both_namespaces_in_order(events, domain, monkeypatch, bus):
    bridge = RecordingBridge()
    server = NativeSocketServer()
    server.attach(bridge)
    monkeypatch.setattr(socketio_runtime, "_server", server)
    assert bus._handlers[bus.EventType.SidebarWindowStateChanged].count(
        events._handle_sidebar_window_state_changed_event) == 1
    domain.run(events.publish_sidebar_window_state_changed(
        STATE, sidebar_scope="client", activated_scope="bogus", client_id="c1", activated={"host_id": "u"},
        readiness={"status": "ready"}, skip_sidebar_sid="s9", source="test"))
    domain.run(bus.stop_worker_event_loop())
    assert emits(bridge) == [
        ("/ui_ipc", "ui_ipc", None, "ui.sidebar.window.activated"),
        ("/sidebar_ipc", "sidebar_ipc", "s9", "sidebar.window.activated"),
        ("/ui_ipc", "ui_ipc", None, "ui.sidebar.window.readiness.changed"),
        ("/sidebar_ipc", "sidebar_ipc", "s9", "sidebar.window.readiness.changed"),
        ("/ui_ipc", "ui_ipc", None, "ui.sidebar.windows.changed"),
        ("/sidebar_ipc", "sidebar:client:c1", "s9", "sidebar.windows.changed")]
    last = [op for op in bridge.ops if op["op"] == "emit"][-1]["data"]
    assert last["jsonrpc"] == "2.0" and last["params"]["slots"] == STATE["slots"]


def test_without_a_socket_server_every_projection_is_logged(events, domain, monkeypatch, bus, caplog):
    monkeypatch.setattr(socketio_runtime, "_server", None)
    caplog.set_level(logging.DEBUG, logger="app.apps.code_zov.ui_ipc.sidebar_projection_transport")
    domain.run(events.publish_sidebar_window_state_changed(STATE, activated={"host_id": "u"},
                                                           readiness={"status": "ready"}, source="test"))
    domain.run(bus.stop_worker_event_loop())
    failures = [record.getMessage() for record in caplog.records if "emit failed" in record.getMessage()]
    assert len(failures) == 6 and all("code_zov_socketio_not_configured" in line for line in failures)
    assert failures[0].startswith("[sidebar_window_events] ui emit failed method=ui.sidebar.window.activated")
    assert failures[-1] == ("[sidebar_window_events] sidebar emit failed method=sidebar.windows.changed "
                            "scope=global client= error=code_zov_socketio_not_configured")


def test_an_empty_state_is_published_but_not_delivered(events, domain, monkeypatch, bus, caplog):
    bridge = RecordingBridge()
    server = NativeSocketServer()
    server.attach(bridge)
    monkeypatch.setattr(socketio_runtime, "_server", server)
    caplog.set_level(logging.INFO, logger="app.apps.code_zov.sidebar_window_events")
    domain.run(events.publish_sidebar_window_state_changed({"slots": []}, client_id="", sidebar_scope="client",
                                                           source="test"))
    domain.run(events.publish_sidebar_window_state_changed({}, activated={"a": 1}, source="test"))
    domain.run(bus.stop_worker_event_loop())
    assert [op["data"]["method"] for op in bridge.ops if op["op"] == "emit"] == [
        "ui.sidebar.windows.changed", "sidebar.windows.changed"]
    assert [op["room"] for op in bridge.ops if op["op"] == "emit"] == ["ui_ipc", "sidebar_ipc"]
    assert "[sidebar_window_events] publish source=test scope=client client= slots=0" in caplog.text
