"""The extension webview requests against real adapter processes: our adapter program under node and
the scripted fault peer, each on plain pipes behind the supervisor's own request and reader code."""

import json

import pytest

from app.tests.worker_core.support import PYTHON, ROOT, child_results, run_worker_child, stand_in_adapter_missing

STAND_IN = ROOT / "app/apps/code_zov/workbench_protocol_proxy/node_workbench_adapter/dist/server/server.mjs"
SCRIPTED = ROOT / "app/tests/adapter/scripted_adapter.py"

PRELUDE = """
import asyncio, json, os, subprocess, sys
from app.apps.code_zov import native_shells
from app.apps.code_zov.host import extension_webview_backend as backend
from app.apps.code_zov import workbench_adapter_shell_manager as supervisor
from app.apps.code_zov.workbench_adapter_shell_manager import state

class ChildBridge:
    # The worker's shell calls, served by one adapter process on plain pipes.
    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def shell_get(self, shell_id):
        status = "running" if self.process.poll() is None else "exited"
        return {"id": shell_id, "label": "workbench_adapter:code_zov:global", "status": status,
                "pid": self.process.pid}

    def shell_live(self, shell_id):
        return self.process.poll() is None

    def shell_subscribe(self, shell_id):
        return 1

    def shell_read_fd(self, token):
        os.set_blocking(self.process.stdout.fileno(), False)
        return self.process.stdout.fileno()

    def shell_read_now(self, token):
        try:
            chunk = os.read(self.process.stdout.fileno(), 65536)
        except BlockingIOError:
            return None
        if not chunk:
            raise RuntimeError("adapter output ended")
        return chunk

    def shell_write_now(self, shell_id, data):
        return False

    def shell_write(self, shell_id, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def shell_unsubscribe(self, token):
        self.stop()

    def shell_release(self, token):
        pass

    def stop(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self.process.wait(10)

bridge = ChildBridge(json.loads(os.environ["ADAPTER_ARGV"]))
native_shells.configure_native(bridge)
state._active_shell_id = "vlm_adapter"
plan = os.environ.get("SCRIPTED_ADAPTER_PLAN")

def script(method, action):
    # The scripted peer's one action for `method` from now on.
    with open(plan, "w", encoding="utf-8") as file:
        json.dump({"log": plan + ".log", "methods": {method: [action]}}, file)

def requests():
    if not os.path.exists(plan + ".log"):
        return []
    with open(plan + ".log", encoding="utf-8") as file:
        return [json.loads(line) for line in file]

HANDLERS = {"dispose": backend.handle_host_extension_webview_dispose_request,
            "reset": backend.handle_host_extension_webview_client_state_reset_request}

async def outcome(kind, params, source="client_a"):
    try:
        return ["answer", await HANDLERS[kind](params, source_name=source)]
    except Exception as error:
        return [type(error).__name__, str(error)]
"""


def _run(tmp_path, adapter: str, body: str) -> list:
    if adapter == "stand-in":
        missing = stand_in_adapter_missing()
        if missing:
            pytest.skip(missing)
        env = {"ADAPTER_ARGV": json.dumps(["node", str(STAND_IN)])}
    else:
        env = {"ADAPTER_ARGV": json.dumps([PYTHON, str(SCRIPTED), "entry"]),
               "SCRIPTED_ADAPTER_PLAN": str(tmp_path / "plan.json")}
        (tmp_path / "plan.json").write_text(json.dumps({"log": str(tmp_path / "plan.json.log"), "methods": {}}))
    script = PRELUDE + "\nasync def main():\n" + "".join(f"    {line}\n" for line in body.strip().splitlines())
    script += "    await supervisor.stop_adapter_io()\n\nasyncio.run(main())\n"
    return child_results(run_worker_child(tmp_path, script, env=env))


