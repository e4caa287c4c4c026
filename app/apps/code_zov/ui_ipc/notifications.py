"""Notifications to the UI clients on "/ui_ipc": to one connection, one client's connections, or a
room (every UI client by default). When it loads it registers the senders of the notices that the
host's back ends and the editor below it announce."""

from collections.abc import Awaitable, Callable, Mapping
from typing import Any

from app.apps.code_zov.client_presentation import client_presentation_room
from app.apps.code_zov.socketio_runtime import emit_code_zov_socketio
from app.apps.code_zov.ui_ipc import rpc_contract as contract
from app.apps.code_zov.ui_ipc.rpc_contract import (UI_IPC_ROOM, UI_IPC_RPC_NAMESPACE, UI_IPC_RPC_NOTIFICATION_EVENT,
                                                   build_jsonrpc_notification)


# Who the browser clients are is known to the namespace above, which registers itself when it loads.
_browser_clients_lister: Callable[[], list[str]] | None = None


def set_ui_ipc_browser_clients_lister(lister: Callable[[], list[str]] | None) -> None:
    global _browser_clients_lister
    _browser_clients_lister = lister


def ui_ipc_browser_clients() -> list[str]:
    """The client instance ids of the browser windows connected to "/ui_ipc", sorted."""
    lister = _browser_clients_lister
    return lister() if lister is not None else []


def build_ui_ipc_notification(method: str, params: Mapping[str, Any]) -> dict[str, Any]:
    envelope = build_jsonrpc_notification(method, params)
    if not isinstance(envelope, dict):
        raise TypeError(f"notification must be a JSON object, not {type(envelope).__name__}")
    return dict(envelope)


async def emit_ui_ipc_rpc_notification(method: str, params: Mapping[str, Any], *, skip_sid: str | None = None,
                                       to_sid: str | None = None, room: str = UI_IPC_ROOM,
                                       client_instance_id: str | None = None) -> None:
    envelope = build_ui_ipc_notification(method, params)
    # an invalid client id fails the call even when a single connection is named
    target = client_presentation_room(client_instance_id) if client_instance_id is not None else room
    if isinstance(to_sid, str) and to_sid:
        await emit_code_zov_socketio(UI_IPC_RPC_NOTIFICATION_EVENT, envelope, to=to_sid,
                                     namespace=UI_IPC_RPC_NAMESPACE)
        return
    await emit_code_zov_socketio(UI_IPC_RPC_NOTIFICATION_EVENT, envelope, room=target, skip_sid=skip_sid,
                                 namespace=UI_IPC_RPC_NAMESPACE)


async def _send(method: str, params: Mapping[str, Any], **target: Any) -> None:
    # Looked up when called, so that the sender in place is the one used.
    await emit_ui_ipc_rpc_notification(method, params, **target)


def _sender(method: str) -> Callable[..., Awaitable[None]]:
    async def send(params: Mapping[str, Any], **target: Any) -> None:
        await _send(method, params, **target)
    return send


# Imported last: the back ends load modules that import this one.
from app.apps.code_zov.host import (extensions_backend, external_document_backend, project_intent_backend,  # noqa: E402
                                    terminal_intent_backend, user_settings_backend)
from app.apps.code_zov.monaco_editor import editor_rpc_contract as editor_contract  # noqa: E402
from app.apps.code_zov.monaco_editor.editor_ws import routing as editor_routing  # noqa: E402

extensions_backend.set_extensions_changed_notifier(_sender(contract.UI_IPC_RPC_NOTIFICATION_EXTENSIONS_CHANGED))
user_settings_backend.set_user_settings_changed_notifier(
    _sender(contract.UI_IPC_RPC_NOTIFICATION_USER_SETTINGS_CHANGED))
external_document_backend.set_external_document_opened_notifier(
    _sender(contract.UI_IPC_RPC_NOTIFICATION_EXTERNAL_DOCUMENT_OPENED))
terminal_intent_backend.set_terminal_intent_notifiers(
    terminal_open=_sender(contract.UI_IPC_RPC_NOTIFICATION_TERMINAL_OPEN),
    destination_request=_sender(contract.UI_IPC_RPC_NOTIFICATION_TERMINAL_DESTINATION_REQUEST))
project_intent_backend.set_browser_clients_lister(ui_ipc_browser_clients)
editor_routing.set_ui_ipc_editor_notices(
    notifier=_send,
    mirrors={
        "editor:cache_state": contract.UI_IPC_NOTIFICATION_EDITOR_CACHE_STATE,
        "editor:draft_state": contract.UI_IPC_NOTIFICATION_EDITOR_DRAFT_STATE,
        "editor:notify": contract.UI_IPC_NOTIFICATION_EDITOR_NOTIFY,
        "editor:open_complete": contract.UI_IPC_NOTIFICATION_EDITOR_OPEN_COMPLETE,
        "editor:diagnostics_counts": contract.UI_IPC_NOTIFICATION_EDITOR_DIAGNOSTICS_COUNTS,
        "editor:ready": contract.UI_IPC_NOTIFICATION_EDITOR_READY,
    },
    notices={
        "scroll_state": contract.UI_IPC_NOTIFICATION_EDITOR_SCROLL_STATE,
        "project_switching": contract.UI_IPC_NOTIFICATION_PROJECT_SWITCHING,
        "project_switched": contract.UI_IPC_NOTIFICATION_PROJECT_SWITCHED,
        "comparison_changed": contract.UI_IPC_NOTIFICATION_COMPARISON_CHANGED,
        "preferences_changed": contract.UI_IPC_RPC_NOTIFICATION_PREFERENCES_CHANGED,
        editor_contract.EDITOR_RPC_METHOD_HOST_SAVE: contract.UI_IPC_RPC_NOTIFICATION_EDITOR_SAVE,
        editor_contract.EDITOR_RPC_METHOD_FOCUS: contract.UI_IPC_RPC_NOTIFICATION_EDITOR_FOCUS,
        editor_contract.EDITOR_RPC_METHOD_BLUR: contract.UI_IPC_RPC_NOTIFICATION_EDITOR_BLUR,
    })
