"""The UI-host method "ui.host.editorPreference.update": the editor preference update made in the
name of the UI client that asked for it."""

from typing import Any

from app.apps.code_zov.monaco_editor.editor_preferences_backend import handle_editor_preference_update_request


async def handle_host_editor_preference_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    if not isinstance(data, dict):
        raise TypeError("data must be a map")
    if not isinstance(source_name, str):
        raise TypeError("source_name must be text")
    candidate = data.get("hostui_client_id") or data.get("source_client")
    source_client = candidate if isinstance(candidate, str) and candidate else source_name
    answer = await handle_editor_preference_update_request(data, source_client=source_client)
    if not isinstance(answer, dict):
        raise TypeError("preference update must answer a map")
    return answer
