"""The "/terminal" namespace: each delivered event reaches "on_" + its name with ":" as "_"."""

from typing import Any

from app.apps.code_zov.native_socketio import NativeNamespace
from app.apps.code_zov.terminal_backend.binding import _detach_terminal_sid


class TerminalSocketIONamespace(NativeNamespace):
    async def trigger_event(self, event: str, *args: Any) -> Any:
        handler = getattr(self, "on_" + str(event).replace(":", "_"), None)
        if callable(handler):
            return await handler(*args)
        return await super().trigger_event(event, *args)

    async def on_connect(self, sid: str, environ: Any) -> None:
        print(f"[terminal_ws] connect sid={sid}", flush=True)

    async def on_disconnect(self, sid: str, reason: Any = None) -> None:
        print(f"[terminal_ws] disconnect sid={sid} reason={reason}", flush=True)
        await _detach_terminal_sid(self, sid)
