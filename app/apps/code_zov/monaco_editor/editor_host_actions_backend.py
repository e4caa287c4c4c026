"""An editor's messages to the UI host of its own browser client (save request, focus, blur),
relayed unchanged as UI IPC notifications."""

from typing import Any

from app.apps.code_zov.monaco_editor.editor_rpc_contract import (EDITOR_RPC_METHOD_BLUR, EDITOR_RPC_METHOD_FOCUS,
                                                                 EDITOR_RPC_METHOD_HOST_SAVE)
from app.apps.code_zov.ui_ipc.notifications import emit_ui_ipc_rpc_notification
from app.apps.code_zov.ui_ipc.rpc_contract import (UI_IPC_RPC_NOTIFICATION_EDITOR_BLUR,
                                                   UI_IPC_RPC_NOTIFICATION_EDITOR_FOCUS,
                                                   UI_IPC_RPC_NOTIFICATION_EDITOR_SAVE)

JsonObject = dict[str, Any]

_RELAYS = {
    EDITOR_RPC_METHOD_HOST_SAVE: UI_IPC_RPC_NOTIFICATION_EDITOR_SAVE,
    EDITOR_RPC_METHOD_FOCUS: UI_IPC_RPC_NOTIFICATION_EDITOR_FOCUS,
    EDITOR_RPC_METHOD_BLUR: UI_IPC_RPC_NOTIFICATION_EDITOR_BLUR,
}


async def handle_editor_host_action(method: str, params: JsonObject, *, source_client: str) -> JsonObject:
    notification = _RELAYS.get(method)
    if notification is None:
        raise ValueError(f"Unsupported editor host action: {method}")
    await emit_ui_ipc_rpc_notification(notification, params, client_instance_id=source_client)
    return {"ok": True}
