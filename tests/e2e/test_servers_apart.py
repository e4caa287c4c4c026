"""Two servers of one user (one HOME) on two ports, each started as scripts/start starts it on a folder
of its own: each keeps its own code app worker, terminals and records, and nothing one does ends the
other's programs."""

import os
import re
from pathlib import Path

import pytest
import requests

from apps_support import Api, pid_alive, start_apps_server, wait_for
from code_app_support import WORKER_DIR, requires_worker, start_code_app
from conftest import ROOT
from terminal.terminal_client import TerminalClient

pytestmark = requires_worker


class Workbench:
    """One server with its code app on a project folder of its own."""

    def __init__(self, env, project):
        self.server = start_apps_server(dict(env, CODE_ZOV_START_PROJECT=str(project)), ROOT, [ROOT / "app" / "apps"])
        self.api = Api(self.server)
        self.clients = []

    def start_code_app(self):
        start_code_app(self.api)
        return self.api.running()["code_zov"]["shell_id"]

    def terminal_running_sleep(self):
        """A terminal of the project running `sleep`: (shell id, the pid of its process)."""
        client = TerminalClient(self.server.url)
        self.clients.append(client)
        shell_id, _ = client.registered()
        client.type("echo shell=$$; exec sleep 6000\r")
        pid = int(re.search(rb"shell=(\d+)\r", client.wait(
            lambda: re.search(rb"shell=\d+\r", client.output(shell_id)) and client.output(shell_id))).group(1))
        # `exec`: the terminal's process itself becomes the sleep.
        wait_for(lambda: Path(f"/proc/{pid}/cmdline").read_bytes().startswith(b"sleep\0"))
        return shell_id, pid

    def listed(self):
        """The shells the server's process listing shows: id to status."""
        shells = requests.get(self.server.url + "/api/framework_shells", timeout=30).json()["data"]
        return {shell["id"]: shell["status"] for shell in shells}

    def quit_code_app(self):
        self.api.data(self.api.post("/api/apps/code_zov/quit"))
        for client in self.clients:
            client.close()
        self.clients.clear()

    def stop(self):
        for client in self.clients:
            client.close()
        if self.server.proc.poll() is None:
            self.server.stop()


@pytest.fixture
def workbenches(server_env, workdir):
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}")
    started = []

    def start(name):
        project = workdir / name
        project.mkdir(exist_ok=True)
        bench = Workbench(env, project)
        started.append(bench)
        return bench

    yield start
    for bench in started:
        bench.stop()


def test_two_servers_of_one_user_keep_their_own_workers_and_terminals(workbenches):
    first, second = workbenches("first"), workbenches("second")
    assert first.server.port != second.server.port
    workers = {bench: bench.start_code_app() for bench in (first, second)}
    assert workers[first] != workers[second]
    terminals = {bench: bench.terminal_running_sleep() for bench in (first, second)}

    for bench, other in ((first, second), (second, first)):
        listed = bench.listed()
        assert listed[workers[bench]] == "running" and listed[terminals[bench][0]] == "running"
        assert workers[other] not in listed and terminals[other][0] not in listed

    # Each quits its code app with the other's terminal running: the other's stays, listed by its own.
    first.quit_code_app()
    wait_for(lambda: not pid_alive(terminals[first][1]))
    assert pid_alive(terminals[second][1])
    assert second.listed()[terminals[second][0]] == "running"
    assert terminals[second][0] not in first.listed()

    workers[first] = first.start_code_app()
    terminals[first] = first.terminal_running_sleep()
    second.quit_code_app()
    wait_for(lambda: not pid_alive(terminals[second][1]))
    assert pid_alive(terminals[first][1])
    assert first.listed()[terminals[first][0]] == "running"

    # A server's stop ends its own programs alone.
    workers[second] = second.start_code_app()
    terminals[second] = second.terminal_running_sleep()
    first.stop()
    assert not pid_alive(terminals[first][1])
    assert pid_alive(terminals[second][1])
    assert second.listed()[terminals[second][0]] == "running"
