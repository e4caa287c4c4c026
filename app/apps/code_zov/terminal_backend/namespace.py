"""The "/terminal" namespace and the shell manager the terminal back end is handed."""

from typing import Protocol

from app.apps.code_zov.native_shells import ShellRecord
from app.apps.code_zov.native_socketio import NativeNamespace
from app.apps.code_zov.terminal_shell import JsonObject, _json_object

__all__ = ["JsonObject", "TerminalShellManager", "TerminalSocketIONamespace", "_json_object"]


class TerminalShellManager(Protocol):
    async def get_shell(self, shell_id: str) -> ShellRecord | None: ...

    async def write_to_pty(self, shell_id: str, data: str) -> None: ...


class TerminalSocketIONamespace(NativeNamespace):
    """Accepts connections; its event handlers come with the namespace's socket state."""
