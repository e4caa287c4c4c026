"""The native shell records and the cancellation rules of the shell manager, the orchestrator and
the output reader, against a scripted bridge that holds its calls until the test lets them go."""

import asyncio

import pytest

from app.apps.code_zov.native_shells import Orchestrator, OutputReader, ShellManager, ShellRecord, _record
from app.tests.native_bridges.support import PipedOutput, ScriptedBridge, cancel, outcome, run

IDENTITY = {"id": "s1", "label": "watchexec:code_zov:1", "status": "running", "pid": 42}
FULL = {**IDENTITY, "stdout_log": "/l", "exit_code": None, "backend": "pty", "env_overrides": {"A": "1"},
        "command": ["sh"], "spec_id": "ignored"}


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (IDENTITY, ShellRecord("s1", "watchexec:code_zov:1", 42, "running", None, None, "", None, "pipe")),
    (FULL, ShellRecord("s1", "watchexec:code_zov:1", 42, "running", {"A": "1"}, ["sh"], "/l", None, "pty")),
    ({**IDENTITY, "env_overrides": 7}, ShellRecord("s1", "watchexec:code_zov:1", 42, "running", 7, None)),
])
def test_record_reads_the_bridge_map(value, expected):
    assert _record(value) == expected


@pytest.mark.parametrize("value, message", [
    ([IDENTITY], "native shell record must be a map"),
    ("s1", "native shell record must be a map"),
    (3, "native shell record must be a map"),
    ({k: v for k, v in IDENTITY.items() if k != "pid"}, "invalid native shell identity"),
    ({**IDENTITY, "pid": None}, "invalid native shell identity"),
    ({**IDENTITY, "pid": True}, "invalid native shell identity"),
    ({**IDENTITY, "id": 1}, "invalid native shell identity"),
    ({**{k: v for k, v in IDENTITY.items() if k != "id"}, "stdout_log": 5}, "invalid native shell identity"),
    ({**IDENTITY, "stdout_log": None}, "invalid native shell output metadata"),
    ({**IDENTITY, "exit_code": "3"}, "invalid native shell output metadata"),
    ({**IDENTITY, "backend": None}, "invalid native shell output metadata"),
])
def test_record_refuses_malformed_maps(value, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        _record(value)


@pytest.mark.parametrize("listing, message", [
    ({"a": 1}, "native shell list must be an array"),
    (None, "native shell list must be an array"),
    ([IDENTITY, None], "native shell list contains null"),
    ([IDENTITY, {**IDENTITY, "pid": "x"}], "invalid native shell identity"),
])
def test_list_refuses_malformed_lists(domain, listing, message):
    manager = ShellManager(ScriptedBridge(shell_list=listing))
    error = outcome(domain, run(domain, manager.list_shells()))
    assert isinstance(error, TypeError) and str(error) == message


@pytest.mark.parametrize("status", ["exited", "Running", ""])
def test_lookup_by_label_supports_running_shells_only(domain, status):
    bridge = ScriptedBridge()
    error = outcome(domain, run(domain, ShellManager(bridge).find_shell_by_label("watchexec:code_zov:1", status=status)))
    assert isinstance(error, ValueError) and str(error) == "intelligence lookup supports running shells only"
    assert bridge.calls == []


def removal(manager):
    return manager.remove_shell("s1")


def terminal(manager):
    return manager.spawn_terminal("/spec/terminal.yaml", "terminal", {}, "code-editor-terminal:p:1", [], cols=80,
                                  rows=24)


def service(manager):
    return Orchestrator(manager).start_from_ref("svc.yaml#entry", base_dir="/spec", ctx={"A": "1"},
                                                label="watchexec:code_zov:1", record_spec_id="svc", wait_ready=True)


def subscription(manager):
    return manager.subscribe_output_bytes("s1")


# The operation, the bridge call it holds, that call's answer, and the clean-up calls a cancelled
# caller waits for.
CANCELLATIONS = [
    (removal, "shell_remove", True, []),
    (terminal, "shell_spawn_terminal", IDENTITY, [("shell_remove", "s1")]),
    (service, "shell_spawn", IDENTITY, [("shell_terminate", "s1")]),
    (subscription, "shell_subscribe", 9, [("shell_read_fd", 9), ("shell_unsubscribe", 9), ("shell_release", 9)]),
]


@pytest.mark.parametrize("operation, held, answer, cleanup", CANCELLATIONS)
def test_a_cancelled_caller_waits_for_the_worker_and_undoes_what_it_made(domain, operation, held, answer, cleanup):
    bridge = ScriptedBridge(**{"shell_remove": True, held: answer})
    gate = bridge.gate(held)
    task = run(domain, operation(ShellManager(bridge)))
    bridge.wait_entered(held)
    cancel(domain, task)
    domain.settle()
    assert not task.done()  # still waiting for the worker
    gate.set()
    assert isinstance(outcome(domain, task), asyncio.CancelledError)
    assert [call for call in bridge.calls if call[0] != held] == cleanup


@pytest.mark.parametrize("operation, held, answer, cleanup", CANCELLATIONS)
def test_a_failure_of_the_held_call_wins_over_the_cancellation(domain, operation, held, answer, cleanup):
    bridge = ScriptedBridge(**{held: RuntimeError("shell label outside intelligence ownership")})
    gate = bridge.gate(held)
    task = run(domain, operation(ShellManager(bridge)))
    bridge.wait_entered(held)
    cancel(domain, task)
    domain.settle()
    gate.set()
    error = outcome(domain, task)
    assert isinstance(error, RuntimeError) and str(error) == "shell label outside intelligence ownership"
    assert [call[0] for call in bridge.calls] == [held]


@pytest.mark.parametrize("operation, message", [
    (terminal, "native terminal spawn returned no record"),
    (service, "native spawn returned no shell"),
])
def test_a_spawn_without_a_record_fails(domain, operation, message):
    error = outcome(domain, run(domain, operation(ShellManager(ScriptedBridge()))))
    assert isinstance(error, RuntimeError) and str(error) == message


@pytest.mark.parametrize("ref, ctx, error_type", [
    ("no-hash", {"PORT": 8080}, ValueError),  # the reference is split before the context is read
    ("svc.yaml#entry", {"PORT": 8080}, TypeError),
])
def test_shellspec_starts_refuse_bad_input_before_spawning(domain, ref, ctx, error_type):
    bridge = ScriptedBridge()
    start = Orchestrator(ShellManager(bridge)).start_from_ref(ref, base_dir="/spec", ctx=ctx, label="l",
                                                              record_spec_id="s", wait_ready=False)
    assert isinstance(outcome(domain, run(domain, start)), error_type)
    assert bridge.calls == []


@pytest.mark.parametrize("ref, path, entry", [
    ("svc.yaml#a#b", "/spec/svc.yaml", "a#b"),
    ("/elsewhere/svc.yaml#a", "/elsewhere/svc.yaml", "a"),
])
def test_shellspec_references_name_a_document_and_an_entry(domain, ref, path, entry):
    bridge = ScriptedBridge(shell_spawn=IDENTITY)
    start = Orchestrator(ShellManager(bridge)).start_from_ref(ref, base_dir="/spec", ctx={}, label="l",
                                                              record_spec_id="s", wait_ready=False)
    outcome(domain, run(domain, start))
    assert bridge.calls == [("shell_spawn", path, entry, {}, "l", "s", False)]


def test_a_chunk_read_for_a_cancelled_get_is_the_next_gets(domain):
    output = PipedOutput()
    bridge = ScriptedBridge(shell_read_fd=output.fd, shell_read_now=output.read_now)
    reader = OutputReader(bridge, 5)

    async def scenario():
        first = asyncio.ensure_future(reader.get())
        while reader.waiting is None:
            await asyncio.sleep(0)
        output.put(b"abc")
        # The chunk is read for the waiting `get`, which is cancelled before it takes it.
        while reader.chunk is None:
            await asyncio.sleep(0)
        first.cancel()
        try:
            await first
        except asyncio.CancelledError:
            pass
        return await reader.get()

    assert outcome(domain, run(domain, scenario())) == b"abc"
    assert bridge.count("shell_read_now") == 2
    output.close()


def test_a_get_waits_for_the_output_and_nothing_is_read_ahead(domain):
    output = PipedOutput(b"one", b"two")
    bridge = ScriptedBridge(shell_read_fd=output.fd, shell_read_now=output.read_now)
    reader = OutputReader(bridge, 5)
    assert outcome(domain, run(domain, reader.get())) == b"one"
    outcome(domain, run(domain, asyncio.sleep(0.05)))
    assert bridge.count("shell_read_now") == 1
    assert outcome(domain, run(domain, reader.get())) == b"two"
    waiting = run(domain, reader.get())
    output.put(RuntimeError("intelligence stdout closed"))
    error = outcome(domain, waiting)
    assert isinstance(error, RuntimeError) and str(error) == "intelligence stdout closed"
    output.close()


def test_close_ends_the_waiting_get_with_the_workers_refusal_and_releases_once(domain):
    output = PipedOutput()
    bridge = ScriptedBridge(shell_read_fd=output.fd, shell_read_now=output.read_now)
    bridge.answers["shell_unsubscribe"] = lambda token: output.put(RuntimeError("closed intelligence reader"))
    reader = OutputReader(bridge, 5)
    waiting = run(domain, reader.get())

    async def waits():
        while reader.waiting is None:
            await asyncio.sleep(0)

    outcome(domain, run(domain, waits()))
    closers = [run(domain, reader.close()) for _ in range(2)]
    assert [outcome(domain, closer) for closer in closers] == [None, None]
    error = outcome(domain, waiting)
    assert isinstance(error, RuntimeError) and str(error) == "closed intelligence reader"
    assert [call[0] for call in bridge.calls] == ["shell_read_fd", "shell_read_now", "shell_unsubscribe",
                                                  "shell_read_now", "shell_release"]
    error = outcome(domain, run(domain, reader.get()))
    assert str(error) == "native output reader closed" and bridge.count("shell_read_now") == 2
    output.close()
