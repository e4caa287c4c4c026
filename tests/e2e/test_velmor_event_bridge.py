"""The velmor event bridge inside the real worker that zov-server launches, against the real hub:
terminal facts from the snapshot and notifications, a run-profile shell's end releasing its route on
the server, and the followed terminal log reaching its callback. Driven by runtime-debug eval."""

import os
import signal

import pytest

from apps_support import Api, wait_for
# The fixtures are used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app

pytestmark = requires_worker

PRELUDE = """
import asyncio, os
from app.apps.code_zov import native_shells, terminal_shell, terminal_shell_facts, run_profile_shell_facts
from app.apps.code_zov.native_shells import Orchestrator
from app.apps.code_zov.worker_services import run_profile_zez_bridge as bridge
from app.libs import pipe_runtime
m = await native_shells.get_manager()
async def run_targets(method, params):
    return await pipe_runtime.call_async(method, params, target_nid=2400, target_name="service.runTarget",
                                         origin_name="code_zov.run_profiles", timeout_seconds=5.0)
"""


class Session:
    def __init__(self, debug):
        self.debug = debug

    def eval(self, code, **values):
        return self.debug.eval_bound(PRELUDE, code, **values)

    def fact(self, shell_id):
        return self.eval("""
f = terminal_shell_facts.get_terminal_shell_fact(i)
result = f and [f.status, f.exit_code]
""", i=shell_id)


def forwarded_text(app):
    return app.eval("import builtins\nresult = ''.join(c for s, c in builtins.chunks)")


def run_until_forwarded(app, shell, command, output):
    """Runs `command` in the terminal `shell` until `output` reaches the chunk callback. The hub tells the
    worker's velmor peer which shells are followed without waiting for it to subscribe, so what a shell
    prints just after the follow may reach only its log: the command runs again once its last output is
    in the log without having been forwarded."""
    runs = 0

    def forwarded():
        nonlocal runs
        if output in forwarded_text(app):
            return True
        if open(shell["stdout_log"], errors="replace").read().count(output) >= runs:
            app.eval("await m.write_to_pty(i, c)", i=shell["id"], c=command + "\n")
            runs += 1
        return False

    wait_for(forwarded)


@pytest.fixture
def app(debug_code_server):
    start_code_app(Api(debug_code_server))
    session = Session(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir))
    wait_for(lambda: session.eval("result = bridge._client is not None and bridge._client.connected"))
    return session


def test_a_killed_terminal_and_a_killed_run_profile_shell(app, tmp_path):
    terminal = app.eval("result = await terminal_shell.create_editor_shell(cwd=p, project_path=p, sequence=1)",
                        p=str(tmp_path))
    wait_for(lambda: app.fact(terminal["id"]) == ["running", None])
    os.kill(terminal["pid"], signal.SIGKILL)
    status, exit_code = wait_for(lambda: (app.fact(terminal["id"]) or [None])[0] == "exited" and app.fact(terminal["id"]))
    assert exit_code == app.eval("result = (await m.get_shell(i)).exit_code", i=terminal["id"]) is not None

    (tmp_path / "spec.yaml").write_text('{"shells": {"p": {"backend": "pipe", "command": ["sleep", "600"]}}}')
    label = "runner-profile:code_zov:e2e"
    shell = app.eval("""
r = await Orchestrator(m).start_from_ref("spec.yaml#p", base_dir=b, ctx={}, label=l, record_spec_id="t",
                                         wait_ready=False)
result = {"id": r.id, "pid": r.pid}
""", b=str(tmp_path), l=label)
    wait_for(lambda: app.eval("result = bridge._relevant_shell_labels.get(i)", i=shell["id"]) == label)
    assert app.eval("result = run_profile_shell_facts.run_profile_shell_label_for_id(i)", i=shell["id"]) == label
    routes = """
listed = await run_targets("runTarget.routes.list", {})
result = [group["ownerId"] for group in listed["groups"]]
"""
    app.eval("""await run_targets("runTarget.route.register", {"ownerId": l, "shellId": i, "port": 40999,
                                                              "originalUrl": "http://127.0.0.1:40999/"})""",
             l=label, i=shell["id"])
    assert label in app.eval(routes)
    os.kill(shell["pid"], signal.SIGKILL)
    wait_for(lambda: app.eval("result = bridge._relevant_shell_labels.get(i)", i=shell["id"]) is None)
    assert app.eval("result = run_profile_shell_facts.run_profile_shell_label_for_id(i)", i=shell["id"]) == ""
    wait_for(lambda: label not in app.eval(routes))


def test_each_followed_terminal_log_reaches_its_callback_until_released(app, tmp_path):
    terminal = app.eval("result = await terminal_shell.create_editor_shell(cwd=p, project_path=p, sequence=1)",
                        p=str(tmp_path))
    app.eval("""
import builtins
builtins.chunks = []
async def on_chunk(shell_id, chunk):
    builtins.chunks.append([shell_id, chunk])
bridge.configure_terminal_log_stream(on_chunk=on_chunk, on_reconnect=None, on_reset=None, on_remove=None,
                                     on_snapshot=None)
await bridge.ensure_terminal_log_stream("  " + i + " ")
""", i=terminal["id"])
    run_until_forwarded(app, terminal, "echo follow-$((6*7))", "follow-42")
    assert {s for s, _ in app.eval("import builtins\nresult = builtins.chunks")} == {terminal["id"]}
    assert app.eval("result = list(bridge._terminal_log_open_shell_ids)") == [terminal["id"]]
    # Following another terminal too: both reach the callback.
    other = app.eval("result = await terminal_shell.create_editor_shell(cwd=p, project_path=p, sequence=2)",
                     p=str(tmp_path))
    app.eval("await bridge.ensure_terminal_log_stream(b)", b=other["id"])
    run_until_forwarded(app, other, "echo second-$((3*3))", "second-9")
    run_until_forwarded(app, terminal, "echo first-$((2*3))", "first-6")
    assert app.eval("result = list(bridge._terminal_log_open_shell_ids)") == [terminal["id"], other["id"]]
    # Released: the first one's output no longer reaches the callback, the other's still does.
    app.eval("""
bridge.release_terminal_log_stream(a)
await m.write_to_pty(a, "echo gone-$((2*4))\\n")
""", a=terminal["id"])
    run_until_forwarded(app, other, "echo still-$((3*4))", "still-12")
    wait_for(lambda: "gone-8" in open(terminal["stdout_log"], errors="replace").read())
    assert "gone-8" not in forwarded_text(app)
    # The hub is never told: it follows both until the connection ends.
    assert app.eval("result = list(bridge._terminal_log_open_shell_ids)") == [terminal["id"], other["id"]]
