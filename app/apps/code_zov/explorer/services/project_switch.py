"""Moving the explorer connection to another project: the caller's pre-switch hook first, then the
explorer root and the edit tracker's, a new project generation (so facts about the previous project
turn stale), the active project in the history, and the project's open state replayed to the
editors; the switch is announced on the fact bus and to every window before and after, so that a
window showing the previous project stops acting on it and follows."""

import inspect
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from app.apps.code_zov import edit_tracker
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.explorer.transport import connection_manager
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType


@dataclass(frozen=True)
class ProjectSwitchResult:
    project_root: Path
    display_path: str


SwitchNotice = Callable[..., Awaitable[dict[str, Any]]]  # (project, *, display_path, source, reason, ...)
OpenStateNotice = Callable[..., Awaitable[None]]  # (open_state, *, source)
# The editor above tells every window of the switch; it registers its notices when it loads.
_switching_notice: SwitchNotice | None = None
_switched_notice: SwitchNotice | None = None
_open_state_notice: OpenStateNotice | None = None


def set_project_switch_notices(*, switching: SwitchNotice | None, switched: SwitchNotice | None,
                               open_state_changed: OpenStateNotice | None) -> None:
    global _switching_notice, _switched_notice, _open_state_notice
    _switching_notice, _switched_notice, _open_state_notice = switching, switched, open_state_changed


async def _switching(project_path: str, **notice: Any) -> dict[str, Any]:
    return await _switching_notice(project_path, **notice) if _switching_notice is not None else {}


async def _switched(project_path: str, **notice: Any) -> None:
    if _switched_notice is not None:
        await _switched_notice(project_path, **notice)


async def switch_project_connection(connection: Any, project_path: str, *, display_path: str,
                                    initialize_watcher: bool = True, switch_adapter_workspace: bool = True,
                                    open_state_reason: str = "project_open", open_state_source: str | None = None,
                                    before_switch: Callable[[], Any] | None = None) -> ProjectSwitchResult:
    """`connection` names the requesting explorer connection (none for the app's own switches). The
    watcher and adapter workspace follow the explorer root through their own services."""
    from app.apps.code_zov.open_state_backend import read_sidecar_open_state

    if before_switch is not None:
        answer = before_switch()
        if inspect.isawaitable(answer):
            await answer
    notice = await _switching(project_path, display_path=display_path, source=open_state_source,
                              reason=open_state_reason)
    try:
        await event_bus.publish(event_bus.build_event(
            EventType.ProjectSwitchStarted, project_root=file_ops.get_project_root(),
            project_generation=event_bus.current_project_generation(), source="project_switch"))
        project_root = file_ops.set_project_root(project_path)
        connection_manager.manager.follow_active_project(str(project_root))
        edit_tracker.set_project_root(project_root)
        generation = event_bus.next_project_generation(project_root)
        history = get_history_store()
        history.touch_project(display_path)
        history.set_active_project(display_path)
        open_state = read_sidecar_open_state(display_path, reason=open_state_reason)
        if _open_state_notice is not None:
            await _open_state_notice(open_state, source=open_state_source)
        await event_bus.publish(event_bus.build_event(
            EventType.ProjectSwitchFinished, project_root=project_root, project_generation=generation,
            source="project_switch"))
    except Exception as error:
        # The windows that stopped for the switch load what the worker has now.
        await _switched(project_path, display_path=display_path, source=open_state_source, reason=open_state_reason,
                        switch_id=notice.get("switchId"), status="failed", error=str(error) or type(error).__name__)
        raise
    await _switched(str(project_root), display_path=display_path, source=open_state_source, reason=open_state_reason,
                    switch_id=notice.get("switchId"), open_state=open_state)
    return ProjectSwitchResult(project_root=project_root, display_path=display_path)
