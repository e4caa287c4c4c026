"""Finds the JavaScript runtime of the workbench adapter (bun or Node.js) once, in the background,
and answers at any time without waiting."""

import asyncio
import logging
import os
import stat
import sys
from collections.abc import Mapping

log = logging.getLogger(__name__)

OVERRIDE = "ZOV_WORKBENCH_ADAPTER_NODE_BIN"
HOST_EXECUTABLE = "CODE_ZOV_HOST_PYTHON_EXECUTABLE"
PATH_KEY = "PATH"


def _executable_file(path: str) -> bool:
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return stat.S_ISREG(mode) and os.access(path, os.X_OK)


def _lookup(name: str, search_path: str) -> str | None:
    if not search_path:
        return None
    seen: set[str] = set()
    for directory in search_path.split(os.pathsep):
        if directory in seen:
            continue
        seen.add(directory)
        candidate = os.path.join(directory, name)  # an empty entry is the current directory
        if os.path.exists(candidate) and not os.path.isdir(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def discover_runtime(environ: Mapping[str, str]) -> str:
    override = environ.get(OVERRIDE, "").strip()
    if override:
        return override
    search_path = environ[PATH_KEY] if PATH_KEY in environ else os.defpath
    found = _lookup("bun", search_path)
    if found:
        return found
    host = environ.get(HOST_EXECUTABLE) or sys.executable
    candidate = os.path.join(os.path.dirname(host), "node")
    if _executable_file(candidate):
        return candidate
    return _lookup("node", search_path) or "node"


class WorkbenchRuntimeDiscovery:
    def __init__(self) -> None:
        self._task: asyncio.Task[str] | None = None

    def start(self) -> None:
        if self._task is not None:
            return
        snapshot = dict(os.environ)
        self._task = asyncio.get_running_loop().create_task(self._discover(snapshot),
                                                            name="code_zov_wba_runtime_discovery")

    @staticmethod
    async def _discover(environ: dict[str, str]) -> str:
        try:
            return await asyncio.to_thread(discover_runtime, environ)
        except asyncio.CancelledError:
            raise
        except Exception:
            log.exception("WBA runtime discovery failed; retaining Node default")
            return "node"

    def selected(self) -> str:
        override = os.environ.get(OVERRIDE, "").strip()
        if override:
            return override
        task = self._task
        if task is None or not task.done() or task.cancelled():
            return "node"
        return task.result()

    async def stop(self) -> None:
        task, self._task = self._task, None
        if task is None:
            return
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)


workbench_runtime_discovery = WorkbenchRuntimeDiscovery()
