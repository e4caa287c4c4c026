import asyncio
import logging
import os

import pytest

from app.apps.code_zov.explorer.transport import connection_manager as cm


class Connection:
    """A socket shim's side the register sees: what it was sent, and a switch to fail sends."""

    def __init__(self, client_instance_id="w1", fail=False, follows=True):
        self.client_instance_id = client_instance_id
        self.follows_active_project = follows
        self.fail = fail
        self.sent = []
        self.accepted = False

    async def accept(self):
        self.accepted = True
        raise OSError("handshake noise")

    async def send_message(self, message):
        if self.fail:
            raise ConnectionError("gone")
        self.sent.append(message)


@pytest.fixture
def manager(domain):
    register = cm.ConnectionManager()
    yield register
    domain.call(register.stop_pulse)


def test_first_registration_starts_one_pulse_and_the_last_disconnect_stops_it(domain, manager, caplog):
    caplog.set_level(logging.INFO, logger=cm.logger.name)
    a, b = Connection(), Connection()
    domain.run(manager.accept_and_register(a, "/p1"))
    task = manager.pulse_task
    domain.call(manager.register_existing, b, "/p2")
    assert a.accepted and manager.pulse_task is task and caplog.text.count("[PULSE] Heart monitor started") == 1
    domain.call(manager.disconnect, a)
    assert manager.pulse_task is task
    domain.call(manager.disconnect, b)
    assert manager.pulse_task is None and "[PULSE] Heart monitor stopped" in caplog.text
    assert manager.active_connections == {} and manager.ws_project_map == {}


def test_pulse_reaches_every_connection_until_the_last_leaves(domain, manager, monkeypatch):
    monkeypatch.setattr(cm, "PULSE_INTERVAL_SECONDS", 0.01)
    a, b = Connection(), Connection()
    domain.call(manager.register_existing, a, "/p1")
    domain.call(manager.register_existing, b, "/p2")
    domain.run(wait_until(lambda: len(a.sent) >= 2 and len(b.sent) >= 2))
    assert a.sent[0] == {"jsonrpc": "2.0", "method": "explorer.pulse", "params": {}}
    assert a.sent[0] is not b.sent[0]
    domain.call(manager.disconnect, a)
    domain.call(manager.disconnect, b)
    domain.settle()
    count = len(a.sent)
    domain.run(asyncio.sleep(0.05))
    assert len(a.sent) == count


async def wait_until(condition):
    for _ in range(3000):
        if condition():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("condition never held")


def test_canonical_keys(domain, manager, tmp_path, monkeypatch):
    project = tmp_path / "proj"
    project.mkdir()
    (tmp_path / "link").symlink_to(project)
    monkeypatch.setenv("HOME", str(tmp_path))
    conn = Connection()
    domain.call(manager.register_existing, conn, str(project))
    for form in (str(project) + "/", "~/proj", str(tmp_path / "link"), str(tmp_path / "." / "proj")):
        assert domain.run(manager.broadcast(form, {"m": form}))
        assert manager.get_connection_count(form) == 1 and manager.has_connections(form)
    assert not domain.run(manager.broadcast(str(tmp_path / "other"), {}))


def test_two_forms_of_one_path_are_two_keys(domain, manager):
    plain, slashed = Connection(), Connection()
    domain.call(manager.register_existing, plain, "/w/proj")
    domain.call(manager.register_existing, slashed, "/w/proj/")
    domain.run(manager.broadcast("/w/proj/", {"n": 1}))
    domain.run(manager.broadcast("/w/./proj", {"n": 2}))
    assert plain.sent == [{"n": 2}] and slashed.sent == [{"n": 1}]


