"""Closing an extension webview, or dropping the webview state of one browser client instance: both are
the workbench adapter's, so each request is checked, forwarded to it and its reply turned into the
answer. Nothing is kept here."""

from typing import Any, NamedTuple

from app.apps.code_zov.workbench_adapter_shell_manager import adapter_rpc

ADAPTER_TIMEOUT = 10.0


class _Request(NamedTuple):
    keys: tuple[str, str]
    adapter_method: str
    failed: str


_DISPOSE = _Request(("surfaceId", "surface_id"), "vscode.webview.dispose", "Extension webview close failed")
_CLIENT_STATE_RESET = _Request(("clientInstanceId", "client_instance_id"), "vscode.webview.clientState.reset",
                               "Extension webview client reset failed")


async def _forward(request: _Request, params: Any, source_name: str) -> Any:
    fields = params if isinstance(params, dict) else {}
    # Absent, null, false, 0 and empty values all fall through to the next spelling.
    identifier = str(fields.get(request.keys[0]) or fields.get(request.keys[1]) or "").strip()
    name = request.keys[0]
    if not identifier:
        raise ValueError(f"{name} is required")
    reply = await adapter_rpc(request.adapter_method, {name: identifier, "source": source_name}, ADAPTER_TIMEOUT)
    reply = reply if isinstance(reply, dict) else {}
    error = reply.get("error")
    if isinstance(error, dict):
        message = error.get("message")
        raise RuntimeError(str(message) if message not in (None, "") else request.failed)
    result = reply.get("result")
    if result:
        return result
    return {"ok": True, name: identifier}


async def handle_host_extension_webview_dispose_request(params: Any, *, source_name: str) -> Any:
    return await _forward(_DISPOSE, params, source_name)


async def handle_host_extension_webview_client_state_reset_request(params: Any, *, source_name: str) -> Any:
    return await _forward(_CLIENT_STATE_RESET, params, source_name)
