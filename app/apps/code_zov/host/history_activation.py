"""A secondary window shows the historical diff behind a ticket of the history handoff registry: the
ticket is redeemed for that window, activated as its content (begin, then commit; abort on any
failure) and announced, so that the window receives its content with its active-file notice.

The registry is looked up at each call: while it is absent, the request fails with the lookup error.
Its `handoffs.redeem(ticket)` answers the handoff (`project_path`, `project_generation`, `content`,
and `is_current`, the still-current test given when the ticket was issued) or fails for an unknown
ticket."""

import importlib

from app.apps.code_zov.host import secondary_content_backend as secondary
from app.apps.code_zov.open_state_backend import _normalize_path
from app.apps.code_zov.open_state_events import publish_open_state_changed

HANDOFF_MODULE = "app.apps.code_zov.host.history_handoff"


async def activate_history_ticket(client_instance_id: str, client_role: str, ticket: str) -> None:
    handoff = importlib.import_module(HANDOFF_MODULE).handoffs.redeem(ticket)
    token = secondary.begin_historical_content(client_instance_id, client_role)
    try:
        # the token names the project as the open-state store does; the handoff as the history did
        if (token.project_path != _normalize_path(handoff.project_path)
                or token.project_generation != handoff.project_generation):
            raise RuntimeError("history_ticket_stale")
        if not handoff.is_current():
            raise RuntimeError("history_ticket_superseded")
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