IDENTIFIERS = [
    # (request, params, identifier the adapter gets)
    ("dispose", {"surfaceId": "  abc \t"}, "abc"),
    ("dispose", {"surfaceId": "", "surface_id": "def"}, "def"),
    ("dispose", {"surfaceId": 42}, "42"),
    ("dispose", {"surfaceId": 0, "surface_id": " w-0 "}, "w-0"),
    ("dispose", {"surfaceId": None, "surface_id": "n"}, "n"),
    ("dispose", {"surfaceId": False, "surface_id": "f"}, "f"),
    ("dispose", {"surfaceId": {}, "surface_id": "o"}, "o"),
    ("dispose", {"surfaceId": [], "surface_id": "l"}, "l"),
    ("dispose", {"surfaceId": "first", "surface_id": "second"}, "first"),
    ("dispose", {"surfaceId": "  ", "surface_id": "kept"}, None),  # blank text is not empty: it wins, then trims away
    ("dispose", {}, None),
    ("dispose", {"surfaceId": "   "}, None),
    ("dispose", {"surface_id": "\n"}, None),
    ("dispose", {"clientInstanceId": "c"}, None),
    ("reset", {"clientInstanceId": " tab-1 "}, "tab-1"),
    ("reset", {"clientInstanceId": "", "client_instance_id": "tab-2"}, "tab-2"),
    ("reset", {"clientInstanceId": 7}, "7"),
    ("reset", {"surfaceId": "s"}, None),
    ("reset", {"client_instance_id": " "}, None),
]

NAMES = {"dispose": ("surfaceId", "vscode.webview.dispose"),
         "reset": ("clientInstanceId", "vscode.webview.clientState.reset")}


def test_identifiers_reach_the_adapter_trimmed_or_are_refused_before_it(tmp_path):
    """The scripted peer echoes the params it got, so its result shows what was sent, in order."""
    results = _run(tmp_path, "scripted", f"""
for kind, params, _ in {IDENTIFIERS!r}:
    report(await outcome(kind, params))
report(requests())
""")
    *answers, sent = results
    expected_sent = []
    for (kind, _, identifier), answer in zip(IDENTIFIERS, answers):
        key, method = NAMES[kind]
        if identifier is None:
            assert answer == ["ValueError", f"{key} is required"]
        else:
            params = {key: identifier, "source": "client_a"}
            assert answer == ["answer", {"echo": params}]
            assert list(answer[1]["echo"]) == [key, "source"]
            expected_sent.append({"method": method, "params": params})
    assert [{"method": item["method"], "params": item["params"]} for item in sent] == expected_sent
    assert [item["id"] for item in sent] == list(range(1, len(expected_sent) + 1))


def test_the_stand_in_adapter_answers_with_the_default_result(tmp_path):
    results = _run(tmp_path, "stand-in", """
report(await outcome("dispose", {"surfaceId": " abc "}, source="ui_ipc_rpc"))
report(await outcome("reset", {"client_instance_id": "tab-9"}))
report(await outcome("dispose", {"surface_id": " "}))
report(state._rpc_counter)
""")
    answer = results[:3]
    assert json.dumps(answer[0]) == json.dumps(["answer", {"ok": True, "surfaceId": "abc"}])
    assert json.dumps(answer[1]) == json.dumps(["answer", {"ok": True, "clientInstanceId": "tab-9"}])
    assert answer[2] == ["ValueError", "surfaceId is required"]
    assert results[3] == 2


