"""Editor events by their legacy names: each becomes an `editor.` notification for the app room or
one client's room on "/rpc/editor", and six are mirrored to the UI on "/ui_ipc". The editor's other
notices to the UI go by name."""

from collections.abc import Awaitable, Callable, Mapping
from typing import Any

from app.apps.code_zov.client_presentation import client_presentation_room
from app.apps.code_zov.monaco_editor import editor_rpc_contract as contract
from app.apps.code_zov.monaco_editor.editor_rpc_emit import emit_editor_rpc_notification
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.socketio_runtime import emit_code_zov_socketio

EDITOR_NAMESPACE = "/rpc/editor"
APP_ROOM = "code_zov"

_EDITOR_NOTIFICATIONS = {
    "editor:open": contract.EDITOR_RPC_NOTIFICATION_FILE_OPENED,
    "editor:jump_to_line": contract.EDITOR_RPC_NOTIFICATION_FILE_JUMP_TO_LINE,
    "editor:git_baselines": contract.EDITOR_RPC_NOTIFICATION_GIT_BASELINES,
    "editor:comparison_changed": contract.EDITOR_RPC_NOTIFICATION_COMPARISON_CHANGED,
    "editor:mirror": contract.EDITOR_RPC_NOTIFICATION_MIRROR_UPDATED,
    "editor:cache_state": contract.EDITOR_RPC_NOTIFICATION_CACHE_STATE,
    "editor:draft_state": contract.EDITOR_RPC_NOTIFICATION_DRAFT_STATE,
    "editor:prefs_changed": contract.EDITOR_RPC_NOTIFICATION_PREFS_CHANGED,
    "editor:notify": contract.EDITOR_RPC_NOTIFICATION_NOTIFY,
    "editor:open_complete": contract.EDITOR_RPC_NOTIFICATION_OPEN_COMPLETE,
    "editor:diagnostics_counts": contract.EDITOR_RPC_NOTIFICATION_DIAGNOSTICS_COUNTS,
    "editor:diagnostics": contract.EDITOR_RPC_NOTIFICATION_DIAGNOSTICS,
    "editor:ready": contract.EDITOR_RPC_NOTIFICATION_READY,
    "editor:issues_dump_request": contract.EDITOR_RPC_NOTIFICATION_ISSUES_DUMP_REQUEST,
    "editor:issues_cmd": contract.EDITOR_RPC_NOTIFICATION_ISSUES_COMMAND,
    "editor:find_cmd": contract.EDITOR_RPC_NOTIFICATION_FIND_COMMAND,
    "editor:edit_cmd": contract.EDITOR_RPC_NOTIFICATION_EDIT_COMMAND,
    "editor:search_highlight": contract.EDITOR_RPC_NOTIFICATION_SEARCH_HIGHLIGHT,
    "editor:agent_edits_changed": contract.EDITOR_RPC_NOTIFICATION_AGENT_EDITS_CHANGED,
    "editor:textmate_projection_changed": contract.EDITOR_RPC_NOTIFICATION_TEXTMATE_PROJECTION_CHANGED,
}

UiIpcNotifier = Callable[..., Awaitable[None]]  # (method, payload, *, client_instance_id=None)

# The UI IPC above tells the page. When it loads it registers its sender, the UI method that mirrors
# each legacy event, and the UI method of each of the editor's other notices by name.
_ui_ipc_notifier: UiIpcNotifier | None = None
_ui_ipc_mirrors: dict[str, str] = {}
_ui_ipc_notices: dict[str, str] = {}


def set_ui_ipc_editor_notices(*, notifier: UiIpcNotifier | None, mirrors: Mapping[str, str],
                              notices: Mapping[str, str]) -> None:
    global _ui_ipc_notifier, _ui_ipc_mirrors, _ui_ipc_notices
    _ui_ipc_notifier, _ui_ipc_mirrors, _ui_ipc_notices = notifier, dict(mirrors), dict(notices)


def _rpc_notification_for_legacy_event(event_name: str) -> str | None:
    return _EDITOR_NOTIFICATIONS.get(event_name)


def _ui_ipc_notification_for_legacy_event(event_name: str) -> str | None:
    return _ui_ipc_mirrors.get(event_name)


def ui_ipc_editor_notice_method(name: str) -> str | None:
    """The UI method of the editor's notice `name`; none while no UI IPC is loaded."""
    return _ui_ipc_notices.get(name)


async def _emit_editor_rpc_notification_to_room(method: str, payload: Mapping[str, Any], *, room: str) -> None:
    async def send(event: str, data: Any) -> None:
        await emit_code_zov_socketio(event, data, room=room, namespace=EDITOR_NAMESPACE)

    await emit_editor_rpc_notification(send, method, payload)


async def _emit_ui_ipc_editor_notification(method: str, payload: Mapping[str, Any], *,
                                           client_instance_id: str | None = None) -> None:
    """Best effort: the UI mirror never fails its caller."""
    notifier = _ui_ipc_notifier
    if notifier is None:
        return
    try:
        await notifier(method, payload, client_instance_id=client_instance_id)
    except Exception as error:
        state._wb_log.warning("[ui_ipc_bridge] failed method=%s err=%s", method, error)


async def emit_ui_ipc_editor_notice(name: str, payload: Mapping[str, Any], *,
                                    client_instance_id: str | None = None, required: bool = False) -> None:
    """The editor's notice `name` to the UI; fails as its send fails, and sends nothing while no UI
    IPC is loaded, unless the notice is `required`: then that fails too."""
    method, notifier = _ui_ipc_notices.get(name), _ui_ipc_notifier
    if required and notifier is None:
        raise RuntimeError("the UI IPC is not loaded")
    if method is not None and notifier is not None:
        await notifier(method, payload, client_instance_id=client_instance_id)


async def editor_runtime_emit_room_event(event_name: str, payload: Mapping[str, Any], *,
                                         client_instance_id: str | None = None) -> None:
    data = dict(payload)
    room = APP_ROOM
    if event_name in state._CLIENT_SCOPED_EDITOR_EVENTS:
        if client_instance_id is None:
            raise ValueError(f"client_identity_required:{event_name}")
        room = client_presentation_room(client_instance_id)
    method = _rpc_notification_for_legacy_event(event_name)
    if method:
        await _emit_editor_rpc_notification_to_room(method, data, room=room)
    mirror = _ui_ipc_notification_for_legacy_event(event_name)
    if mirror:
        await _emit_ui_ipc_editor_notification(mirror, data,
                                               client_instance_id=None if room == APP_ROOM else client_instance_id)


async def editor_runtime_emit_client_notification(method: str, payload: Mapping[str, Any], *,
                                                  client_instance_id: str) -> None:
    """An editor notification to every editor window of one browser client."""
    await _emit_editor_rpc_notification_to_room(method, dict(payload), room=client_presentation_room(client_instance_id))


async def editor_runtime_emit_open_to_every_editor(payload: Mapping[str, Any]) -> None:
    """An open that no one page asked for goes to the editors of every page."""
    await _emit_editor_rpc_notification_to_room(contract.EDITOR_RPC_NOTIFICATION_FILE_OPENED, dict(payload),
                                                room=APP_ROOM)


async def emit_editor_search_highlight_from_backend(payload: Mapping[str, Any], *, client_instance_id: str) -> None:
    await editor_runtime_emit_room_event("editor:search_highlight", payload, client_instance_id=client_instance_id)
