"""Opening an app in the sidebar for another app's "sidebar.openApp" intent: the app's window is
created and activated for the client that shows the requester, as a sidebar's own window creation
does, with the intent's params as the launch parameters."""

from collections.abc import Awaitable, Callable
from typing import Any

WindowOpener = Callable[[dict[str, Any]], Awaitable[dict[str, Any]]]
# The intent names the app and the client; its params may not swap either, nor replace another
# window's slot or turn the window into a plain URL.
_RESERVED = frozenset({"app", "app_id", "appId", "client_id", "clientId", "host_id", "hostId", "kind", "url"})
# The sidebar IPC above opens the window; it registers its opener when it loads.
_window_opener: WindowOpener | None = None


def set_sidebar_app_window_opener(opener: WindowOpener | None) -> None:
    global _window_opener
    _window_opener = opener


async def open_sidebar_app(
    *,
    app_id: str,
    params: dict[str, Any],
    client_id: str,
    operation_id: str,
    source_context: dict[str, Any] | None,
    requester_app_id: str | None,
) -> dict[str, Any]:
    if _window_opener is None:
        raise RuntimeError("the sidebar IPC is not loaded")
    launch = {key: value for key, value in params.items() if key not in _RESERVED}
    launch.update(app_id=app_id, client_id=client_id)
    launch.setdefault("source", "app_intent")
    return await _window_opener(launch)
