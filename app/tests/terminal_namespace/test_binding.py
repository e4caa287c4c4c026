import asyncio

import pytest

from app.apps.code_zov import terminal_backend as backend
from app.apps.code_zov.terminal_backend import state


def ops(terminal):
    return [(op["op"], op["room"]) for op in terminal.bridge.ops]


def bind(terminal, sid, shell_id, **named):
    return terminal.run(backend._bind_terminal_sid(terminal.ns, sid, shell_id, **named))


def maps(sid):
    return (state._terminal_sid_shells.get(sid), state._terminal_sid_clients.get(sid),
            state._active_terminal_sids.get(sid, "no key"))


def test_binds_move_a_socket_between_shell_rooms(terminal):
    with pytest.raises(RuntimeError, match="Missing shell id"):
        bind(terminal, "s1", "   ")
    assert ops(terminal) == [] and maps("s1") == (None, None, "no key")

    assert bind(terminal, "s1", " t-1 ") == (False, None)
    assert ops(terminal) == [("join", "terminal:client:s1"), ("join", "terminal:shell:t-1")]
    assert maps("s1") == ("t-1", "s1", None)

    terminal.bridge.ops.clear()
    assert bind(terminal, "s1", "t-1", client_id="c-9", project_path=" /w/p ") == (True, "/w/p")
    # The first client id stays; the shell's room is joined again, which one that fell behind has left.
    assert ops(terminal) == [("join", "terminal:client:s1"), ("join", "terminal:shell:t-1")]
    assert maps("s1") == ("t-1", "s1", "/w/p")

    terminal.bridge.ops.clear()
    assert bind(terminal, "s1", "t-2") == (False, "/w/p")  # no path: the previous one is kept
    assert ops(terminal) == [("leave", "terminal:shell:t-1"), ("join", "terminal:client:s1"),
                             ("join", "terminal:shell:t-2")]
    assert bind(terminal, "s1", "t-2", project_path="/w/q") == (True, "/w/q")

    # Another socket of a client of its own, on the same shell.
    assert bind(terminal, "s2", "t-2", client_id=" c-1 ") == (False, None)
    assert terminal.rooms("s2") == {"terminal:client:c-1", "terminal:shell:t-2"}

    generations = [terminal.run(backend._next_terminal_bind_generation("s1")) for _ in range(3)]
    assert generations == [1, 2, 3] and terminal.run(backend._next_terminal_bind_generation("s2")) == 1

    async def replay():
        await asyncio.sleep(3600)

    task = terminal.run(_start(replay()))
    state._terminal_history_tasks["s1"] = task
    terminal.bridge.ops.clear()
    terminal.deliver("disconnect", sid="s1")
    assert ops(terminal) == [("leave", "terminal:shell:t-2")]
    assert maps("s1") == (None, None, "no key") and "s1" not in state._terminal_history_tasks
    assert terminal.run(_settled(task)) == "cancelled"
    assert terminal.run(backend._next_terminal_bind_generation("s1")) == 1
    assert maps("s2") == ("t-2", "c-1", None)
    terminal.deliver("disconnect", sid="never-bound")


async def _start(coroutine):
    return asyncio.get_running_loop().create_task(coroutine)


async def _settled(task):
    try:
        await task
    except asyncio.CancelledError:
        return "cancelled"
    return "finished"


def test_a_refused_room_keeps_the_previous_binding(terminal):
    bind(terminal, "s1", "t-1")
    terminal.bridge.fail_socket_op = RuntimeError("socket gone")
    with pytest.raises(RuntimeError, match="socket gone"):
        bind(terminal, "s1", "t-2")
    assert maps("s1") == ("t-1", "s1", None)


@pytest.mark.parametrize("pause_in", ["enter_room", "leave_room"])
def test_overlapping_binds_of_one_socket_leave_it_in_one_shell_room(terminal, pause_in):
    """A registration and an input event naming another shell, each paused inside its room changes."""
    bind(terminal, "s1", "t-1")
    original = getattr(terminal.ns, pause_in)

    async def slow(sid, room):
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        return await original(sid, room)

    setattr(terminal.ns, pause_in, slow)

    async def both():
        return await asyncio.gather(
            backend._bind_terminal_sid(terminal.ns, "s1", "t-2"),
            backend._resolve_terminal_event_shell(terminal.ns, "s1", {"shell_id": "t-1", "client_id": "c"}),
            backend._bind_terminal_sid(terminal.ns, "s1", "t-3", project_path="/w/p"))

    terminal.run(both())
    shell_rooms = {room for room in terminal.rooms("s1") if room.startswith("terminal:shell:")}
    assert shell_rooms == {backend._terminal_shell_room(state._terminal_sid_shells["s1"])}
