"""Opening a directory the user picked as the project, in two steps: "prepare" checks the directory
and hands out a short-lived, single-use ticket bound to the requester and to the directory's device
and inode; "commit" (or "cancel") presents it, everything is checked again, and the project service
opens it with one last check just before the switch. Serves the host request
"ui.host.project.directory" and the app intent "project.openDirectory"."""

import os
import time
import uuid
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from app.apps.code_zov.explorer.services.file_ops import get_project_root
from app.apps.code_zov.host.project_backend import _project_service_deps
from app.apps.code_zov.main_page.backend.project_service import lookup_project, open_project
from app.apps.code_zov.worker_services.event_bus import current_project_generation

JsonObject = dict[str, Any]

TICKET_SECONDS = 120.0
MAX_PENDING_TICKETS = 64

NOT_YOURS = "Project confirmation expired or belongs to another presentation"


@dataclass(frozen=True)
class _Ticket:
    client: str
    context: JsonObject | None
    app: str | None
    path: Path
    identity: tuple[int, int]
    project: Path
    generation: int | None
    expires: float


_tickets: dict[str, _Ticket] = {}
_clock = time.monotonic
# Which browser windows and sidebar hosts are connected is known to the UI notices and the sidebar
# IPC above; they register when they load.
_browser_clients_lister: Callable[[], list[str]] | None = None
_sidebar_host_checks: tuple[Callable[[str], None], Callable[..., tuple[str, JsonObject]]] | None = None


def set_browser_clients_lister(lister: Callable[[], list[str]] | None) -> None:
    global _browser_clients_lister
    _browser_clients_lister = lister


def set_sidebar_host_checks(*, require_live: Callable[[str], None],
                            resolve_client: Callable[..., tuple[str, JsonObject]]) -> None:
    """`require_live(client)` refuses a client without a live sidebar host; `resolve_client(params, *,
    require_presentation, requester_app_id)` answers the sidebar client that serves the request."""
    global _sidebar_host_checks
    _sidebar_host_checks = (require_live, resolve_client)


def _browser_clients() -> list[str]:
    return _browser_clients_lister() if _browser_clients_lister is not None else []


def _validate(ticket: _Ticket) -> None:
    if _clock() >= ticket.expires:
        raise ValueError("Project confirmation expired")
    if ticket.context is None:
        if ticket.client not in _browser_clients():
            raise ValueError("Project target host is disconnected")
    else:
        if _sidebar_host_checks is None:
            raise RuntimeError("the sidebar IPC is not loaded")
        require_live, resolve_client = _sidebar_host_checks
        require_live(ticket.client)
        client_id, _target = resolve_client({"target": ticket.context}, require_presentation=True,
                                            requester_app_id=ticket.app or "")
        if client_id != ticket.client:
            raise ValueError("Project intent client changed")
    if (get_project_root().resolve(strict=False) != ticket.project
            or current_project_generation(ticket.project) != ticket.generation):
        raise ValueError("Project changed; confirm Open as Project again")
    status = os.stat(ticket.path)
    if not Path(ticket.path).is_dir() or (status.st_dev, status.st_ino) != ticket.identity:
        raise ValueError("Project directory changed; select it again")


def _sweep(now: float) -> None:
    for token, ticket in list(_tickets.items()):
        if ticket.expires <= now:
            del _tickets[token]


def _known(deps: Any, path: Path) -> bool:
    return lookup_project(deps, str(path)).get("known") is True


def _prepare(params: JsonObject, now: float, *, source_context: JsonObject | None, requester_app_id: str | None,
             client_id: str) -> JsonObject:
    raw = params.get("directory")
    if not isinstance(raw, str) or not raw.strip():
        raise ValueError("Project directory is required")
    try:
        target = Path(raw).expanduser().resolve(strict=True)
    except FileNotFoundError:
        raise ValueError(f"Folder not found: {raw}") from None
    if not target.is_dir():
        raise ValueError("Project target must be an existing directory")
    project = get_project_root().resolve(strict=False)
    status = os.stat(target)
    ticket = _Ticket(client=client_id, context=dict(source_context) if source_context is not None else None,
                     app=requester_app_id, path=target, identity=(status.st_dev, status.st_ino), project=project,
                     generation=current_project_generation(project), expires=now + TICKET_SECONDS)
    _validate(ticket)
    for token, pending in list(_tickets.items()):
        if pending.client == client_id:
            del _tickets[token]
    if len(_tickets) >= MAX_PENDING_TICKETS:
        raise ValueError("Too many pending project confirmations")
    token = uuid.uuid4().hex
    deps = _project_service_deps()
    known = _known(deps, target)
    _tickets[token] = ticket
    active = deps.history.get_active_project()
    return {"ok": True, "ticket": token, "path": str(target), "known": known,
            "requiresConfirmation": isinstance(active, str) and bool(active) and target != project}


async def handle_project_directory_intent(
    params: JsonObject,
    *,
    source_context: JsonObject | None = None,
    requester_app_id: str | None = None,
    client_id: str,
) -> JsonObject:
    now = _clock()
    _sweep(now)
    action = params.get("action")
    if action == "prepare":
        return _prepare(params, now, source_context=source_context, requester_app_id=requester_app_id,
                        client_id=client_id)
    raw_token = params.get("ticket")
    pending = _tickets.get(raw_token) if isinstance(raw_token, str) else None
    if (pending is None or pending.client != client_id or pending.context != source_context
            or pending.app != requester_app_id):
        raise ValueError(NOT_YOURS)
    if action not in ("cancel", "commit"):
        raise ValueError("Invalid project intent action")
    # Spent from here on, whatever follows: a second commit of the same token finds nothing.
    del _tickets[raw_token]
    if action == "cancel":
        return {"ok": True, "cancelled": True}
    _validate(pending)
    deps = _project_service_deps()
    active = deps.history.get_active_project()
    if isinstance(active, str) and active and pending.path == Path(active).expanduser().resolve(strict=False):
        return {"ok": True, "path": str(pending.path), "unchanged": True}
    known = _known(deps, pending.path)
    return await open_project(deps, str(pending.path), require_known_sidecar=known,
                              reason="app_project_open" if known else "app_project_adopt",
                              before_switch=lambda: _validate(pending))
