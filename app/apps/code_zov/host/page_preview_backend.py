"""The Page Preview run profile. Not part of this build yet, so each request is refused plainly."""

from typing import Any


async def handle_host_page_preview_template_install_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.pagePreview.template.install is not available in this build")
