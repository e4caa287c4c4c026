"""The "/terminal" namespace: each delivered event reaches "on_" + its name with ":" as "_"."""

from typing import Any

from app.apps.code_zov.native_socketio import NativeNamespace
from app.apps.code_zov.terminal_backend.binding import _detach_terminal_sid
from app.apps.code_zov.terminal_backend.controls import _terminal_action, _terminal_input, _terminal_resize
from app.apps.code_zov.terminal_backend.registration import _register_terminal
from app.apps.code_zov.terminal_backend.requests import _handle_terminal_request
from app.libs.log_lines import log_line


class TerminalSocketIONamespace(NativeNamespace):
    async def trigger_event(self, event: str, *args: Any) -> Any:
        handler = getattr(self, "on_" + str(event).replace(":", "_"), None)
        if callable(handler):
            return await handler(*args)
        return await super().trigger_event(event, *args)

    async def on_connect(self, sid: str, environ: Any) -> None:
        log_line(f"[terminal_ws] connect sid={sid}")

    async def on_disconnect(self, sid: str, reason: Any = None) -> None:
        log_line(f"[terminal_ws] disconnect sid={sid} reason={reason}")
        await _detach_terminal_sid(self, sid)

    async def on_terminal_register(self, sid: str, data: Any = None) -> None:
        await _register_terminal(self, sid, data)

    async def on_terminal_request(self, _sid: str, data: Any = None) -> Any:
        return await _handle_terminal_request(data)

    async def on_terminal_input(self, sid: str, data: Any = None) -> None:
        await _terminal_input(self, sid, data)

    async def on_terminal_resize(self, sid: str, data: Any = None) -> None:
        await _terminal_resize(self, sid, data)

    async def on_terminal_action(self, sid: str, data: Any = None) -> None:
        await _terminal_action(self, sid, data)
