"""Ending shells through the hub ends every process they started: on terminate, at the server's stop,
and for shells a crashed earlier run of the server left behind."""

import os
import signal

import pytest

from conftest import start_server
from test_velmor_hub import Hub, post_json, wait_for
from test_velmor_runtime import alive, children_of

BACKENDS = ["pipe", "proc", "pty"]

TREES = {
    "background": "sleep 60 & sleep 60",
    # A child that ignores SIGTERM, a grandchild that leads its own session and process group.
    "stubborn": "(trap '' TERM; sleep 60) & sh -c 'setsid sleep 60 & wait' & sleep 60",
}


def descendants(root):
    found = set()
    frontier = [root]
    while frontier:
        for child in children_of(frontier.pop()):
            if child not in found:
                found.add(child)
                frontier.append(child)
    return found


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


class Trees:
    """The process trees of the shells a test starts; whatever is left is killed at the end."""

    def __init__(self):
        self.pids = {}

    def start(self, hub, backend, script):
        status, reply = post_json(hub, "/api/framework_shells",
                                  {"command": ["sh", "-c", script], "backend": backend, "label": "tree"})
        assert status == 200, reply
        shell = reply["data"]
        tree = set()

        def all_sleeping():
            tree.clear()
            tree.update(descendants(shell["pid"]) | {shell["pid"]})
            return sum(command_name(pid) == "sleep" for pid in tree) == script.count("sleep 60")

        wait_for(all_sleeping)
        self.pids.update((pid, command_name(pid)) for pid in tree)
        return shell, tree

    def kill_leftovers(self):
        for pid, name in self.pids.items():
            if alive(pid) and command_name(pid) == name:
                os.kill(pid, signal.SIGKILL)


@pytest.fixture
def trees():
    started = Trees()
    yield started
    started.kill_leftovers()


def terminate(hub, shell):
    return post_json(hub, f"/api/framework_shells/{shell['id']}/terminate", b"", content_type=None)


@pytest.mark.parametrize("script", TREES.values(), ids=TREES.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_terminate_ends_the_whole_tree(server, workdir, trees, backend, script):
    hub = Hub(server, workdir)
    shell, tree = trees.start(hub, backend, script)
    if "setsid" in script:
        assert sum(os.getpgid(pid) == pid for pid in tree if command_name(pid) == "sleep") == 1
    assert terminate(hub, shell) == (200, {"ok": True, "data": {"terminated": True}})
    assert [pid for pid in tree if alive(pid)] == []
    wait_for(lambda: hub.json("GET", "/api/framework_shells/" + shell["id"])[1]["data"]["status"] == "exited")


def crash_with_trees(server_env, workdir, trees):
    """A server that starts a tree on every backend and is then killed with SIGKILL: its trees, and
    the environment that starts a server again on its port, where its shells are found."""
    crashed = start_server(server_env, workdir / "project")
    hub = Hub(crashed, workdir)
    started = [trees.start(hub, backend, TREES["stubborn"]) for backend in BACKENDS]
    crashed.stop(signal.SIGKILL)
    for _, tree in started:
        assert all(alive(pid) for pid in tree)
    return started, dict(server_env, ZOV_SERVER_PORT=str(crashed.port))


def test_terminating_an_adopted_shell_ends_its_tree(server_env, workdir, trees):
    adopted, again = crash_with_trees(server_env, workdir, trees)
    server = start_server(again, workdir / "project")
    try:
        hub = Hub(server, workdir)
        for shell, tree in adopted:
            status, reply = hub.json("GET", "/api/framework_shells/" + shell["id"])
            assert status == 200 and reply["data"]["adopted"] is True and reply["data"]["status"] == "running"
            assert terminate(hub, shell) == (200, {"ok": True, "data": {"terminated": True}})
            assert [pid for pid in tree if alive(pid)] == [], shell["backend"]
            status, reply = hub.json("GET", "/api/framework_shells/" + shell["id"])
            assert (reply["data"]["status"], reply["data"]["exit_code"]) == ("exited", -9)
    finally:
        server.stop()


def test_stop_leaves_no_process_of_any_shell(server_env, workdir, trees):
    adopted, again = crash_with_trees(server_env, workdir, trees)
    server = start_server(again, workdir / "project")
    hub = Hub(server, workdir)
    own = [trees.start(hub, backend, script) for backend in BACKENDS for script in TREES.values()]
    code, _ = server.stop(signal.SIGTERM)
    assert code == 0
    for shell, tree in adopted + own:
        assert [pid for pid in tree if alive(pid)] == [], shell["backend"]
