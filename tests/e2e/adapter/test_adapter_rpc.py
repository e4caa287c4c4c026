"""Requests to the adapter in the real worker, with the scripted fault peer as the adapter: ids,
replies out of order, time-outs, unmatched replies, an adapter gone mid-request, and termination."""

import pytest

from adapter_support import adapter  # noqa: F401 (the fixture is used by name)
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import requires_worker

pytestmark = requires_worker


@pytest.fixture
def scripted(adapter):
    adapter.use_scripted()
    adapter.project_path = adapter.project()
    adapter.shell = adapter.ensure(adapter.project_path)
    assert adapter.shell["state"]["status"] == "ready"
    return adapter


def test_sixteen_requests_answered_in_reverse_order(scripted):
    scripted.script({"echo": [{"hold": 16}]})
    replies = scripted.eval("""
replies = await asyncio.gather(*(supervisor.adapter_rpc("echo", {"n": n}, 20.0) for n in range(16)))
result = [[reply["id"], reply["result"]["echo"]["n"]] for reply in replies]
""")
    first = replies[0][0]
    assert replies == [[first + n, n] for n in range(16)]
    seen = [request for request in scripted.requests() if request["method"] == "echo"]
    assert [request["id"] for request in seen] == list(range(first, first + 16))
    assert scripted.eval("result = dict(state._rpc_pending)") == {}


def test_a_time_out_then_late_and_text_id_replies_go_unmatched(scripted):
    scripted.script({"slow": [{"delay": 1.5}], "named": [{"text_id": True}]})
    outcome = scripted.eval("""
def unmatched():
    return [line for line in lines if "unmatched" in line]

async def until_unmatched(count):
    while len(unmatched()) < count:
        await asyncio.sleep(0.01)

with watching() as lines:
    slow = await failure(supervisor.adapter_rpc("slow", None, 0.5))
    slow_id = state._rpc_counter
    await until_unmatched(1)
    named = await failure(supervisor.adapter_rpc("named", None, 0.5))
    named_id = state._rpc_counter
    await until_unmatched(2)
    ping = await supervisor.adapter_rpc("zov.ping", None, 5.0)
result = [slow, slow_id, named, named_id, ping["result"], dict(state._rpc_pending), unmatched()]
""")
    slow, slow_id, named, named_id, ping, pending, unmatched = outcome
    assert slow == f"adapter_rpc timeout: method=slow id={slow_id} after 0.5s"
    assert named == f"adapter_rpc timeout: method=named id={named_id} after 0.5s"
    assert ping is True and pending == {}
    assert unmatched == [f"[adapter_stdio] unmatched RPC response id={slow_id}",
                         "[adapter_stdio] unmatched RPC response id=None"]


@pytest.mark.parametrize("end", ["killed", "exits"])
def test_an_adapter_gone_mid_request_fails_the_waiting_calls(scripted, end):
    scripted.script({"hang": [{"silent": True}], "bye": [{"exit": 3}]})
    outcome = scripted.eval("""
calls = [asyncio.ensure_future(supervisor.adapter_rpc("hang", None, 25.0)) for _ in range(2)]
while len(state._rpc_pending) < 2:
    await asyncio.sleep(0.01)
if end == "killed":
    os.kill(pid, 9)
else:
    calls.append(asyncio.ensure_future(supervisor.adapter_rpc("bye", None, 25.0)))
result = [await failure(call) for call in calls]
""", end=end, pid=scripted.shell["pid"])
    assert outcome == ["adapter stdout reader crashed"] * len(outcome)
    again = scripted.ensure(scripted.project_path)
    assert again["id"] != scripted.shell["id"] and again["state"]["status"] == "ready"
    assert scripted.wait_processes(1) == [again["pid"]]


def test_termination_fails_pending_requests_and_restarts_ids(scripted):
    scripted.script({"hang": [{"silent": True}]})
    outcome = scripted.eval("""
calls = [asyncio.ensure_future(supervisor.adapter_rpc("hang", None, 25.0)) for _ in range(2)]
while len(state._rpc_pending) < 2:
    await asyncio.sleep(0.01)
with watching() as lines:
    stopped = await supervisor.terminate_adapter_shell()
result = [stopped, [await failure(call) for call in calls], dict(state._rpc_pending), state._rpc_counter,
          state._rpc_write_lock, state._active_shell_id, supervisor.get_adapter_state(), lines,
          await supervisor.terminate_adapter_shell()]
""")
    shell_id = scripted.shell["id"]
    assert outcome == [True, ["adapter shell terminated"] * 2, {}, 0, None, None,
                       {"status": "idle", "project": None, "error": None},
                       [f"[adapter_shell_mgr] terminated adapter shell {shell_id}"], False]
    scripted.wait_processes(0)
    scripted.log_path.unlink()
    again = scripted.ensure(scripted.project_path)
    assert again["id"] != shell_id
    assert [[request["id"], request["method"]] for request in scripted.requests()] == [
        [1, "zov.ping"], [2, "adapter.connect"]]
