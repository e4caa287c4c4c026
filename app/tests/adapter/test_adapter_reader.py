"""What a real pipe cannot pin down, served by a scripted bridge under the real shell manager: a record
split across two reads, an empty read, a capability query that raises, a shell that stops being live
while its reader runs. The rest of the reader is tested end to end against real adapter processes."""

from app.tests.worker_core.support import child_results, run_worker_child

PRELUDE = """
import asyncio, logging
import msgpack
from app.apps.code_zov import native_shells
from app.apps.code_zov import workbench_adapter_shell_manager as supervisor
from app.apps.code_zov.workbench_adapter_shell_manager import state
from app.tests.native_bridges.support import PipedOutput

class Bridge:
    def __init__(self):
        self.chunks = PipedOutput()
        self.live_error = None
        self.live = True
        self.live_queries = 0
        self.written = []
        self.calls = []

    def shell_get(self, shell_id):
        return {"id": shell_id, "label": "workbench_adapter:code_zov:global", "status": "running", "pid": 4242}

    def shell_live(self, shell_id):
        self.live_queries += 1
        if self.live_error:
            raise RuntimeError(self.live_error)
        return self.live

    def shell_subscribe(self, shell_id):
        self.calls.append("subscribe")
        return 1

    def shell_read_fd(self, token):
        return self.chunks.fd(token)

    def shell_read_now(self, token):
        return self.chunks.read_now(token)

    def shell_unsubscribe(self, token):
        self.calls.append("unsubscribe")
        self.chunks.put(RuntimeError("subscription released"))

    def shell_release(self, token):
        self.calls.append("release")

    def shell_write_now(self, shell_id, data):
        return False

    def shell_write(self, shell_id, data):
        if not self.live:
            raise RuntimeError("intelligence pipe is not locally owned/live")
        self.written.append(msgpack.unpackb(data))

bridge = Bridge()
native_shells.configure_native(bridge)
state._active_shell_id = "vlm_adapter"
warnings = []

class Keep(logging.Handler):
    def emit(self, record):
        warnings.append(record.getMessage())
supervisor.log.addHandler(Keep(logging.WARNING))

async def written(count):
    while len(bridge.written) < count:
        await asyncio.sleep(0.01)
"""


def _run(tmp_path, body):
    script = PRELUDE + "\nasync def main():\n" + "".join(f"    {line}\n" for line in body.strip().splitlines())
    return child_results(run_worker_child(tmp_path, script + "\nasyncio.run(main())\n"))


def test_a_record_split_across_reads_and_an_empty_read(tmp_path):
    results = _run(tmp_path, """
call = asyncio.ensure_future(supervisor.adapter_rpc("m", {"a": 1}, 10.0))
await written(1)
data = msgpack.packb({"kind": "reply", "payload": {"jsonrpc": "2.0", "id": 1, "result": {"ok": True}}})
bridge.chunks.put(data[:7])
bridge.chunks.put(b"")
await asyncio.sleep(0.1)
report([call.done(), list(state._rpc_pending)])
bridge.chunks.put(data[7:])
report(await call)
report([bridge.written, warnings, bridge.calls])
await supervisor.stop_adapter_io()
report(bridge.calls)
""")
    assert results[0] == [False, [1]]
    assert results[1] == {"jsonrpc": "2.0", "id": 1, "result": {"ok": True}}
    assert results[2] == [[{"jsonrpc": "2.0", "id": 1, "method": "m", "params": {"a": 1}}], [], ["subscribe"]]
    assert results[3] == ["subscribe", "unsubscribe", "release"]


def test_a_capability_query_that_raises_refuses_the_request(tmp_path):
    results = _run(tmp_path, """
bridge.live_error = "worker lost the shell"
report(await supervisor._ensure_live_adapter_io("vlm_adapter"))
try:
    await supervisor.adapter_rpc("m")
except RuntimeError as error:
    report(str(error))
report([state._rpc_counter, dict(state._rpc_pending), bridge.calls, bridge.written, warnings])
""")
    assert results[0] is False
    assert results[1] == "Adapter pipe not available — shell missing live pipe capabilities"
    assert results[2] == [0, {}, [], [], ["[adapter] capability check failed shell=vlm_adapter: worker lost the shell"] * 2]


def test_the_worker_stopping_fails_the_waiting_requests_and_releases_the_output(tmp_path):
    results = _run(tmp_path, """
from app.apps.code_zov.worker_services.runtime import stop_worker_runtime
call = asyncio.ensure_future(supervisor.adapter_rpc("m", None, 10.0))
await written(1)
await stop_worker_runtime()
try:
    await call
except RuntimeError as error:
    report(str(error))
report([dict(state._rpc_pending), bridge.calls])
""")
    assert results == ["adapter worker stopped", [{}, ["subscribe", "unsubscribe", "release"]]]


def test_a_running_reader_spares_the_liveness_query_until_the_shell_is_gone(tmp_path):
    results = _run(tmp_path, """
async def answered(request_id):
    call = asyncio.ensure_future(supervisor.adapter_rpc("m", None, 10.0))
    await written(request_id)
    bridge.chunks.put(msgpack.packb({"kind": "reply", "payload": {"jsonrpc": "2.0", "id": request_id, "result": {}}}))
    return (await call)["id"]
report([await answered(1), await answered(2), bridge.live_queries])
bridge.live = False
try:
    await supervisor.adapter_rpc("m", None, 10.0)
except RuntimeError as error:
    report([str(error), str(error.__cause__)])
report([dict(state._rpc_pending), len(bridge.written), bridge.live_queries])
await supervisor.stop_adapter_io()
""")
    assert results[0] == [1, 2, 1]
    assert results[1] == ["Adapter pipe not available — shell missing live pipe capabilities",
                          "intelligence pipe is not locally owned/live"]
    assert results[2] == [{}, 2, 2]
