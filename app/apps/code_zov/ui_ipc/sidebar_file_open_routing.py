"""Which sidebar client serves a request from an app or a sidebar: a live host client, named by the
request's target context (or its own client id); for app intents only a client whose recorded
presentation shows a window of the requesting app."""

from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_window_state.values import _app_id_forms, _as_object, _first_present, _norm

NOT_CONNECTED = "Sidebar target client is not connected"
NO_TARGET = "Sidebar target client is required"
NOT_PRESENTED = "Sidebar target window is not presented by the requesting app"




def resolve_sidebar_file_open_target(params: dict[str, Any], *, sidebar_state: dict[str, Any],
                                     live_host_client_ids: set[str],
                                     registered_presentations: dict[tuple[str, str], str],
                                     active_windows: dict[str, str], requester_app_id: str,
                                     require_presentation: bool) -> tuple[str, dict[str, Any]]:
    target = _as_object(params.get("target"))
    client_id = _norm(_first_present(target, "clientId", "client_id")
                      or _first_present(params, "client_id", "clientId"))
    if not client_id:
        if require_presentation or len(live_host_client_ids) != 1:
            raise ValueError(NO_TARGET)
        (client_id,) = live_host_client_ids
    if client_id not in live_host_client_ids:
        raise ValueError(NOT_CONNECTED)
    if require_presentation:
        host_id = _norm(_first_present(target, "hostId", "host_id"))
        presentation_id = _norm(_first_present(target, "presentationId", "presentation_id"))
        slot = _as_object(_as_object(sidebar_state.get("slots")).get(host_id))
        window_app = _norm(_first_present(slot, "app_id", "appId"))
        requester = _norm(requester_app_id)
        if not (host_id and presentation_id and requester
                and registered_presentations.get((client_id, host_id)) == presentation_id
                and window_app in _app_id_forms(requester)):
            raise ValueError(NOT_PRESENTED)
    return client_id, params
