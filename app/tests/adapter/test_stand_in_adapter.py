"""Our adapter program under node, on plain pipes, read with python3-msgpack."""

import subprocess

import msgpack
import pytest

from app.tests.worker_core.support import ROOT, stand_in_adapter_missing

ENTRY = ROOT / "app/apps/code_zov/workbench_protocol_proxy/node_workbench_adapter/dist/server/server.mjs"

pytestmark = pytest.mark.skipif(stand_in_adapter_missing() is not None, reason=str(stand_in_adapter_missing()))


def _exchange(requests, env=None):
    data = b"".join(msgpack.packb(request) for request in requests)
    done = subprocess.run(["node", str(ENTRY)], input=data, capture_output=True, timeout=30, env=env)
    unpacker = msgpack.Unpacker(raw=False)
    unpacker.feed(done.stdout)
    return done, list(unpacker)


def _request(id, method, params=None):
    return {"jsonrpc": "2.0", "id": id, "method": method, "params": params}


def test_the_contract_methods_and_the_ready_push():
    done, records = _exchange([
        _request(1, "zov.ping"),
        _request(2, "adapter.connect", {"proxyHttp": "http://127.0.0.1:1", "authority": "a", "folder": "/p",
                                        "codeServerSocketPath": "/run/cs.sock"}),
        _request(3, "adapter.status"),
        _request(4, "adapter.reconnect", {"workspaceFolder": "/q"}),
        _request(5, "vscode.webview.dispose", {"surfaceId": "s", "source": "ui"}),
        _request(6, "vscode.webview.clientState.reset", {"clientInstanceId": "c", "source": "ui"}),
        _request(7, "no.such"),
    ])
    assert done.returncode == 0  # stdin ended
    assert records[0]["kind"] == "startup"
    replies = {record["payload"]["id"]: record["payload"] for record in records if record["kind"] == "reply"}
    assert replies[1]["result"] is True
    connected = {"connected": True, "extConnected": True, "workspaceFolder": "/p", "codeServerSocketPath": "/run/cs.sock"}
    assert replies[2]["result"]["session"] == connected
    assert replies[3]["result"]["session"] == connected
    assert replies[4]["result"]["readyForDocumentOpen"] is True
    assert replies[4]["result"]["session"]["workspaceFolder"] == "/q"
    assert replies[5]["result"] == {} and replies[6]["result"] == {}
    assert replies[7]["error"]["message"] == "Method not found: no.such"
    pushes = [record["payload"] for record in records if record["kind"] == "push"]
    assert pushes == [{"event": "zov.event", "params": {"type": "adapter/ready", "session": connected}}]
    assert b"[workbench-adapter]" in done.stderr


def test_a_broken_record_ends_it_with_a_line_on_stderr():
    done = subprocess.run(["node", str(ENTRY)], input=msgpack.packb(_request(1, "zov.ping")) + b"\xc1",
                          capture_output=True, timeout=30)
    assert done.returncode == 1
    assert b"stdin unreadable" in done.stderr