REPLIES = [
    # (scripted action, or a raw reply's members; dispose outcome; reset outcome)
    ({"error": "webview w1 is gone"}, ["RuntimeError", "webview w1 is gone"], ["RuntimeError", "webview w1 is gone"]),
    ({"error": ""}, ["RuntimeError", "Extension webview close failed"],
     ["RuntimeError", "Extension webview client reset failed"]),
    ({"raw": {"error": {"code": -32000}}}, ["RuntimeError", "Extension webview close failed"],
     ["RuntimeError", "Extension webview client reset failed"]),
    ({"raw": {"error": {"code": 1, "message": None}, "result": {"closed": True}}},
     ["RuntimeError", "Extension webview close failed"], ["RuntimeError", "Extension webview client reset failed"]),
    ({"raw": {"error": {"message": 404}}}, ["RuntimeError", "404"], ["RuntimeError", "404"]),
    ({"raw": {"error": "not an object", "result": {"closed": True}}}, ["answer", {"closed": True}],
     ["answer", {"closed": True}]),
    ({"raw": {"error": None}}, None, None),
    ({"raw": {"error": ["x"], "result": {}}}, None, None),
    ({"result": {}}, None, None),
    ({"result": []}, None, None),
    ({"result": False}, None, None),
    ({"result": 0}, None, None),
    ({"result": ""}, None, None),
    ({"result": None}, None, None),
    ({"raw": {}}, None, None),
    ({"result": {"closed": ["w1"], "n": 2}}, ["answer", {"closed": ["w1"], "n": 2}],
     ["answer", {"closed": ["w1"], "n": 2}]),
    ({"result": [1]}, ["answer", [1]], ["answer", [1]]),
    ({"result": True}, ["answer", True], ["answer", True]),
    ({"result": "done"}, ["answer", "done"], ["answer", "done"]),
]


@pytest.mark.parametrize("kind", ["dispose", "reset"])
def test_adapter_errors_and_results(tmp_path, kind):
    key, method = NAMES[kind]
    results = _run(tmp_path, "scripted", f"""
for action, *_ in {REPLIES!r}:
    if "raw" in action:
        # A reply the peer cannot phrase itself, written as a record in place of its own.
        reply = {{"jsonrpc": "2.0", "id": state._rpc_counter + 1, **action["raw"]}}
        action = {{"silent": True, "before": [{{"kind": "reply", "payload": reply}}]}}
    script({method!r}, action)
    report(await outcome({kind!r}, {{{key!r}: "id-1"}}))
""")
    default = ["answer", {"ok": True, key: "id-1"}]
    expected = [(dispose if kind == "dispose" else reset) or default for _, dispose, reset in REPLIES]
    assert results == expected


def test_concurrent_requests_get_their_own_replies(tmp_path):
    results = _run(tmp_path, "scripted", """
with open(plan, "w", encoding="utf-8") as file:
    json.dump({"methods": {"vscode.webview.dispose": [{"hold": 3}], "vscode.webview.clientState.reset": [{"hold": 3}]}},
              file)
answers = await asyncio.gather(outcome("dispose", {"surfaceId": "a"}), outcome("reset", {"clientInstanceId": "b"}),
                               outcome("dispose", {"surface_id": "c"}, source="other"))
report(answers)
""")
    assert results[0] == [["answer", {"echo": {"surfaceId": "a", "source": "client_a"}}],
                          ["answer", {"echo": {"clientInstanceId": "b", "source": "client_a"}}],
                          ["answer", {"echo": {"surfaceId": "c", "source": "other"}}]]


def test_failures_of_the_adapter_connection(tmp_path):
    results = _run(tmp_path, "scripted", """
state._active_shell_id = None
report(await outcome("dispose", {"surfaceId": "s"}))
state._active_shell_id = "vlm_adapter"
script("vscode.webview.clientState.reset", {"exit": 3})
report(await outcome("reset", {"clientInstanceId": "c"}))
bridge.process.wait(10)
report(await outcome("dispose", {"surfaceId": "s"}))
report(len(requests()))
""")
    assert results == [["RuntimeError", "Adapter pipe not available — shell not started"],
                       ["RuntimeError", "adapter stdout reader crashed"],
                       ["RuntimeError", "Adapter pipe not available — shell missing live pipe capabilities"],
                       1]


def test_ten_seconds_of_silence_fail_the_request_naming_the_time_out(tmp_path):
    results = _run(tmp_path, "scripted", """
script("vscode.webview.dispose", {"silent": True})
report(await outcome("dispose", {"surfaceId": "s"}))
report([state._rpc_counter, dict(state._rpc_pending)])
""")
    request_id = results[1][0]
    assert results[0] == ["RuntimeError", f"adapter_rpc timeout: method=vscode.webview.dispose id={request_id} after 10.0s"]
    assert results[1] == [1, {}]
