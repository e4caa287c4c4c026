import json

from app.tests.worker_core.support import child_results, run_worker_child

# Runs in its own interpreter: the latency switch is read when its module loads.
PRELUDE = """
import asyncio
from app.apps.code_zov import intelligence_bootstrap_gate as gate
from app.apps.code_zov import wba_event_bridge
from app.apps.code_zov import workbench_adapter_shell_manager as supervisor
from app.apps.code_zov.workbench_adapter_shell_manager import pushes, state

dispatched = []

async def dispatch(event):
    dispatched.append(event)
    if event.get("type") == "boom":
        raise RuntimeError("bridge refused")
wba_event_bridge.dispatch_wba_pipe_event = dispatch

def diag(owner, *items, **extra):
    params = {"type": "diagnostics/update", "items": list(items), **extra}
    if owner is not None:
        params["owner"] = owner
    return {"event": "zov.event", "params": params}

async def drain():
    while state._push_drain_task is not None:
        await asyncio.sleep(0.01)
"""


def _run(tmp_path, body, **env):
    completed = run_worker_child(tmp_path, PRELUDE + "\nasync def main():\n" + "".join(
        f"    {line}\n" for line in body.strip().splitlines()) + "\nasyncio.run(main())\n", env=env)
    return completed, child_results(completed)


def test_coalescing_while_the_gate_is_held(tmp_path):
    _, results = _run(tmp_path, """
gate.hold_application()
supervisor._queue_push(diag("a", {"uri": "f1", "n": 1}, {"uri": "f2"}), payload_bytes=10)
supervisor._queue_push(diag("a", {"uri": "f1", "n": 2}, 5, {}, {"n": "nouri"}, rev=2), payload_bytes=11)
supervisor._queue_push(diag("a", rev=3, items=None), payload_bytes=12)
supervisor._queue_push({"method": "zov.event", "params": {"type": "x"}}, payload_bytes=1)
supervisor._queue_push(diag(None, {"uri": "g"}), payload_bytes=1)
supervisor._queue_push(diag("unknown", {"uri": "h"}), payload_bytes=1)
supervisor._queue_push({"event": "zov.event", "params": None, "payload": {"type": "y"}}, payload_bytes=1)
supervisor._queue_push({"event": "other"}, payload_bytes=1)
supervisor._queue_push({"event": "zov.event", "params": {"type": "boom"}}, payload_bytes=1)
supervisor._queue_push(diag("a", {"uri": "z"}), payload_bytes=1)
report([[e.event_count, e.payload_bytes, e.diagnostics_owner] for e in state._pending_pushes])
await asyncio.sleep(0.05)
report(len(dispatched))
gate.release_application()
await drain()
report(dispatched)
""")
    counts, before, events = results
    assert counts == [[3, 33, "a"], [1, 1, None], [2, 2, "unknown"], [1, 1, None], [1, 1, None], [1, 1, None], [1, 1, "a"]]
    assert before == 0
    assert events == [
        {"type": "diagnostics/update", "items": [{"uri": "f1", "n": 2}, {"uri": "f2"}, {"n": "nouri"}], "owner": "a",
         "rev": 3},
        {"type": "x"},
        {"type": "diagnostics/update", "items": [{"uri": "g"}, {"uri": "h"}], "owner": "unknown"},
        {"type": "boom"},
        {"type": "diagnostics/update", "items": [{"uri": "z"}], "owner": "a"},
    ]


def test_latency_records_also_when_the_bridge_raises(tmp_path):
    completed, _ = _run(tmp_path, """
supervisor._queue_push(diag("a", {"uri": "f"}), payload_bytes=7)
supervisor._queue_push({"event": "zov.event", "params": {"type": "boom"}}, payload_bytes=1)
wba_event_bridge.dispatch_wba_pipe_event = None  # a bridge that cannot dispatch
supervisor._queue_push(diag("b", {"uri": "g"}), payload_bytes=3)
await drain()
""", CODE_ZOV_DIAGNOSTICS_LATENCY_METRICS="1")
    records = [json.loads(line) for line in completed.stdout.splitlines() if "code_zov.diagnostics_latency" in line]
    assert [(r["kind"], r["payload_bytes"], r["coalesced_items"]) for r in records] == [
        ("diagnostics_push_started", 7, 1), ("diagnostics_push_finished", 7, 1),
        ("diagnostics_push_started", 3, 1), ("diagnostics_push_finished", 3, 1)]
    assert completed.stderr.count("[adapter_stdio] zov.event push handling failed") == 3


def test_the_queue_is_bounded_and_drops_are_counted(tmp_path):
    completed, results = _run(tmp_path, """
gate.hold_application()
for i in range(pushes.MAX_QUEUED_PUSHES + 5):
    supervisor._queue_push({"event": "zov.event", "params": {"type": "t", "i": i}}, payload_bytes=1)
supervisor._queue_push(diag("a", *({"uri": str(i)} for i in range(10))), payload_bytes=1)
report(len(state._pending_pushes))
gate.release_application()
await drain()
report(len(dispatched))
""")
    assert results == [4096, 4096]
    assert completed.stderr.count("[push] adapter push dropped") == 1
    assert "[push] 6 adapter pushes dropped in the last burst" in completed.stderr


def test_clearing_while_the_gate_is_held(tmp_path):
    _, results = _run(tmp_path, """
gate.hold_application()
supervisor._queue_push(diag("a", {"uri": "f"}), payload_bytes=1)
first = state._push_drain_task
await asyncio.sleep(0)
await supervisor._clear_pending_pushes()
report([len(state._pending_pushes), first.done(), state._push_drain_task is None])
supervisor._queue_push({"event": "zov.event", "params": {"type": "adapter/ready", "session": {}}}, payload_bytes=1)
report(state._push_drain_task is not first and state._push_drain_task is not None)
gate.release_application()
await drain()
report(dispatched)
""")
    assert results == [[0, True, True], True, []]
