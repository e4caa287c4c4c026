import pytest

from app.apps.code_zov import terminal_backend as backend
from app.apps.code_zov.terminal_backend import state
from app.tests.terminal_namespace.conftest import Stalled


def notices(terminal):
    return [(op["room"], op["data"]) for op in terminal.bridge.ops if op["op"] == "emit"]


def test_rebind_notices_reach_every_bound_socket(terminal, monkeypatch):
    terminal.run(backend.close_active_terminal_sockets())
    assert notices(terminal) == []
    for sid, shell in [("s1", "t-1"), ("s2", "t-2"), ("s3", "t-1")]:
        terminal.run(backend._bind_terminal_sid(terminal.ns, sid, shell))
    before = (dict(state._terminal_sid_shells), dict(state._active_terminal_sids))
    terminal.server.attach(Stalled(terminal.bridge, "s1"))
    terminal.run(backend.close_active_terminal_sockets(""))
    sent = notices(terminal)
    assert [room for room, _ in sent] == ["s2", "s3"]
    assert {data["reason"] for _, data in sent} == {"project switch"} and len({d["ts"] for _, d in sent}) == 1
    assert list(sent[0][1]) == ["reason", "ts"]
    terminal.run(backend.close_active_terminal_sockets("terminal destroyed"))
    assert notices(terminal)[-1][1]["reason"] == "terminal destroyed"
    assert (dict(state._terminal_sid_shells), dict(state._active_terminal_sids)) == before
    monkeypatch.setattr(state, "_terminal_sio", None)
    count = len(terminal.bridge.ops)
    terminal.run(backend.close_active_terminal_sockets())
    assert len(terminal.bridge.ops) == count


def resolve(terminal, payload, sid="s1"):
    return terminal.run(backend._resolve_terminal_event_shell(terminal.ns, sid, payload))


def test_event_shells(terminal, shells, project_root):
    assert resolve(terminal, {}) == (None, None)
    assert shells.asked == [] and terminal.bridge.ops == []
    # The shell as named, bound in the active project whatever the payload says.
    assert resolve(terminal, {"shell_id": "", "shellId": "t-1", "project_path": "/w/p"}) == ("t-1", project_root)
    assert state._terminal_sid_shells["s1"] == "t-1"
    asked = len(shells.asked)
    # The bound shell and nothing else: answered from the maps alone.
    assert resolve(terminal, {"shell_id": "t-1"}) == ("t-1", project_root)
    assert resolve(terminal, {"data": "ls\r"}) == ("t-1", project_root)
    assert len(shells.asked) == asked
    assert resolve(terminal, {"shell_id": "t-1", "client_id": "c-2"}) == ("t-1", project_root)
    assert len(shells.asked) > asked


@pytest.mark.parametrize("named, refusal", [
    ("t-exited", "Shell is not running"), ("t-nopid", "Shell is not running"), ("vlm_unknown", "Shell not found"),
    ("adapter", "Shell not found"), (" t-2", "Shell not found"), ("T-2", "Shell not found"), ("t-", "Shell not found"),
    (42, "shell_id must be a non-empty text of at most 256 printable characters"),
    ("t-2\t", "shell_id must be a non-empty text of at most 256 printable characters")])
def test_a_shell_that_is_not_a_running_terminal_of_the_project_is_refused(terminal, named, refusal):
    resolve(terminal, {"shell_id": "t-1"})
    with pytest.raises(Exception) as raised:
        resolve(terminal, {"shell_id": named})
    assert getattr(raised.value, "detail", str(raised.value)) == refusal
    assert state._terminal_sid_shells["s1"] == "t-1"
