"""The wire contract of the "/ui_ipc" namespace as far as the app sends notifications on it: the
namespace, the event and room names, the notification methods and the JSON-RPC envelope."""

from collections.abc import Mapping
from typing import Any, Final

UI_IPC_NAMESPACE: Final = "/ui_ipc"
UI_IPC_NOTIFICATION_EVENT: Final = "rpc.notify"
UI_IPC_ROOM: Final = "ui_ipc"

UI_IPC_NOTIFICATION_EDITOR_CACHE_STATE: Final = "ui.editor.cache.state"
UI_IPC_NOTIFICATION_EDITOR_DRAFT_STATE: Final = "ui.editor.draft.state"
UI_IPC_NOTIFICATION_EDITOR_NOTIFY: Final = "ui.editor.notify"
UI_IPC_NOTIFICATION_EDITOR_OPEN_COMPLETE: Final = "ui.editor.open.complete"
UI_IPC_NOTIFICATION_EDITOR_DIAGNOSTICS_COUNTS: Final = "ui.editor.diagnostics.counts"
UI_IPC_NOTIFICATION_EDITOR_READY: Final = "ui.editor.ready"
UI_IPC_NOTIFICATION_EDITOR_SCROLL_STATE: Final = "ui.editor.scroll.state"
UI_IPC_NOTIFICATION_PROJECT_SWITCHING: Final = "ui.project.switching"
UI_IPC_NOTIFICATION_PROJECT_SWITCHED: Final = "ui.project.switched"
UI_IPC_RPC_NOTIFICATION_PREFERENCES_CHANGED: Final = "ui.preferences.changed"
UI_IPC_RPC_NOTIFICATION_EDITOR_SAVE: Final = "ui.editor.save"
UI_IPC_RPC_NOTIFICATION_EDITOR_FOCUS: Final = "ui.editor.focus"
UI_IPC_RPC_NOTIFICATION_EDITOR_BLUR: Final = "ui.editor.blur"


def build_jsonrpc_notification(method: str, params: Mapping[str, Any]) -> dict[str, Any]:
    if not isinstance(method, str):
        raise TypeError(f"method must be text, not {type(method).__name__}")
    return {"jsonrpc": "2.0", "method": method, "params": dict(params)}
