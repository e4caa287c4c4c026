"""An editor's messages to the UI host of its own browser client (save request, focus, blur),
relayed unchanged as UI IPC notifications."""

from typing import Any

from app.apps.code_zov.monaco_editor.editor_rpc_contract import (EDITOR_RPC_METHOD_BLUR, EDITOR_RPC_METHOD_FOCUS,
                                                                 EDITOR_RPC_METHOD_HOST_SAVE)
from app.apps.code_zov.monaco_editor.editor_ws.routing import emit_ui_ipc_editor_notice
from app.libs.error_text import echoed

JsonObject = dict[str, Any]

# Each is relayed as the editor's notice of the same name.
_RELAYED = frozenset({EDITOR_RPC_METHOD_HOST_SAVE, EDITOR_RPC_METHOD_FOCUS, EDITOR_RPC_METHOD_BLUR})


async def handle_editor_host_action(method: str, params: JsonObject, *, source_client: str) -> JsonObject:
    if method not in _RELAYED:
        raise ValueError(f"Unsupported editor host action: {echoed(method)}")
    # Answered ok only once the UI host was told: without a UI IPC nobody was.
    await emit_ui_ipc_editor_notice(method, params, client_instance_id=source_client, required=True)
    return {"ok": True}
