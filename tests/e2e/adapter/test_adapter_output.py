"""The adapter's standard output read by the real worker, from the scripted fault peer: records the
reader refuses, what waiting requests then see, the rebuild by the next request, a rebuild raced by
a preparation, and a burst of pushes reaching the event bridge."""

import pytest

from adapter_support import HTTP, SOCKET, adapter  # noqa: F401 (the fixture is used by name)
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import requires_worker

pytestmark = requires_worker

REFUSED = [
    ([{"kind": "push", "payload": [1, 2]}], "Adapter pipe payload must be a map"),
    ([{"kind": "event", "payload": {}}], "Unknown adapter pipe record kind: 'event'"),
    ([{"payload": {}}], "Unknown adapter pipe record kind: None"),
    ([{"kind": "startup", "payload": "up"}], "Adapter pipe payload must be a map"),
    ([{"raw": "93010203"}], "Adapter pipe record must be a map"),
    ([{"raw": "c1"}], "reserved MessagePack marker"),
]

WAITING = """
waiting = asyncio.ensure_future(supervisor.adapter_rpc("hang", None, 25.0))
while not state._rpc_pending:
    await asyncio.sleep(0.01)
"""

AFTER_CRASH = """
result = [reply, await failure(waiting), [line for line in lines if "reader crashed" in line],
          state._stdout_reader_task is None, state._stdout_subscription_shell_id]
"""

REBUILT = """
reply = await supervisor.adapter_rpc("zov.ping", None, 10.0)
result = [reply["result"], state._stdout_reader_task.get_name()]
"""


@pytest.fixture
def scripted(adapter):
    adapter.use_scripted()
    adapter.project_path = adapter.project()
    adapter.shell = adapter.ensure(adapter.project_path)
    return adapter


def test_a_good_reply_then_a_list_payload(scripted):
    shell_id = scripted.shell["id"]
    scripted.script({"hang": [{"silent": True}], "good": [{"after": [{"kind": "push", "payload": [1, 2]}]}]})
    outcome = scripted.eval(WAITING + """
with watching() as lines:
    reply = (await supervisor.adapter_rpc("good", {"x": 1}, 10.0))["result"]
""" + AFTER_CRASH)
    assert outcome == [{"echo": {"x": 1}}, "adapter stdout reader crashed",
                       [f"[adapter_stdio] reader crashed shell={shell_id}: Adapter pipe payload must be a map"],
                       True, shell_id]
    assert scripted.eval(REBUILT) == [True, "adapter_stdout_reader"]


def test_each_refused_record_ends_the_reader_and_the_next_request_rebuilds_it(scripted):
    shell_id = scripted.shell["id"]
    for records, text in REFUSED:
        scripted.script({"hang": [{"silent": True}], "bad": [{"silent": True, "before": records}]})
        outcome = scripted.eval(WAITING + """
with watching() as lines:
    reply = await failure(supervisor.adapter_rpc("bad", None, 25.0))
""" + AFTER_CRASH)
        assert outcome == ["adapter stdout reader crashed", "adapter stdout reader crashed",
                           [f"[adapter_stdio] reader crashed shell={shell_id}: {text}"], True, shell_id], text
        assert scripted.eval(REBUILT) == [True, "adapter_stdout_reader"], text
    assert scripted.processes() == [scripted.shell["pid"]]


def test_a_request_and_a_preparation_rebuilding_at_once(scripted):
    scripted.script({"bad": [{"after": [{"kind": "event", "payload": {}}]}]})
    outcome = scripted.eval("""
await supervisor.adapter_rpc("bad", None, 10.0)
while state._stdout_reader_task is not None:
    await asyncio.sleep(0.01)
with watching() as lines:
    reply, record = await asyncio.gather(supervisor.adapter_rpc("zov.ping", None, 10.0),
                                         supervisor.ensure_workbench_adapter_shell(project, http, socket))
result = [reply["result"], record.id, state._active_shell_id, state._stdout_subscription_shell_id,
          state._stdout_reader_task is not None and not state._stdout_reader_task.done(),
          [line for line in lines if "re-spawning" in line or "subscription failed" in line]]
""", project=scripted.project_path, http=HTTP, socket=SOCKET)
    shell_id = scripted.shell["id"]
    assert outcome == [True, shell_id, shell_id, shell_id, True, []]
    assert scripted.processes() == [scripted.shell["pid"]]


def test_a_push_burst_reaches_the_event_bridge(scripted):
    scripted.script({"burst": [{"pushes": 500}]})
    items = scripted.eval("""
from app.apps.code_zov import wba_event_bridge
dispatched = []
original = wba_event_bridge.dispatch_wba_pipe_event

async def keep(event):
    dispatched.append(event)
wba_event_bridge.dispatch_wba_pipe_event = keep
try:
    await supervisor.adapter_rpc("burst", None, 10.0)
    while state._push_drain_task is not None or state._pending_pushes:
        await asyncio.sleep(0.01)
finally:
    wba_event_bridge.dispatch_wba_pipe_event = original
latest = {}
for event in dispatched:
    assert event["type"] == "diagnostics/update" and event["owner"] == "scripted"
    for item in event["items"]:
        latest[item["uri"]] = item["n"]
result = [len(dispatched) <= 500, latest]
""")
    assert items == [True, {f"file:///f{uri}": 450 + uri for uri in range(50)}]
