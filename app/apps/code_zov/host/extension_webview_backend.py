"""Extension webviews of the UI host. The workbench adapter is not part of this build yet, so each request is
refused plainly."""

from typing import Any


async def handle_host_extension_webview_client_state_reset_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.extensionWebview.clientState.reset is not available in this build")


async def handle_host_extension_webview_dispose_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.extensionWebview.dispose is not available in this build")
