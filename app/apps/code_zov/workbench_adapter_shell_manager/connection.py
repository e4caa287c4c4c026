"""Connecting an adapter this process started and probed, and taking over one that already runs."""

import os
from collections.abc import Awaitable, Callable
from typing import Any

from app.apps.code_zov.workbench_adapter_shell_manager import state
from app.apps.code_zov.workbench_adapter_shell_manager.rpc import _rpc_result, adapter_rpc
from app.apps.code_zov.workbench_adapter_shell_manager.state import (JsonObject, _json_object,
                                                                    _normalized_project_path, _publish_ready_if_changed,
                                                                    log, mark_adapter_workspace_error)
from app.libs.runtime_startup_trace import StartupTrace

DependencyWait = Callable[[], Awaitable[Any]] | None


def _check_target(project_root: Any, code_server_http: Any, code_server_socket_path: Any) -> None:
    if not isinstance(project_root, str):
        raise TypeError("project_root must be a string")
    if not isinstance(code_server_http, str):
        raise TypeError("code_server_http must be a string")
    if code_server_socket_path is not None and not isinstance(code_server_socket_path, str):
        raise TypeError("code_server_socket_path must be a string or None")


def _connect_params(project_root: str, code_server_http: str, code_server_socket_path: str | None) -> JsonObject:
    params: JsonObject = {"proxyHttp": code_server_http, "authority": "localhost",
                          "folder": os.path.realpath(project_root)}
    if code_server_socket_path:
        params["codeServerSocketPath"] = code_server_socket_path
    return params


async def _response(method: str, params: JsonObject | None, timeout: float) -> JsonObject:
    response = await adapter_rpc(method, params, timeout)
    if not isinstance(response, dict):
        raise TypeError(f"{method} reply must be a map")
    return response


async def _connect_prepared_adapter(project_root: str, code_server_http: str, code_server_socket_path: str | None,
                                    wait_for_dependency: DependencyWait) -> None:
    _check_target(project_root, code_server_http, code_server_socket_path)
    trace = StartupTrace("code_zov.wba")
    trace.mark("process.prepared")
    if wait_for_dependency is not None:
        with trace.span("dependency.wait"):
            await wait_for_dependency()
    try:
        params = _connect_params(project_root, code_server_http, code_server_socket_path)
        with trace.span("workbench.connect"):
            response = await _response("adapter.connect", params, 75.0)
        _rpc_result(response, method="adapter.connect")
        state._prepared_shell_id = None
        await _publish_ready_if_changed(project_root)
    except Exception as error:
        await mark_adapter_workspace_error(project_root, str(error))
        raise


async def _adopt_live_adapter_session(project_root: str) -> bool:
    """Whether the running adapter now serves the project: its session already does, or it
    acknowledged a switch to it."""
    if not isinstance(project_root, str):
        raise TypeError("project_root must be a string")
    expected_project = _normalized_project_path(project_root) or project_root
    try:
        status = _rpc_result(await _response("adapter.status", None, 15.0), method="adapter.status")
        session = _json_object(status.get("session"))
        connected = bool(session.get("connected"))
        ext_connected = bool(session.get("extConnected"))
        folder = _normalized_project_path(session.get("workspaceFolder"))
        if connected and ext_connected and folder is not None and folder == expected_project:
            await _publish_ready_if_changed(expected_project)
            return True
        if not connected or not ext_connected:
            return False
        switched = _rpc_result(await _response("adapter.reconnect", {"workspaceFolder": expected_project}, 75.0),
                               method="adapter.reconnect")
        if switched.get("readyForDocumentOpen") is not True:
            raise RuntimeError("adapter.reconnect did not acknowledge readyForDocumentOpen")
        await _publish_ready_if_changed(expected_project)
        return True
    except Exception as error:
        log.warning("[adapter] live session adoption failed: %s", error)
        return False
