"""The supervisor's module state, read here by every other part of the package, and the adapter
state record the rest of the app reads: its writes, publication as a fact, and readiness."""

import asyncio
import collections
import importlib
import logging
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from app.apps.code_zov.intelligence_bootstrap_gate import application_is_ready

JsonObject = dict[str, Any]

APP_ID = "code_zov"
# The code app's folder, not this submodule's: the shell definitions and the repository sit beside it.
APP_DIR = Path(__file__).resolve().parents[1]
SHELLSPEC_DIR = APP_DIR / "shellspec"
SHELLSPEC_REF = "workbench_adapter.yaml#workbench-adapter"
WORKBENCH_ADAPTER_FIXED_PORT = 18181

log = logging.getLogger("workbench_adapter_shell_manager")


@dataclass
class PendingPush:
    obj: JsonObject
    diagnostics_owner: str | None = None
    items_by_uri: JsonObject = field(default_factory=dict)
    event_count: int = 0
    payload_bytes: int = 0
    queued_ns: int | None = None


_active_shell_id: str | None = None
_prepared_shell_id: str | None = None
_spawn_lock = asyncio.Lock()
_rpc_counter = 0
_rpc_pending: dict[int, asyncio.Future] = {}
_stdout_reader_task: asyncio.Task | None = None
_stdout_bytes_queue: Any = None
_stdout_subscription_shell_id: str | None = None
# Serialises rebuilding and clearing the output subscription; the reader task never takes it.
_stdout_subscription_lock = asyncio.Lock()
_rpc_write_lock: asyncio.Lock | None = None
_push_drain_task: asyncio.Task | None = None
_pending_pushes: collections.deque[PendingPush] = collections.deque()
_adapter_state: JsonObject = {"status": "idle", "project": None, "error": None}


def get_adapter_state() -> JsonObject:
    return dict(_adapter_state)


def get_adapter_shell_id() -> str | None:
    return _active_shell_id


def _set_adapter_state(status: str, project: str | None = None, error: str | None = None) -> None:
    _adapter_state["status"] = status
    _adapter_state["project"] = project
    _adapter_state["error"] = error


async def _publish_adapter_state_fact() -> None:
    if not application_is_ready():
        return
    try:
        publisher = importlib.import_module("app.apps.code_zov.adapter_lifecycle_events").publish_adapter_state_changed
        project = _adapter_state["project"]
        project_root = project if isinstance(project, str) and project.strip() else None
        record = dict(_adapter_state)
        await publisher(record, project_root=project_root, source="workbench_adapter_shell_manager")
    except asyncio.CancelledError:
        raise
    except Exception as error:
        log.warning("[adapter_state] fact publish failed: %s", error)


async def publish_current_adapter_state() -> None:
    await _publish_adapter_state_fact()


def _normalized_project_path(value: Any) -> str | None:
    if not isinstance(value, str) or not value.strip():
        return None
    return os.path.realpath(os.path.expanduser(value))


def _wanted_path(project_root: Any) -> str:
    return _normalized_project_path(project_root) or str(project_root)


def _adapter_state_is_ready_for(project_root: str) -> bool:
    wanted = _wanted_path(project_root)
    if _adapter_state["status"] != "ready":
        return False
    stored = _normalized_project_path(_adapter_state["project"])
    return stored is not None and stored == wanted and _adapter_state["error"] is None


async def _publish_ready_if_changed(project_root: str) -> None:
    normalized = _wanted_path(project_root)
    if _adapter_state_is_ready_for(normalized):
        return
    _set_adapter_state("ready", normalized, None)
    await _publish_adapter_state_fact()


def _json_object(value: Any) -> JsonObject:
    if not isinstance(value, dict):
        return {}
    # Decoded records have text keys nearly always: a plain copy is then the same map, made faster.
    copy = dict(value)
    for key in copy:
        if type(key) is not str:
            return {str(key): item for key, item in value.items()}
    return copy


async def adopt_adapter_ready_event(payload: JsonObject) -> bool:
    session = _json_object(_json_object(payload).get("session"))
    event_project = _normalized_project_path(session.get("workspaceFolder"))
    expected_project = _normalized_project_path(_adapter_state["project"])
    if (not session.get("connected") or not session.get("extConnected") or event_project is None
            or expected_project is None or event_project != expected_project):
        return False
    await _publish_ready_if_changed(expected_project)
    return True


async def mark_adapter_workspace_switching(project_root: str) -> None:
    _set_adapter_state("switching", str(project_root), None)
    await _publish_adapter_state_fact()


async def mark_adapter_workspace_ready(project_root: str) -> None:
    _set_adapter_state("ready", str(project_root), None)
    await _publish_adapter_state_fact()


async def mark_adapter_workspace_error(project_root: str, error: str) -> None:
    _set_adapter_state("error", str(project_root), str(error))
    await _publish_adapter_state_fact()


def _fail_pending_rpcs(message: str) -> None:
    for future in list(_rpc_pending.values()):
        if not future.done():
            future.set_exception(RuntimeError(message))
    _rpc_pending.clear()
