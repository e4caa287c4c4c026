"""The boot snapshot a browser window asks for when it starts. The window-independent part is built
once per burst of requests by one shared task; each request lays its own window's foreground,
editor state, run-profile state and secondary content over a private copy. While the shared part is
built, the managed code-server runtime of the active project starts warming up in the background."""

import asyncio
import logging
import os
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from app.apps.code_zov import code_server_bootstrap, sidecar_profile
from app.apps.code_zov.client_presentation import normalize_client_instance_id, normalize_client_role
from app.apps.code_zov.code_inspector_projection import get_code_inspector_projection
from app.apps.code_zov.code_server_runtime_hooks import prime_code_server_runtime
from app.apps.code_zov.explorer.contracts.watcher import build_watcher_config_payload
from app.apps.code_zov.explorer.transport.connection_manager import abs_to_rel
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.host.secondary_content_backend import secondary_content_projection
from app.apps.code_zov.open_state_backend import read_client_foreground, read_sidecar_open_state
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.run_profile_state import build_run_profile_state_projection
from app.apps.code_zov.stores import get_history_store, get_preferences_store
from app.libs.runtime_startup_trace import StartupTrace

JsonMap = dict[str, Any]

logger = logging.getLogger(__name__)

BOOT_PREPARE_TASK_NAME = "code_zov_boot_prepare"
SHARED_TASK_NAME = "code_zov_boot_snapshot"
HOST_STATE_SCOPE = "hostState"

_editor_snapshot_builder: Callable[..., JsonMap] | None = None
_watcher_availability: Callable[[], bool] | None = None
_boot_snapshot_task: asyncio.Task | None = None
_boot_prepare_tasks: dict[str, asyncio.Task] = {}


def configure_boot_snapshot_dependencies(
    *, editor_snapshot_builder: Callable[..., JsonMap], watcher_availability: Callable[[], bool]
) -> None:
    global _editor_snapshot_builder, _watcher_availability
    _editor_snapshot_builder = editor_snapshot_builder
    _watcher_availability = watcher_availability


def _map(value: Any, what: str) -> JsonMap:
    if not isinstance(value, dict):
        raise TypeError(f"{what} must be a map, not {type(value).__name__}")
    return value


def _boolean(value: Any, what: str) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{what} must be a boolean, not {type(value).__name__}")
    return value


def _is_dir(path: Any) -> bool:
    try:
        return isinstance(path, str) and bool(path) and os.path.isdir(path)
    except (OSError, ValueError):
        return False


def _is_file(path: Any) -> bool:
    try:
        return isinstance(path, str) and bool(path) and os.path.isfile(path)
    except (OSError, ValueError):
        return False


def _not_found(prefix: str, path: str) -> str:
    return f'{prefix} "{HistoryStore.format_label(path) or path}" not found.'


# --------------------------------------------------------------------------------- the builders

def _normalize_ui_preferences(value: Any) -> JsonMap:
    if not isinstance(value, dict):
        return {}
    return {key: item for key, item in value.items() if isinstance(key, str)}


def _build_host_state_payload() -> JsonMap:
    history = get_history_store()
    preferences = get_preferences_store()
    active = history.get_active_project()
    exists = _is_dir(active)
    if not active:
        project_message = "No project selected."
    elif not exists:
        project_message = _not_found("Project", active)
    else:
        project_message = ""
    recents: list[Any] = []
    open_state: JsonMap | None = None
    last_file: str | None = None
    if isinstance(active, str) and active:
        try:
            state = read_sidecar_open_state(active, reason="reconnect")
            open_state = dict(state)
            candidate = state["openFile"]
            if candidate is not None and not isinstance(candidate, str):
                raise TypeError("openFile must be text or null")
            entries = state["recents"]
            if not isinstance(entries, list) or not all(isinstance(entry, dict) for entry in entries):
                raise TypeError("recents must be a list of maps")
            recents = [dict(entry) for entry in entries]
            last_file = candidate
        except Exception:
            # A broken open state leaves the window without a last file, not without a snapshot.
            last_file, recents = None, []
    session = history.get_session_state()
    prefs = preferences.get_preferences(active)
    return {
        "activeProject": active,
        "activeProjectLabel": HistoryStore.format_label(active),
        "activeProjectExists": exists,
        "activeProjectMessage": project_message,
        "lastFile": last_file,
        "lastFileLabel": HistoryStore.format_label(last_file),
        "lastFileExists": _is_file(last_file),
        "lastFileMessage": _not_found("File", last_file) if last_file and not _is_file(last_file) else "",
        "recents": recents,
        "preferences": prefs,
        "currentPath": last_file,
        "openState": open_state,
        "unsaved": session.get("unsaved"),
        "editorState": session,
    }