def test_broadcast_results_and_failures(domain, manager, caplog):
    caplog.set_level(logging.DEBUG, logger=cm.logger.name)
    assert not domain.run(manager.broadcast("/nobody", {}))
    good, bad1, bad2 = Connection(), Connection(fail=True), Connection(fail=True)
    for conn in (bad1, good, bad2):
        domain.call(manager.register_existing, conn, "/p")
    assert "no connections for project=/nobody (keys=[])" in caplog.text
    assert domain.run(manager.broadcast("/p", {"x": 1})) and good.sent == [{"x": 1}]
    domain.call(manager.disconnect, good)
    caplog.clear()
    assert not domain.run(manager.broadcast("/p", {}))
    assert caplog.text.count("Failed to send broadcast: gone") == 2
    assert manager.get_connection_count("/p") == 2


def test_twice_registered_and_never_registered(domain, manager, caplog):
    caplog.set_level(logging.INFO, logger=cm.logger.name)
    conn = Connection()
    domain.call(manager.register_existing, conn, "/p")
    domain.call(manager.register_existing, conn, "/p")
    domain.run(manager.broadcast("/p", {}))
    assert len(conn.sent) == 2 and manager.get_connection_count("/p") == 2
    domain.call(manager.disconnect, conn)
    assert manager.active_connections == {"/p": [conn]}
    stranger = Connection()
    domain.call(manager.disconnect, stranger)
    assert "Client disconnected from project: None" in caplog.text


def test_a_switch_moves_the_connections_that_follow_the_active_project(domain, manager):
    following, bound, later = Connection(), Connection(follows=False), Connection()
    domain.call(manager.register_existing, following, "/p1")
    domain.call(manager.register_existing, bound, "/p1")
    domain.call(manager.register_existing, later, "/p3")
    task = manager.pulse_task
    domain.call(manager.follow_active_project, "/p2")
    assert manager.active_connections == {"/p1": [bound], "/p2": [following, later]}
    assert [manager.project_of(c) for c in (following, bound, later)] == ["/p2", "/p1", "/p2"]
    assert manager.pulse_task is task
    domain.run(manager.broadcast("/p2", {"x": 1}))
    assert (following.sent, bound.sent, later.sent) == ([{"x": 1}], [], [{"x": 1}])
    domain.call(manager.disconnect, following)
    assert manager.active_connections == {"/p1": [bound], "/p2": [later]} and manager.project_of(following) is None


def test_empty_key_counts_as_none(domain, manager):
    conn = Connection()
    domain.call(manager.register_existing, conn, "")
    assert not domain.run(manager.broadcast("", {})) and manager.get_connection_count("") == 0


def test_send_client_and_personal(domain, manager, caplog):
    w1, w2, w1_failing = Connection("w1"), Connection("w2"), Connection("w1", fail=True)
    for conn in (w1, w2, w1_failing):
        domain.call(manager.register_existing, conn, "/p")
    assert domain.run(manager.send_client("w1", {"a": 1})) and w1.sent == [{"a": 1}] and w2.sent == []
    caplog.clear()
    assert not domain.run(manager.send_client("w9", {}))
    assert caplog.text == ""
    outsider = Connection(fail=True)
    domain.run(manager.send_personal(outsider, {}))
    assert "Failed to send personal message: gone" in caplog.text


@pytest.mark.parametrize("path, root, expected", [
    ("/w/proj/src/a.ts", "/w/proj", "src/a.ts"), ("/w/proj", "/w/proj/", "."), ("/w/other/a.ts", "/w/proj", None),
    ("", "/w/proj", None), ("  ", "/w/proj", None), ("/w/proj/a", " ", None), ("/w/projx/a", "/w/proj", None),
])
def test_abs_to_rel(path, root, expected):
    assert cm.abs_to_rel(path, root) == expected


def test_abs_to_rel_through_links(tmp_path):
    (tmp_path / "real" / "src").mkdir(parents=True)
    os.symlink(tmp_path / "real", tmp_path / "link")
    assert cm.abs_to_rel(str(tmp_path / "link" / "src"), str(tmp_path / "real")) == "src"
