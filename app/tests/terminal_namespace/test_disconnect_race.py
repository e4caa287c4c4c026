"""A browser that goes while its terminal events are still running: registrations and inputs naming
another shell, each overtaken by the socket's disconnect at a random point of its run, leave nothing of
that socket behind in the socket tables, the rooms or the followed logs."""

import asyncio
import random

import pytest

from app.apps.code_zov import native_shells
from app.apps.code_zov.native_shells import ShellManager
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.worker_services import run_profile_zez_bridge
from app.tests.terminal_namespace.conftest import SHELLS, ShellBridge
from app.tests.terminal_namespace.test_registration import _settle

RACES = 200
SOCKET_TABLES = ("_active_terminal_sids", "_terminal_sid_shells", "_terminal_sid_clients",
                 "_terminal_sid_bind_generations", "_terminal_history_tasks", "_terminal_sid_turns")


class Typing(ShellBridge):
    def shell_write(self, shell_id, data):
        pass


@pytest.fixture
def streams(monkeypatch):
    """The shells whose logs are followed, as the bridge is asked to follow and release them."""
    followed: set[str] = set()

    async def ensure(shell_id):
        followed.add(shell_id)

    def release(shell_id):
        followed.discard(shell_id)

    monkeypatch.setattr(run_profile_zez_bridge, "ensure_terminal_log_stream", ensure)
    monkeypatch.setattr(run_profile_zez_bridge, "release_terminal_log_stream", release)
    return followed


@pytest.mark.parametrize("events", [
    [("terminal:register", {"shellId": "t-1", "cols": 100, "rows": 30})],
    [("terminal:register", {"shellId": "t-1"}), ("terminal:input", {"data": "x", "shell_id": "t-2"})],
    [("terminal:input", {"data": "x", "shell_id": "t-2"}), ("terminal:register", {"shellId": "t-1"}),
     ("terminal:resize", {"cols": 90, "rows": 20, "shell_id": "t-1"})],
])
def test_events_overtaken_by_their_sockets_disconnect_leave_nothing(terminal, streams, monkeypatch, tmp_path, events):
    log = tmp_path / "t-1.log"
    log.write_bytes(b"$ ")
    monkeypatch.setitem(SHELLS, "t-1", {**SHELLS["t-1"], "stdout_log": str(log)})
    monkeypatch.setitem(SHELLS, "t-2", {**SHELLS["t-2"], "stdout_log": str(log)})
    monkeypatch.setattr(native_shells, "_manager", ShellManager(Typing()))
    pick = random.Random(60)

    def deliver(sid, event, data=None):
        return terminal.server.deliver({"namespace": "/terminal", "sid": sid, "event": event, "data": data})

    async def race(sid):
        # As the worker delivers a socket's events: each in a task of its own, started in the order
        # they came, the disconnect last.
        running = [asyncio.ensure_future(deliver(sid, event, data)) for event, data in events]
        for _ in range(pick.randrange(0, 40)):
            await asyncio.sleep(0)
        running.append(asyncio.ensure_future(deliver(sid, "disconnect")))
        await asyncio.gather(*running)

    async def all_races():
        await asyncio.gather(*[race(f"r{n}") for n in range(RACES)])
        await _settle()

    terminal.run(all_races())
    for name in SOCKET_TABLES:
        assert getattr(state, name) == {}, name
    for n in range(RACES):
        assert not {room for room in terminal.rooms(f"r{n}") if room.startswith("terminal:shell:")}
    assert streams == set()
