"""The adapter supervisor in the real code app worker, driven through runtime-debug eval, with the
stand-in adapter under node or the scripted fault peer in its place; the adapter processes found
from outside through /proc."""

import json
import os
import signal
from pathlib import Path

import pytest

from apps_support import Api, wait_for
from code_app_support import RuntimeDebug, start_code_app
from conftest import ROOT

SCRIPTED = ROOT / "app" / "tests" / "adapter" / "scripted_adapter.py"
SOCKET = "/run/zov-code-server.sock"
HTTP = "http://127.0.0.1:9"

PRELUDE = """
import asyncio, contextlib, logging, os, sys
from app.apps.code_zov import native_shells
from app.apps.code_zov import workbench_adapter_shell_manager as supervisor
from app.apps.code_zov.workbench_adapter_shell_manager import state

@contextlib.contextmanager
def watching():
    # The supervisor's log lines and what the worker prints to stderr meanwhile.
    lines = []

    class Keep(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    class Tee:
        def __init__(self, inner):
            self.inner = inner

        def write(self, text):
            lines.extend(line for line in text.splitlines() if line)
            return self.inner.write(text)

        def __getattr__(self, name):
            return getattr(self.inner, name)

    handler, level, stderr = Keep(logging.DEBUG), supervisor.log.level, sys.stderr
    supervisor.log.addHandler(handler)
    supervisor.log.setLevel(logging.DEBUG)
    sys.stderr = Tee(stderr)
    try:
        yield lines
    finally:
        sys.stderr = stderr
        supervisor.log.removeHandler(handler)
        supervisor.log.setLevel(level)

async def failure(call):
    try:
        await call
    except Exception as error:
        return str(error)
"""

# An adapter shell started as the supervisor would, without it (`project`, `socket` and `m`, the
# manager, bound).
START_BY_HAND = """
ctx = {"APP_ID": "code_zov", "REPO_ROOT": str(supervisor.SHELLSPEC_DIR.parents[3]), "PROJECT_ROOT": project,
       "PROJECT_HASH": "0", "INSTANCE_ID": "primary", "WORKBENCH_ADAPTER_PORT": "18181",
       "WORKBENCH_ADAPTER_ENTRY": str(supervisor.SHELLSPEC_DIR.parent
                                      / "workbench_protocol_proxy/node_workbench_adapter/dist/server/server.mjs"),
       "WORKBENCH_ADAPTER_NODE": "node", "NODE_COMPILE_CACHE": "", "ZOV_RUNTIME_DEBUG": "1",
       "CODE_SERVER_HTTP": "http://127.0.0.1:1", "CODE_SERVER_SOCKET": socket,
       "CODE_SERVER_EXTENSIONS_JSON": "e", "CODE_SERVER_USER_SETTINGS": "u", "CODE_SERVER_EXTENSION_STORAGE": "s",
       "CODE_SERVER_WEBVIEW_RECONSTRUCTION": "w", "REMOTE_AUTHORITY": "a"}
record = await native_shells.Orchestrator(m).start_from_ref(
    supervisor.SHELLSPEC_REF, base_dir=str(supervisor.SHELLSPEC_DIR), ctx=ctx,
    label="workbench_adapter:code_zov:global", record_spec_id="service:code_zov:workbench_adapter", wait_ready=False)
"""

ENSURE = """
record = await supervisor.ensure_workbench_adapter_shell(project, http, socket)
result = {"id": record.id, "pid": record.pid, "state": supervisor.get_adapter_state()}
"""


def environ_of(pid: int) -> dict:
    try:
        raw = Path(f"/proc/{pid}/environ").read_bytes()
    except OSError:
        return {}
    return dict(item.split("=", 1) for item in raw.decode(errors="replace").split("\0") if "=" in item)


class Adapter:
    """The supervisor of one started code app; projects and the fault peer's plan under `root`."""

    def __init__(self, debug: RuntimeDebug, root: Path) -> None:
        self.debug = debug
        self.root = root
        self.plan_path = root / "plan.json"
        self.log_path = root / "requests.log"
        self.script({})

    def eval(self, code: str, **values):
        return self.debug.eval_bound(PRELUDE, code, **values)

    def project(self, name: str = "project") -> str:
        path = self.root / name
        path.mkdir(exist_ok=True)
        return str(path)

    def ensure(self, project: str, socket: str | None = SOCKET) -> dict:
        return self.eval(ENSURE, project=project, http=HTTP, socket=socket)

    def ensure_fails(self, project: str, socket: str | None = SOCKET) -> str:
        return self.eval("""
try:
    await supervisor.ensure_workbench_adapter_shell(project, http, socket)
    result = None
except Exception as error:
    result = str(error)
""", project=project, http=HTTP, socket=socket)

    def script(self, methods: dict) -> None:
        """The fault peer's actions from now on (see scripted_adapter.py)."""
        self.plan_path.write_text(json.dumps({"log": str(self.log_path), "methods": methods}))

    def use_scripted(self) -> None:
        self.eval("os.environ['ZOV_WORKBENCH_ADAPTER_NODE_BIN'] = entry\n"
                  "os.environ['SCRIPTED_ADAPTER_PLAN'] = plan\nresult = None",
                  entry=str(SCRIPTED), plan=str(self.plan_path))

    def requests(self) -> list[dict]:
        if not self.log_path.exists():
            return []
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]

    def processes(self) -> list[int]:
        """Adapter processes started for a project of this test."""
        found = []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit() and environ_of(int(entry.name)).get("ZOV_PROJECT_ROOT", "").startswith(
                    str(self.root)):
                try:
                    if (entry / "stat").read_text().rsplit(")", 1)[1].split()[0] != "Z":
                        found.append(int(entry.name))
                except OSError:
                    pass
        return sorted(found)

    def wait_processes(self, count: int) -> list[int]:
        found: list[int] = []

        def settled() -> bool:
            found[:] = self.processes()
            return len(found) == count
        wait_for(settled)
        return found

    def kill_all(self) -> None:
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


@pytest.fixture
def adapter(debug_code_server, tmp_path):
    start_code_app(Api(debug_code_server))
    made = Adapter(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir), tmp_path)
    yield made
    made.kill_all()
