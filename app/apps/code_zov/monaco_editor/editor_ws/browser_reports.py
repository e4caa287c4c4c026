"""Reports browser editors send: a model ready, a breadcrumb click, a scroll position."""

import importlib
from collections.abc import Mapping
from typing import Any

from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.monaco_editor.editor_ws.context import (_active_project, _coerce_generation, _is_scroll_line,
                                                               _is_under_project, _normalize_abs_path)
from app.apps.code_zov.monaco_editor.editor_ws.routing import (_emit_ui_ipc_editor_notification,
                                                               ui_ipc_editor_notice_method)


async def editor_runtime_handle_model_ready(source_client: str, data: Mapping[str, Any]) -> None:
    path = _normalize_abs_path(str(data.get("path") or ""))
    if not path:
        return
    generation = _coerce_generation(data.get("generation"))
    state._wb_log.info("[model_ready] sid=%s path=%s generation=%s source=%s", source_client, path,
                       "-" if generation is None else str(generation), str(data.get("source") or ""))


async def editor_runtime_handle_breadcrumb_navigate(source_client: str, data: Mapping[str, Any]) -> None:
    path = data.get("path", "")
    if not isinstance(path, str):
        path = ""
    open_drawer = data.get("open_drawer", False)
    if not path:
        return
    project = _active_project()
    rel, is_external = path, True
    if isinstance(project, str) and project and (path == project or path.startswith(project.rstrip("/") + "/")):
        rel = path[len(project):]
        if rel.startswith("/"):
            rel = rel[1:]
        rel = rel or "."
        is_external = False
    try:
        state._wb_log.info("[bc-navigate] rel=%s abs=%s external=%s drawer=%s", rel, path, is_external, open_drawer)
        rpc_emit = importlib.import_module("app.apps.code_zov.explorer.transport.rpc_emit")
        await rpc_emit.emit_project_explorer_rpc_notification(
            project, "explorer.navigate",
            {"rel": rel, "abs_path": path, "is_external": is_external, "open_drawer": open_drawer})
        state._wb_log.info("[bc-navigate] emit OK")
    except Exception as error:
        state._wb_log.error("[bc-navigate] emit FAILED: %s", error)


def _scroll_line(value: Any) -> Any:
    if isinstance(value, str) and value.isdigit():
        try:
            return int(value)
        except ValueError:
            return value
    return value


async def editor_runtime_handle_scroll_state(source_client: str, data: Mapping[str, Any]) -> None:
    report = dict(data)
    project = _active_project()
    if project:
        raw = report.get("path")
        try:
            path = _normalize_abs_path(raw if isinstance(raw, str) else "")
        except Exception:
            path = None
        line = _scroll_line(report.get("line"))
        if path and _is_under_project(project, path) and _is_scroll_line(line):
            try:
                state._history_store.update_file_scroll_line(project, path, float(line))
            except Exception:
                pass
    current = report.get("source_client")
    report["source_client"] = current if current else source_client
    method = ui_ipc_editor_notice_method("scroll_state")
    if method is not None:
        await _emit_ui_ipc_editor_notification(method, report)
