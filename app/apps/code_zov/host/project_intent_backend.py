"""The project-directory intent ("project.openDirectory", and the host request
"ui.host.project.directory"). Its confirmation tickets and the project service are not part of this
build yet, so every request is refused with a plain error."""

from typing import Any


async def handle_project_directory_intent(
    params: dict[str, Any],
    *,
    source_context: dict[str, Any] | None = None,
    requester_app_id: str | None = None,
    client_id: str,
) -> dict[str, Any]:
    raise RuntimeError("project directory intents are not available in this build")
