"""Opening and creating projects for the UI host and the sidebars: the project service's dependency
records filled from the app's stores and services, the clean-up a switch runs, and the requests that
open, look up and create a project. Every call builds its records afresh."""

from collections.abc import Awaitable, Callable
from typing import Any

from app.apps.code_zov import diff_helper, edit_tracker, wba_event_bridge, workbench_adapter_shell_manager
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.main_page.backend.project_service import (ProjectServiceDeps, create_project_from_path,
                                                                 lookup_project, open_project)
from app.apps.code_zov.main_page.backend.state_payload import StatePayloadDeps, build_state_payload
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.stores import get_history_store, get_preferences_store
from app.apps.code_zov.worker_services.git_service import get_commit_info, is_git_repository

JsonObject = dict[str, Any]

_TRUE_WORDS = frozenset({"1", "true", "yes", "on"})
_FALSE_WORDS = frozenset({"0", "false", "no", "off"})
# The aliases a sidebar may name the file to show under, in the order they are consulted.
_FILE_TARGET_KEYS = ("file", "file_path", "fileTarget", "targetFile")
_sidebar_cwd_announcer: Callable[..., Awaitable[None]] | None = None


def _path_param(data: JsonObject) -> str:
    value = data.get("path")
    if isinstance(value, str) and value.strip():
        return value.strip()
    raise ValueError("path is required")


def _bool_param(data: JsonObject, key: str, *, default: bool) -> bool:
    value = data.get(key)
    if isinstance(value, bool):
        return value
    if not isinstance(value, str):
        return default
    word = value.strip().lower()
    if word in _TRUE_WORDS:
        return True
    if word in _FALSE_WORDS:
        return False
    return default


async def _close_active_terminal_sockets() -> None:
    from app.apps.code_zov.terminal_backend.rebind import close_active_terminal_sockets

    await close_active_terminal_sockets()


def _stop_diagnostics_bridge() -> None:
    wba_event_bridge.reset_wba_project_event_state()


async def _terminate_adapter_shell() -> None:
    await workbench_adapter_shell_manager.terminate_adapter_shell()


def set_sidebar_cwd_announcer(announce: Callable[..., Awaitable[None]] | None) -> None:
    """Registered by the sidebar IPC above when it loads: it tells every sidebar the new folder."""
    global _sidebar_cwd_announcer
    _sidebar_cwd_announcer = announce


async def _emit_sidebar_cwd_set(reason: str) -> None:
    if _sidebar_cwd_announcer is not None:
        await _sidebar_cwd_announcer(reason=reason)


def _create_project(parent_path: str, name: str) -> JsonObject:
    created = file_ops.create_project(parent_path, name)
    if not isinstance(created, dict):
        raise TypeError(f"create_project answered {type(created).__name__}, not a JSON object")
    return {str(key): value for key, value in created.items()}


def _state_payload_deps() -> StatePayloadDeps:
    return StatePayloadDeps(history=get_history_store(), preferences=get_preferences_store(),
                            set_project_root=file_ops.set_project_root, is_git_repository=is_git_repository,
                            get_commit_info=get_commit_info, format_label=HistoryStore.format_label)


def _build_state_payload() -> JsonObject:
    return build_state_payload(_state_payload_deps())


def _project_service_deps() -> ProjectServiceDeps:
    return ProjectServiceDeps(
        history=get_history_store(),
        get_project_root=file_ops.get_project_root,
        set_project_root=file_ops.set_project_root,
        invalidate_diff_cache=diff_helper.invalidate_diff_cache,
        set_edit_tracker_project_root=edit_tracker.set_project_root,
        close_active_terminal_sockets=_close_active_terminal_sockets,
        stop_diagnostics_bridge=_stop_diagnostics_bridge,
        terminate_adapter_shell=_terminate_adapter_shell,
        emit_sidebar_cwd_set=_emit_sidebar_cwd_set,
        build_state_payload=_build_state_payload,
        create_project=_create_project,
        format_label=HistoryStore.format_label,
        get_sidecar_path=ProjectSidecar.get_sidecar_path,
    )


async def handle_host_project_open_request(data: JsonObject, *, source_name: str) -> JsonObject:
    deps = _project_service_deps()
    path = _path_param(data)
    return await open_project(deps, path, require_known_sidecar=False, reason=f"{source_name}:projects_open")


async def handle_sidebar_project_lookup_request(data: JsonObject, *, source_name: str) -> JsonObject:
    deps = _project_service_deps()
    return lookup_project(deps, _path_param(data))


def _file_target(data: JsonObject) -> str | None:
    found = next((data[key] for key in _FILE_TARGET_KEYS if data.get(key)), data.get("targetFile"))
    return found.strip() if isinstance(found, str) and found.strip() else None


async def handle_sidebar_project_open_request(data: JsonObject, *, source_name: str) -> JsonObject:
    file_target = _file_target(data)
    deps = _project_service_deps()
    path = _path_param(data)
    result = await open_project(deps, path, require_known_sidecar=True, reason="sidebar_project_open",
                                file_target=file_target)
    if result.get("ok") is True:
        result["source"] = source_name
    return result


async def handle_sidebar_project_create_request(data: JsonObject, *, source_name: str) -> JsonObject:
    deps = _project_service_deps()
    path = _path_param(data)
    adopt_existing = _bool_param(data, "adoptExisting", default=False)
    open_after = _bool_param(data, "open", default=True)
    result = await create_project_from_path(deps, path=path, adopt_existing=adopt_existing, open_after=open_after)
    if result.get("ok") is True:
        result["source"] = source_name
    return result
