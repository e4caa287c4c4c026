"""A secondary window shows the historical diff behind a ticket of the history handoff registry: the
ticket is redeemed by the window's client (its owner), activated as the window's content (begin, then
commit; abort on any failure) and announced, so that the window receives its content with its
active-file notice."""

from app.apps.code_zov.host import secondary_content_backend as secondary
from app.apps.code_zov.host.history_handoff import handoffs
from app.apps.code_zov.open_state_backend import _normalize_path
from app.apps.code_zov.open_state_events import publish_open_state_changed


async def activate_history_ticket(client_instance_id: str, client_role: str, ticket: str) -> None:
    handoff = handoffs.redeem(ticket, client_instance_id)
    if handoff is None:  # unknown, another client's, already redeemed, or no longer current
        raise ValueError("history_ticket_unknown")
    token = secondary.begin_historical_content(client_instance_id, client_role)
    try:
        # the token names the project as the open-state store does; the handoff as the history did
        if (token.project_path != _normalize_path(handoff.project_path)
                or token.project_generation != handoff.project_generation):
            raise RuntimeError("history_ticket_stale")
        activation = secondary.commit_historical_content(token, handoff.content)
    except BaseException:
        secondary.abort_historical_content(token)
        raise
    if activation is None:
        secondary.abort_historical_content(token)
        raise RuntimeError("history_ticket_superseded")
    await publish_open_state_changed(activation.open_state, client_foreground=activation.foreground,
                                     source=secondary.HISTORICAL_REASON,
                                     project_generation=activation.project_generation)
