"""The line a file of the project was scrolled to, remembered per project for the UI host."""

import math
from typing import Any

from app.apps.code_zov.stores import get_history_store

JsonObject = dict[str, Any]


def _path_value(data: JsonObject) -> str:
    value = data.get("path")
    if not isinstance(value, str) or not value.strip():
        raise ValueError("path is required")
    return value.strip()


def _coerce_float(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise ValueError("value must be a number")
    number = float(value)
    # The line is stored in a JSON state file, which has no spelling for NaN or infinity.
    if not math.isfinite(number):
        raise ValueError("value must be a number")
    return number


def _required_scroll_line(data: JsonObject) -> float:
    value = data.get("scroll_line")
    if value is None:
        value = data.get("scrollLine")
    if value is None:
        raise ValueError("scroll_line is required")
    try:
        return _coerce_float(value)
    except (ValueError, OverflowError):
        raise ValueError("scroll_line must be a number") from None


def _project_path(data: JsonObject) -> str:
    project = data.get("project")
    if isinstance(project, str) and project.strip():
        return project
    active = get_history_store().get_active_project()
    if not active:
        raise ValueError("no project selected")
    return active


async def handle_host_file_scroll_update_request(data: JsonObject, *, source_name: str) -> JsonObject:
    history = get_history_store()
    path = _path_value(data)
    scroll_line = _required_scroll_line(data)
    project = _project_path(data)
    return {"ok": True, "data": {"updated": history.update_file_scroll_line(project, path, scroll_line)}}