def _resolved_root(project_root: str) -> str:
    try:
        return str(Path(project_root).expanduser().absolute().resolve(strict=False))
    except (OSError, RuntimeError, ValueError):
        return project_root


def _build_explorer_bootstrap_payload(*, project_root: str | None) -> JsonMap | None:
    if not project_root:
        return None
    root = _resolved_root(project_root)
    open_file: Any = None
    try:
        open_file = read_sidecar_open_state(root, reason="reconnect")["openFile"]
        if open_file is not None and not isinstance(open_file, str):
            open_file = None
    except Exception:
        open_file = None
    active_file = None
    if isinstance(open_file, str) and open_file.strip():
        rel = abs_to_rel(open_file, root)
        if isinstance(rel, str):
            active_file = {"rel": rel, "abs": open_file}
    sidecar = ProjectSidecar.load_or_create(root)
    availability = _watcher_availability
    if availability is None:
        raise RuntimeError("boot snapshot watcher availability is not configured")
    available = _boolean(availability(), "watcher availability")
    document = getattr(sidecar, "_data", None)
    raw = document.get("watcher") if isinstance(document, dict) else None
    watcher_config = _map(build_watcher_config_payload(raw, watchexec_available=available), "watcher config")
    directories = sidecar.get_open_directories()
    if not isinstance(directories, list):
        raise TypeError(f"open directories must be a list, not {type(directories).__name__}")
    return {"project_root": root, "open_dirs": list(directories), "watcher_config": watcher_config,
            "active_file": active_file}


def _build_boot_snapshot_core() -> JsonMap:
    history = get_history_store()
    preferences = get_preferences_store()
    active = history.get_active_project()
    session = history.get_session_state()
    builder = _editor_snapshot_builder
    if builder is None:
        raise RuntimeError("boot snapshot editor state builder is not configured")
    ui_prefs = _normalize_ui_preferences(preferences.get_preferences(active).get("ui"))
    host_state = _build_host_state_payload()
    editor_state = _map(builder(client_instance_id=None), "editor state")
    explorer = _build_explorer_bootstrap_payload(project_root=active)
    return {"active_project": active, "host_state": host_state, "session_state": session,
            "editor_ssot": editor_state, "ui_prefs": ui_prefs, "explorer_bootstrap": explorer}


# --------------------------------------------------------------------------------- the overlays

def _client_identity(data: Mapping[str, Any] | None, *, source_name: str) -> str:
    params = data or {}
    client_id = normalize_client_instance_id(params.get("clientInstanceId"))
    if client_id is None:
        client_id = normalize_client_instance_id(source_name)
    if client_id is None:
        raise ValueError("client_identity_required")
    return client_id


