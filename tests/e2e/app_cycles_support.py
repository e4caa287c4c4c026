"""Open and quit cycles of the code app as a browser drives them, and what the server holds after
them: its allocator's count (runtime-debug route), its resident memory, velmor's files."""

import json
import time
from pathlib import Path

import requests

from apps_support import wait_for
from code_app_support import workers_of
from editor_channel_support import EditorClient

CLIENT = "client_cyclecycle01"


def open_and_quit(api, server, project):
    """One cycle: open, ready, one editor client and request, quit, the worker gone."""
    api.data(api.post("/api/apps/code_zov/open", json={}))
    try:
        wait_for(lambda: api.readiness("code_zov")["status"] == "ready", timeout=60, interval=0.05)
    except AssertionError:
        raise AssertionError(api.readiness("code_zov")) from None
    editor = EditorClient(server.url, CLIENT)
    try:
        answer = editor.request("editor.open", {"path": str(project / "main.py")})
        assert "result" in answer, answer
    finally:
        editor.close()
    api.data(api.post("/api/apps/code_zov/quit"))
    wait_for(lambda: not workers_of(server.proc.pid) and api.readiness("code_zov")["status"] != "ready",
             timeout=60, interval=0.05)


def allocated_bytes(server, runtime_dir):
    """What the server's allocator counts as held, the least of a few readings a moment apart: a
    reading right after work still counts what threads are about to give back."""
    connection = json.loads((Path(runtime_dir) / f"runtime-debug-{server.port}.json").read_text())
    headers = {"Authorization": "Bearer " + connection["token"]}
    readings = []
    for _ in range(5):
        time.sleep(0.5)
        reply = requests.get(server.url + "/api/runtime-debug/allocator", headers=headers, timeout=30)
        assert reply.status_code == 200, reply.text
        readings.append(reply.json()["data"]["allocated"])
    return min(readings)


def resident_bytes(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def velmor_files(home):
    """Records under velmor's base folder, the logs of those shells, and logs of shells without a
    record (those a worker's own runtime started, which it removes or the next start sweeps)."""
    base = Path(home) / ".cache" / "framework_shells" / "runtimes"
    recorded = {path.parent.name for path in base.glob("*/*/meta/*/meta.json")}
    logs = [path for path in base.glob("*/*/logs/*") if path.is_file()]
    of_records = [path for path in logs if path.name.split(".", 1)[0] in recorded]
    return {"records": len(recorded), "logs": len(of_records), "unrecorded logs": len(logs) - len(of_records)}
