"""The editor state and session state of the UI host. Not part of this build yet, so each request is refused
plainly."""

from typing import Any


def handle_editor_state_get() -> dict[str, Any]:
    raise RuntimeError("ui.host.editorState.get is not available in this build")


def handle_session_update(data: dict[str, Any]) -> dict[str, Any]:
    raise RuntimeError("ui.host.session.update is not available in this build")
