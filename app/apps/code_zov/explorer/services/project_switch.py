"""Moving the explorer connection to another project: the caller's pre-switch hook first, then the
explorer root and the edit tracker's, a new project generation (so facts about the previous project
turn stale), the active project in the history, and the project's open state replayed to the
editors; the switch is announced on the fact bus and to every window before and after, so that a
window showing the previous project stops acting on it and follows."""

import inspect
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from app.apps.code_zov import edit_tracker
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType


@dataclass(frozen=True)
class ProjectSwitchResult:
    project_root: Path
    display_path: str


async def switch_project_connection(connection: Any, project_path: str, *, display_path: str,
                                    initialize_watcher: bool = True, switch_adapter_workspace: bool = True,
                                    open_state_reason: str = "project_open", open_state_source: str | None = None,
                                    before_switch: Callable[[], Any] | None = None) -> ProjectSwitchResult:
    """`connection` names the requesting explorer connection (none for the app's own switches). The
    watcher and adapter workspace follow the explorer root through their own services."""
    from app.apps.code_zov.monaco_editor.editor_ws import (editor_runtime_emit_open_state_changed,
                                                           editor_runtime_emit_project_switched,
                                                           editor_runtime_emit_project_switching)
    from app.apps.code_zov.open_state_backend import read_sidecar_open_state

    if before_switch is not None:
        answer = before_switch()
        if inspect.isawaitable(answer):
            await answer
    notice = await editor_runtime_emit_project_switching(project_path, display_path=display_path,
                                                         source=open_state_source, reason=open_state_reason)
    try:
        await event_bus.publish(event_bus.build_event(
            EventType.ProjectSwitchStarted, project_root=file_ops.get_project_root(),
            project_generation=event_bus.current_project_generation(), source="project_switch"))
        project_root = file_ops.set_project_root(project_path)
        edit_tracker.set_project_root(project_root)
        generation = event_bus.next_project_generation(project_root)
        history = get_history_store()
        history.touch_project(display_path)
        history.set_active_project(display_path)
        open_state = read_sidecar_open_state(display_path, reason=open_state_reason)
        await editor_runtime_emit_open_state_changed(open_state, source=open_state_source)
        await event_bus.publish(event_bus.build_event(
            EventType.ProjectSwitchFinished, project_root=project_root, project_generation=generation,
            source="project_switch"))
    except Exception as error:
        # The windows that stopped for the switch load what the worker has now.
        await editor_runtime_emit_project_switched(project_path, display_path=display_path, source=open_state_source,
                                                   reason=open_state_reason, switch_id=notice["switchId"],
                                                   status="failed", error=str(error) or type(error).__name__)
        raise
    await editor_runtime_emit_project_switched(str(project_root), display_path=display_path, source=open_state_source,
                                               reason=open_state_reason, switch_id=notice["switchId"],
                                               open_state=open_state)
    return ProjectSwitchResult(project_root=project_root, display_path=display_path)
