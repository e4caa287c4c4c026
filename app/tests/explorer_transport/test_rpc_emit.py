import logging

import pytest

from app.apps.code_zov.explorer.transport import connection_manager as cm
from app.apps.code_zov.explorer.transport import rpc_contract, rpc_emit
from app.tests.explorer_transport.test_connection_manager import Connection


GLOBAL = {"op": "emit", "event": "rpc.notify", "data": {"jsonrpc": "2.0", "method": "m", "params": {"a": 1}},
          "room": None, "skipSid": None, "namespace": "/rpc/explorer"}


@pytest.mark.parametrize("project", [None, "", "   "])
def test_no_project_goes_to_every_client_in_one_emit(domain, register, bridge, project):
    domain.run(rpc_emit.emit_project_explorer_rpc_notification(project, "m", {"a": 1}))
    assert bridge.ops == [GLOBAL]


def test_project_connections_only(domain, register, bridge, tmp_path):
    good, bad, other = Connection(), Connection(fail=True), Connection()
    domain.call(register.register_existing, good, str(tmp_path))
    domain.call(register.register_existing, bad, str(tmp_path))
    domain.call(register.register_existing, other, "/elsewhere")
    domain.run(rpc_emit.emit_project_explorer_rpc_notification(str(tmp_path) + "/", "m", {"a": 1}))
    assert good.sent == [GLOBAL["data"]] and other.sent == [] and bridge.ops == []


def test_all_sends_failing_falls_back_to_every_client(domain, register, bridge, caplog):
    caplog.set_level(logging.WARNING, logger=cm.logger.name)
    for _ in range(2):
        domain.call(register.register_existing, Connection(fail=True), "/p")
    domain.run(rpc_emit.emit_project_explorer_rpc_notification("/p", "m", {"a": 1}))
    assert caplog.text.count("Failed to send broadcast: gone") == 2 and bridge.ops == [GLOBAL]


def test_a_move_is_told_to_its_project_only_even_with_none_of_its_windows_left(domain, register, bridge,
                                                                               monkeypatch, tmp_path):
    from app.apps.code_zov.explorer.context import ExplorerFileTreeHandlerContext
    from app.apps.code_zov.explorer.handlers import file_tree
    acted = []

    def rename(rel, new_name, root):
        acted.append(root)
        return {"old_rel": rel, "new_rel": new_name, "new_name": new_name}
    monkeypatch.setattr(file_tree.file_ops, "rename_entry", rename)
    other_project = Connection("w2")
    domain.call(register.register_existing, other_project, "/elsewhere")

    async def nothing():
        pass
    context = ExplorerFileTreeHandlerContext(tmp_path, "w1", None, nothing, nothing)
    domain.run(file_tree.rename_entry(context, {"path": "keep.txt", "newName": "kept.txt"}))
    assert acted == [str(tmp_path)] and other_project.sent == [] and bridge.ops == []
    mine = Connection("w1")
    domain.call(register.register_existing, mine, str(tmp_path))
    domain.run(file_tree.rename_entry(context, {"path": "keep.txt", "newName": "kept.txt"}))
    assert [m["params"] for m in mine.sent] == [{"moves": [{"from": "keep.txt", "to": "kept.txt"}]}]
    assert other_project.sent == [] and bridge.ops == []


def test_client_scoped(domain, register, bridge):
    window = Connection("w1")
    domain.call(register.register_existing, window, "/p")
    assert domain.run(rpc_emit.emit_client_explorer_rpc_notification("w1", "m", {"a": 1}))
    assert not domain.run(rpc_emit.emit_client_explorer_rpc_notification("w2", "m", {}))
    assert window.sent == [GLOBAL["data"]] and bridge.ops == []


def test_a_notification_that_is_no_object_sends_nothing(domain, register, bridge, monkeypatch):
    window = Connection("w1")
    domain.call(register.register_existing, window, "/p")
    monkeypatch.setattr(rpc_emit, "build_jsonrpc_notification", lambda method, params: ["x"])
    for call in (rpc_emit.emit_explorer_rpc_notification("m", {}),
                 rpc_emit.emit_project_explorer_rpc_notification("/p", "m", {}),
                 rpc_emit.emit_client_explorer_rpc_notification("w1", "m", {})):
        with pytest.raises(TypeError):
            domain.run(call)
    assert window.sent == [] and bridge.ops == []


def test_wire_names():
    assert (rpc_contract.EXPLORER_RPC_NAMESPACE, rpc_contract.EXPLORER_RPC_NOTIFICATION_EVENT) == (
        "/rpc/explorer", "rpc.notify")