def _overlay_client_foreground(response: JsonMap, *, client_instance_id: str, client_role: str) -> JsonMap:
    snapshot = response.get("snapshot")
    if not isinstance(snapshot, dict):
        return dict(response)
    snapshot = dict(snapshot)
    host_state = dict(snapshot["host_state"]) if isinstance(snapshot.get("host_state"), dict) else {}
    active = host_state.get("activeProject")
    shared_editor = snapshot.get("editor_ssot")
    editor_state: JsonMap | None = None
    foreground: JsonMap | None = None
    if isinstance(shared_editor, dict):
        builder = _editor_snapshot_builder
        if builder is None:
            raise RuntimeError("boot snapshot editor state builder is not configured")
        own = _map(builder(client_instance_id=client_instance_id, client_role=client_role), "editor state")
        editor_state = dict(shared_editor)
        editor_state.update(own)
        candidate = editor_state.get("clientForeground")
        foreground = dict(candidate) if isinstance(candidate, dict) else None
    elif isinstance(active, str) and active:
        foreground = dict(read_client_foreground(active, client_instance_id, reason="boot_reconnect",
                                                 client_role=client_role))
    if foreground is not None:
        path = foreground.get("path")
    elif editor_state is not None:
        path = editor_state.get("currentPath")
    else:
        path = None
    current = path if isinstance(path, str) and path else None
    host_state.update({
        "clientForeground": foreground,
        "currentPath": current,
        "lastFile": current,
        "lastFileLabel": HistoryStore.format_label(current),
        "lastFileExists": _is_file(current),
        "lastFileMessage": "",
    })
    snapshot["host_state"] = host_state
    if editor_state is not None:
        editor_state.update({"clientInstanceId": client_instance_id, "clientForeground": foreground,
                             "currentPath": current})
        snapshot["editor_ssot"] = editor_state
    explorer = snapshot.get("explorer_bootstrap")
    if isinstance(explorer, dict):
        explorer = dict(explorer)
        rel = foreground.get("rel") if foreground is not None else None
        explorer["active_file"] = ({"rel": rel, "abs": current}
                                   if current is not None and isinstance(rel, str) and rel else None)
        snapshot["explorer_bootstrap"] = explorer
    result = dict(response)
    result["snapshot"] = snapshot
    return result


def _overlay_secondary_content(response: JsonMap, client_id: str, role: str) -> JsonMap:
    snapshot = response.get("snapshot")
    if not isinstance(snapshot, dict):
        return response
    snapshot = dict(snapshot)
    host_state = snapshot.get("host_state")
    if not isinstance(host_state, dict):
        return response
    host_state = dict(host_state)
    project = host_state.get("activeProject")
    working = host_state.get("currentPath")
    host_state["secondaryContent"] = secondary_content_projection(
        client_id, role, project if isinstance(project, str) else "", working if isinstance(working, str) else None)
    snapshot["host_state"] = host_state
    result = dict(response)
    result["snapshot"] = snapshot
    return result


# ------------------------------------------------------------------------- the runtime priming

def _web_workers_enabled() -> bool:
    ui = get_preferences_store().get_preferences().get("ui")
    return isinstance(ui, dict) and ui.get("webWorkersEnabled") is True


def _ensure_backend_runtime_task(project_root: str | None) -> None:
    if not project_root:
        return
    task = _boot_prepare_tasks.get(project_root)
    if task is not None and not task.done():
        return
    _boot_prepare_tasks[project_root] = asyncio.get_running_loop().create_task(
        _prime_backend_runtime(project_root), name=BOOT_PREPARE_TASK_NAME)


async def _prime_backend_runtime(project_root: str) -> None:
    try:
        if _web_workers_enabled():
            return
        await prime_code_server_runtime(project_root)
    except Exception as error:  # a cancellation passes on, unlogged
        logger.warning("[boot_snapshot] backend runtime prime failed: %s", error)
    finally:
        _boot_prepare_tasks.pop(project_root, None)


async def cancel_backend_runtime_prepare_tasks() -> None:
    tasks = [task for task in _boot_prepare_tasks.values() if not task.done()]
    for task in tasks:
        task.cancel()
    if tasks:
        await asyncio.gather(*tasks, return_exceptions=True)


# ---------------------------------------------------------------------------------- the request

