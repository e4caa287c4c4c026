"""The observer client's epochs, dispatch, forced reconnects and requests, over a scripted observer
whose item queue the test fills."""

import asyncio
import queue
import time

import pytest

from app.apps.code_zov import native_zez
from app.apps.code_zov.native_zez import ObserverClient
from app.tests.native_bridges.support import WAIT, ScriptedBridge, outcome, run

STOP = object()
CONNECT_ARGS = dict(namespaces=["/zez"], socketio_path="zez_ws/socket.io", transports=["websocket"], wait=True,
                    wait_timeout=5, retry=True)


class Observer(ScriptedBridge):
    """zez_read hands out the queued items in order; STOP stands for the observer's null."""

    def __init__(self, **answers):
        super().__init__(**answers)
        self.items = queue.Queue()
        self.answers.setdefault("zez_read", lambda: self._next())

    def _next(self):
        item = self.items.get(timeout=WAIT)
        return None if item is STOP else item


@pytest.fixture
def observer(monkeypatch):
    bridge = Observer()
    monkeypatch.setattr(native_zez, "_bridge", bridge)
    return bridge


def client_with_log(domain, fail_on=()):
    seen = []

    def handler(name):
        async def handle(*args):
            seen.append((name, *args))
            if name in fail_on:
                raise RuntimeError(f"{name} handler failed")
        return handle

    client = domain.call(ObserverClient)
    for name in ("connect", "disconnect", "zez_notification", "overflow", "other"):
        client.on(name, handler(name), namespace="/zez")
    return client, seen


def drain(domain, client, observer, items):
    """Feeds the items, then stops the observer and waits for the reader to end."""
    outcome(domain, run(domain, client.connect("http://hub", **CONNECT_ARGS)))
    for item in items:
        observer.items.put(item)
    observer.items.put(STOP)
    outcome(domain, client.reader)


def connect(epoch):
    return {"event": "connect", "epoch": epoch}


def note(epoch, data="n"):
    return {"event": "notification", "epoch": epoch, "data": data}


@pytest.mark.parametrize("items, handled, epoch", [
    ([connect(3), note(3, "a"), note(2, "stale"), connect(4)],
     [("connect",), ("zez_notification", "a"), ("connect",)], 4),
    ([connect(3), {"event": "disconnect", "epoch": 2, "data": "old"}, note(3, "still")],
     [("connect",), ("zez_notification", "still")], 3),
    ([connect(4), {"event": "ping", "epoch": 5}, note(4, "dropped"), note(5, "kept")],
     [("connect",), ("zez_notification", "kept")], 5),
    ([note(1, "before"), connect(1), {"event": "notification", "epoch": 1}],
     [("connect",), ("zez_notification", None)], 1),
    ([connect(1), {"event": "disconnect", "epoch": 1, "data": "ZEZ disconnected"}, note(1, "after")],
     [("connect",), ("disconnect",)], 1),
    # Notifications the observer had no room for: the connection goes on after its catch-up.
    ([{"event": "overflow", "epoch": 1, "data": 2}, connect(1), note(1, "a"),
      {"event": "overflow", "epoch": 1, "data": 3}, note(1, "b")],
     [("connect",), ("zez_notification", "a"), ("overflow", 3), ("zez_notification", "b")], 1),
])
def test_items_of_older_epochs_are_dropped_and_notifications_need_a_connection(domain, observer, items, handled, epoch):
    client, seen = client_with_log(domain)
    drain(domain, client, observer, items)
    assert seen == handled and client.epoch == epoch and not client.connected


def test_items_are_read_ahead_of_a_handler_that_waits_up_to_a_bound_and_handled_in_order(domain, observer,
                                                                                        monkeypatch):
    """The loop takes what was read meanwhile at once: reading goes on while a handler waits, until
    the read-ahead and the batch the loop holds are full."""
    monkeypatch.setattr(native_zez, "READ_AHEAD", 3)
    release = domain.call(asyncio.Event)
    seen = []

    async def note_handler(data):
        seen.append(data)
        if data == "a":
            await release.wait()

    client = domain.call(ObserverClient)
    client.on("zez_notification", note_handler, namespace="/zez")
    for item in [connect(1), *(note(1, name) for name in "abcdefghijkl"), STOP]:
        observer.items.put(item)
    outcome(domain, run(domain, client.connect("http://hub", **CONNECT_ARGS)))
    # connect and "a" were taken; at most the read-ahead and one batch besides wait.
    deadline = time.monotonic() + WAIT
    while observer.count("zez_read") < 2 + 3:
        assert time.monotonic() < deadline, "nothing was read while the handler waited"
        time.sleep(0.01)
    time.sleep(0.2)
    assert seen == ["a"] and 2 + 3 <= observer.count("zez_read") <= 2 + 2 * 3
    domain.call(release.set)
    outcome(domain, client.reader)
    assert seen == list("abcdefghijkl")


