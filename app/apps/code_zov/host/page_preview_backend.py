"""Adding the default Page Preview run profile to the active project, with the file in view as its
page when that is a page of the project."""

from typing import Any

from app.apps.code_zov.run_profile_state import _active_project, _request_path
from app.apps.code_zov.runner_profiles import install_default_page_preview_profile


async def handle_host_page_preview_template_install_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    project_root = _active_project()
    if not project_root:
        return {"ok": False, "error": "No active project selected"}
    try:
        installed = install_default_page_preview_profile(project_root, current_file=_request_path(data))
    except Exception as error:
        return {"ok": False, "error": f"Failed to install Page Preview profile: {error}"}
    return {"ok": True, "data": installed}
