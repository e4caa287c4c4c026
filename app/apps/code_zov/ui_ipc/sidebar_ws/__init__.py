"""The sidebar IPC: the registry of "/sidebar_ipc" connections, their presence, the sidebar's
JSON-RPC entry and dispatchers, its notifications and working directory, window projections, and
the entry points for requests from other apps and the UI host. It registers its senders with the
editor and host back ends below it when it loads."""

from typing import Any

from app.apps.code_zov.host import (agent_edit_review_backend, project_backend, project_intent_backend,
                                    sidebar_app_backend)
from app.apps.code_zov.monaco_editor import editor_mention_backend

from app.apps.code_zov.ui_ipc.sidebar_ws.agent_edit_peers import (  # noqa: F401
    forward_agent_edit_decision_to_peers, request_agent_edit_document_state_from_peers)
from app.apps.code_zov.ui_ipc.sidebar_ws.incoming import _dispatch_sidebar_rpc_notification  # noqa: F401
from app.apps.code_zov.ui_ipc.sidebar_ws.mentions import emit_sidebar_mention_targeted, on_sidebar_mention  # noqa: F401,E501
from app.apps.code_zov.ui_ipc.sidebar_ws.notify import (  # noqa: F401
    _current_cwd, _cwd_payload, _emit_project_opened, _emit_rpc_notification, _emit_sidebar_control_notification,
    _emit_ui_ipc_sidebar_notification, emit_sidebar_cwd_set, emit_sidebar_cwd_set_global)
from app.apps.code_zov.ui_ipc.sidebar_ws.projections import (  # noqa: F401
    _deliver_direct_projection, _emit_client_state, _emit_sidebar_window_focused_global,
    _emit_sidebar_windows_changed, _sidebar_window_activated_payload, _sidebar_window_focus_payload)
from app.apps.code_zov.ui_ipc.sidebar_ws.registry import (  # noqa: F401
    SidebarNamespace, _app_id_aliases, _app_room, _client_room, _emit_presence, _has_agent_edit_capability,
    _is_agent_sidebar_tracking_enabled, _json_object, _norm, _resolve_client_id, on_sidebar_disconnect,
    on_sidebar_register)
from app.apps.code_zov.ui_ipc.sidebar_ws.requests import (  # noqa: F401
    NO_LIVE_HOST, handle_sidebar_document_open, require_live_sidebar_host,
    resolve_sidebar_request_client, route_backend_open_request)
from app.apps.code_zov.ui_ipc.sidebar_ws.rpc import (  # noqa: F401
    SIDEBAR_SOURCE_NAME, _dispatch_sidebar_rpc_request, on_sidebar_rpc)
from app.apps.code_zov.ui_ipc.sidebar_ws.windows import (  # noqa: F401
    forget_sidebar_window_runtime_state, handle_sidebar_window_presentation_update_request,
    handle_ui_sidebar_active_shortcut_set_request, open_sidebar_app_window, update_sidebar_window_readiness_global)
from app.apps.code_zov.ui_ipc.sidebar_ws.ui_windows import (  # noqa: F401
    handle_ui_sidebar_app_windows_close_request, handle_ui_sidebar_window_activate_request,
    handle_ui_sidebar_window_close_request, handle_ui_sidebar_window_create_request)


# The package's functions are looked up when called, so that the ones in place are the ones used.

async def _announce_cwd(*, reason: str) -> None:
    await emit_sidebar_cwd_set_global(reason=reason)


async def _open_app_window(launch: dict[str, Any]) -> dict[str, Any]:
    return await open_sidebar_app_window(launch)


def _require_live_host(client_id: str) -> None:
    require_live_sidebar_host(client_id)


def _resolve_request_client(params: dict[str, Any], **options: Any) -> tuple[str, dict[str, Any]]:
    return resolve_sidebar_request_client(params, **options)


editor_mention_backend.set_sidebar_mention_sender(emit_sidebar_mention_targeted)
agent_edit_review_backend.set_agent_edit_decision_forwarder(forward_agent_edit_decision_to_peers)
project_backend.set_sidebar_cwd_announcer(_announce_cwd)
sidebar_app_backend.set_sidebar_app_window_opener(_open_app_window)
project_intent_backend.set_sidebar_host_checks(require_live=_require_live_host, resolve_client=_resolve_request_client)