async def _build_full_boot_snapshot() -> JsonMap:
    trace = StartupTrace("code_zov.boot_snapshot")
    trace.mark("shared.begin")
    loop = asyncio.get_running_loop()

    async def _off_loop(function: Callable[[], Any]) -> Any:
        return await loop.run_in_executor(None, function)

    core_task = loop.create_task(_off_loop(_build_boot_snapshot_core), name="code_zov_boot_snapshot_core")
    server_task = loop.create_task(_off_loop(code_server_bootstrap.inspect_code_server_prerequisite),
                                   name="code_zov_boot_snapshot_code_server")
    # The first failure ends the build; the other input runs on and its outcome is dropped.
    done, _ = await asyncio.wait((core_task, server_task), return_when=asyncio.FIRST_EXCEPTION)
    for task in (core_task, server_task):
        if task in done and task.exception() is not None:
            other = server_task if task is core_task else core_task
            other.add_done_callback(lambda finished: finished.cancelled() or finished.exception())
            raise task.exception()
    core = _map(core_task.result(), "boot snapshot core")
    prerequisite = server_task.result()
    trace.mark("shared.inputs_ready")
    active = core["active_project"]
    ui_prefs = _map(core["ui_prefs"], "ui_prefs")
    if _boolean(prerequisite.compatible, "compatible") and ui_prefs.get("webWorkersEnabled") is not True:
        _ensure_backend_runtime_task(active)
    snapshot = {
        "host_state": _map(core["host_state"], "host_state"),
        "session_state": _map(core["session_state"], "session_state"),
        "editor_ssot": _map(core["editor_ssot"], "editor_ssot"),
        "ui_prefs": ui_prefs,
        "explorer_bootstrap": core["explorer_bootstrap"],
        "code_inspector": get_code_inspector_projection(),
        "code_server": _map(prerequisite.payload(), "code-server prerequisite payload"),
    }
    trace.mark("shared.ready")
    return {"ok": True, "snapshot": snapshot}


def _scope(params: Mapping[str, Any]) -> str:
    value = params.get("scope")
    return str(value or "").strip()


async def handle_boot_snapshot_request(_data: dict[str, Any] | None = None, *, source_name: str) -> JsonMap:
    global _boot_snapshot_task
    trace = StartupTrace("code_zov.boot_snapshot_request")
    trace.mark("request.begin")
    client_id = _client_identity(_data, source_name=source_name)
    params = _data or {}
    role = normalize_client_role(params.get("clientRole"))
    loop = asyncio.get_running_loop()
    if _scope(params) == HOST_STATE_SCOPE:
        host_state = _map(await loop.run_in_executor(None, _build_host_state_payload), "host state")
        trace.mark("host_state.ready")
        response = {"ok": True, "snapshot": {"host_state": host_state}}
        response = _map(await loop.run_in_executor(
            None, lambda: _overlay_client_foreground(response, client_instance_id=client_id, client_role=role)),
            "overlaid response")
        trace.mark("host_state.overlay_ready")
        return _overlay_secondary_content(response, client_id, role)
    task = _boot_snapshot_task
    if task is None or task.done():
        task = _boot_snapshot_task = loop.create_task(_build_full_boot_snapshot(), name=SHARED_TASK_NAME)
    try:
        shared = _map(await asyncio.shield(task), "shared boot snapshot")
        trace.mark("shared.received")
        response = _map(await loop.run_in_executor(
            None, lambda: _overlay_client_foreground(shared, client_instance_id=client_id, client_role=role)),
            "overlaid response")
        trace.mark("client.overlay_ready")
        snapshot = response["snapshot"]
        current = snapshot["host_state"].get("currentPath")
        snapshot["run_profile_state"] = _map(
            await build_run_profile_state_projection({"path": current if current is not None else ""}),
            "run-profile state")
        trace.mark("client.run_profiles_ready")
        response = _overlay_secondary_content(response, client_id, role)
        trace.mark("response.ready")
        sidecar_profile.emit_window("first_full_boot_snapshot")
        return response
    finally:
        if task.done() and _boot_snapshot_task is task:
            _boot_snapshot_task = None