def test_a_failed_handler_forces_a_reconnect_of_its_epoch_and_reading_goes_on(domain, observer):
    client, seen = client_with_log(domain, fail_on=("connect",))
    drain(domain, client, observer, [connect(7), note(7, "dropped: not connected"), connect(8)])
    assert seen == [("connect",), ("connect",)]
    assert [call for call in observer.calls if call[0] == "zez_reconnect"] == [("zez_reconnect", 7), ("zez_reconnect", 8)]


@pytest.mark.parametrize("item, message", [
    (["connect"], "invalid native ZEZ event"),
    ({"event": "connect"}, "invalid native ZEZ event identity"),
    ({"event": 1, "epoch": 1}, "invalid native ZEZ event identity"),
])
def test_a_malformed_item_ends_the_reader(domain, observer, item, message):
    client, _ = client_with_log(domain)
    outcome(domain, run(domain, client.connect("http://hub", **CONNECT_ARGS)))
    observer.items.put(connect(1))
    observer.items.put(item)
    error = outcome(domain, client.reader)
    assert isinstance(error, TypeError) and str(error) == message and not client.connected


@pytest.mark.parametrize("change, message", [
    (dict(wait_timeout=10), "unsupported native observer reconnect policy"),
    (dict(retry=False), "unsupported native observer reconnect policy"),
    (dict(transports=["polling", "websocket"]), "unsupported native observer transport"),
    (dict(socketio_path="socket.io"), "unsupported native observer transport"),
])
def test_connect_accepts_only_the_observers_own_policy(domain, observer, change, message):
    client, _ = client_with_log(domain)
    error = outcome(domain, run(domain, client.connect("http://hub", **{**CONNECT_ARGS, **change})))
    assert isinstance(error, ValueError) and str(error) == message and observer.calls == []


def test_connect_once_and_never_after_shutdown(domain, observer):
    client, _ = client_with_log(domain)
    assert outcome(domain, run(domain, client.shutdown())) is None
    error = outcome(domain, run(domain, client.connect("http://hub", **CONNECT_ARGS)))
    assert str(error) == "observer already started/stopped"
    assert [call[0] for call in observer.calls] == ["zez_stop"]


REPLY_ERROR = {"jsonrpc": "2.0", "id": "x", "error": {"code": -32000, "message": "no"}}


@pytest.mark.parametrize("reply, reconnects", [
    (REPLY_ERROR, [("zez_reconnect", 2)]),
    ({"jsonrpc": "2.0", "id": "x", "error": None, "result": {}}, []),
    (["a", "list"], []),
    (RuntimeError("ZEZ acknowledgement timed out"), [("zez_reconnect", 2)]),
])
def test_calls_force_a_reconnect_on_failures_and_error_replies(domain, observer, reply, reconnects):
    observer.answers["zez_call"] = reply
    client, _ = client_with_log(domain)
    outcome(domain, run(domain, client.connect("http://hub", **CONNECT_ARGS)))
    observer.items.put(connect(2))
    domain.call(lambda: None)
    while not domain.call(lambda: client.connected):
        pass
    result = outcome(domain, run(domain, client.call("zez_request", {"method": "zez.dashboard.open"},
                                                     namespace="/zez", timeout=10)))
    if isinstance(reply, Exception):
        assert result is reply
    else:
        assert result == reply
    assert [call for call in observer.calls if call[0] == "zez_reconnect"] == reconnects
    observer.items.put(STOP)
    outcome(domain, run(domain, client.shutdown()))


def test_a_reply_from_an_older_connection_is_refused(domain, observer):
    client, _ = client_with_log(domain)
    gate = observer.gate("zez_call")
    observer.answers["zez_call"] = {"result": {}}
    outcome(domain, run(domain, client.connect("http://hub", **CONNECT_ARGS)))
    observer.items.put(connect(2))
    while not domain.call(lambda: client.connected):
        pass
    pending = run(domain, client.call("zez_request", {}, namespace="/zez", timeout=10))
    observer.wait_entered("zez_call")
    observer.items.put(connect(3))
    while domain.call(lambda: client.epoch) != 3:
        pass
    gate.set()
    error = outcome(domain, pending)
    assert str(error) == "ZEZ response belongs to an old connection"
    observer.items.put(STOP)
    outcome(domain, run(domain, client.shutdown()))


def test_calls_while_disconnected_or_unsupported_send_nothing(domain, observer):
    client, _ = client_with_log(domain)
    error = outcome(domain, run(domain, client.call("zez_request", {}, namespace="/zez", timeout=10)))
    assert str(error) == "ZEZ observer disconnected" and observer.calls == []


def test_without_a_bridge_no_client_is_made(domain, monkeypatch):
    monkeypatch.setattr(native_zez, "_bridge", None)
    with pytest.raises(RuntimeError, match="^native ZEZ observer is not configured$"):
        domain.call(ObserverClient)
