import asyncio
import json

import pytest

from app.apps.code_zov import diagnostics_latency_metrics as metrics
from app.apps.code_zov import socketio_gateway
from app.apps.code_zov.explorer.transport import connection_manager as cm
from app.apps.code_zov.explorer.transport.rpc_socketio import ExplorerRpcSocketShim


@pytest.fixture
def shim():
    return ExplorerRpcSocketShim(socketio_gateway.CODE_ZOV_SIO.namespace_handlers["/rpc/explorer"], "s1", "w1")


def notify(data, room="s1"):
    return {"op": "emit", "event": "rpc.notify", "data": data, "room": room, "skipSid": None,
            "namespace": "/rpc/explorer"}


async def settled(future):
    await asyncio.sleep(0)
    return future.result() if future.done() else "pending"


@pytest.mark.parametrize("settle, reply", [
    (lambda s: s.complete_rpc_request("r", {"a": 1}), {"kind": "result", "result": {"a": 1}}),
    (lambda s: s.fail_rpc_request("r", "boom"), {"kind": "error", "message": "boom"}),
    (lambda s: s.fail_rpc_request("r", "boom", {}), {"kind": "error", "message": "boom"}),
    (lambda s: s.fail_rpc_request("r", "boom", {"path": "x"}), {"kind": "error", "message": "boom", "data": {"path": "x"}}),
])
def test_a_reply_settles_its_request_once(domain, shim, bridge, settle, reply):
    async def scenario():
        waiter = shim.open_request("r")
        first, second = settle(shim), settle(shim)
        return first, second, await settled(waiter), settle(shim)
    first, second, answer, never_opened = domain.run(scenario())
    assert (first, second, never_opened) == (True, False, False)
    assert answer == reply and list(answer) == list(reply) and bridge.ops == []


def test_a_message_with_a_pending_id_is_the_reply_and_is_never_sent(domain, shim, bridge):
    message = {"jsonrpc": "2.0", "id": "r", "result": {"ok": True}}

    async def scenario():
        waiter = shim.open_request("r")
        await shim.send_message(message)
        answer = await settled(waiter)
        await shim.send_message(message)  # no longer pending: dropped, it has no method
        return answer
    answer = domain.run(scenario())
    assert answer == message and answer is not message and bridge.ops == []


@pytest.mark.parametrize("message, sent", [
    ({"jsonrpc": "2.0", "method": "explorer.pulse", "params": {}}, True),
    ({"jsonrpc": "2.0", "id": 7, "method": "explorer.pulse", "params": {}}, True),
    ({"jsonrpc": "2.0", "id": "r", "method": "explorer.pulse", "params": {}}, True),
    ({"method": "explorer.pulse", "params": {}}, False),
    ({"jsonrpc": "1.0", "method": "explorer.pulse"}, False),
    ({"jsonrpc": "2.0", "method": "", "params": {}}, False),
    ({"jsonrpc": "2.0", "method": 3}, False),
])
def test_notifications_go_to_the_sockets_own_room(domain, shim, bridge, message, sent):
    original = dict(message)
    domain.run(shim.send_message(message))
    assert bridge.ops == ([notify(original)] if sent else []) and message == original


def test_cancel_fails_every_pending_request_with_one_error(domain, shim, bridge):
    async def scenario():
        waiters = [shim.open_request(name) for name in ("a", "b")]
        shim.cancel_pending("socket gone")
        shim.cancel_pending("again")
        errors = [waiter.exception() for waiter in waiters]
        later = shim.open_request("c")
        completed = shim.complete_rpc_request("c", {})
        return errors, await settled(later), completed, shim.complete_rpc_request("a", {})
    errors, later, completed, stale = domain.run(scenario())
    assert str(errors[0]) == "socket gone" and errors[0] is errors[1] and isinstance(errors[0], RuntimeError)
    assert later == {"kind": "result", "result": {}} and completed and not stale


def test_reopening_an_id_keeps_only_the_second(domain, shim):
    async def scenario():
        first, second = shim.open_request("r"), shim.open_request("r")
        shim.complete_rpc_request("r", {"n": 2})
        await asyncio.sleep(0)
        return first.done(), second.result(), shim.complete_rpc_request("r", {})
    assert domain.run(scenario()) == (False, {"kind": "result", "result": {"n": 2}}, False)


def test_finished_request_takes_no_reply(domain, shim, bridge):
    async def scenario():
        waiter = shim.open_request("r")
        shim.finish_request("r")
        shim.finish_request("r")
        await shim.send_message({"jsonrpc": "2.0", "id": "r", "result": {}})
        return waiter.done(), shim.fail_rpc_request("r", "late")
    assert domain.run(scenario()) == (False, False) and bridge.ops == []


def test_emit_failure_reaches_the_register_which_counts_it_undelivered(domain, shim, monkeypatch, caplog):
    monkeypatch.setattr(socketio_gateway.CODE_ZOV_SIO, "_bridge", None)
    with pytest.raises(RuntimeError, match="native Socket.IO bridge is not attached"):
        domain.run(shim.send_message({"jsonrpc": "2.0", "method": "m", "params": {}}))
    register = cm.ConnectionManager()
    domain.call(register.register_existing, shim, "/p")
    try:
        assert domain.run(register.send_client("w1", {"jsonrpc": "2.0", "method": "m", "params": {}})) is False
    finally:
        domain.call(register.stop_pulse)


@pytest.mark.parametrize("enabled, method, lines", [
    (True, "explorer.diagnostics.detail", 1),
    (True, "explorer.pulse", 0),
    (False, "explorer.diagnostics.detail", 0),
])
def test_the_diagnostics_emit_is_measured_only_when_metrics_are_on(domain, shim, bridge, monkeypatch, capsys,
                                                                 enabled, method, lines):
    monkeypatch.setattr(metrics, "_METRICS", metrics.DiagnosticsLatencyMetrics(enabled=enabled))
    capsys.readouterr()
    domain.run(shim.send_message({"jsonrpc": "2.0", "method": method, "params": {"x": 1}}))
    records = [json.loads(line) for line in capsys.readouterr().out.splitlines() if line.startswith("{")]
    assert len(bridge.ops) == 1 and len(records) == lines
    if lines:
        record = records[0]
        assert record["kind"] == "diagnostics_socketio_emit" and record["codec_owner"] == "native"
        assert record["emit_ms"] >= 0
        assert record["queue_before"] == record["queue_after"] == {"sockets": 0, "queued_packets": 0,
                                                                   "max_queue_depth": 0}
