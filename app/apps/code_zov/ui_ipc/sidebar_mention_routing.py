"""Which sidebar app receives a mention: the app its target names (or the app of the window its
target names), provided an iframe of that app is registered or a live host shows one of its windows."""

from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_window_state.values import _app_id_forms, _as_object, _first_present, _norm

NO_SIDEBAR = "Sidebar target client is not connected"
NO_APP = "Mention target app is required"
NOT_CONNECTED = "Mention target app is not connected"




def resolve_targeted_sidebar_mention(payload: dict[str, Any], *, sidebar_state: dict[str, Any],
                                     live_host_client_ids: set[str], registered_peer_app_ids: set[str],
                                     registered_presentations: dict[tuple[str, str], str]
                                     ) -> tuple[str, dict[str, Any]]:
    if not live_host_client_ids and not registered_peer_app_ids:
        raise ValueError(NO_SIDEBAR)
    target = _as_object(payload.get("target"))
    slots = _as_object(sidebar_state.get("slots"))

    def slot_app(host_id: str) -> str:
        return _norm(_first_present(_as_object(slots.get(host_id)), "app_id", "appId"))

    app_id = (_norm(_first_present(target, "appId", "app_id"))
              or slot_app(_norm(_first_present(target, "hostId", "host_id"))))
    if not app_id:
        raise ValueError(NO_APP)
    aliases = _app_id_forms(app_id)
    presented = any(client in live_host_client_ids and slot_app(host) in aliases
                    for client, host in registered_presentations)
    if not (aliases & registered_peer_app_ids or presented):
        raise ValueError(NOT_CONNECTED)
    routed = dict(payload)
    routed["conversation_id"] = _norm(_first_present(target, "conversationId", "conversation_id"))
    routed["target"] = target
    return app_id, routed
