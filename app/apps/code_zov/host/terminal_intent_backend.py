"""Terminals that another app asks for ("terminal.createSession" with a directory): a new terminal of
the active project, started in that directory, in the IDE's terminal panel. With the destination
"ask" the user's page decides first: it is asked ("ui.terminal.destination.request" with a ticket)
and answers "ui.host.terminal.destination" with the ticket and "panel" or "cancel"; a ticket is
single-use, bound to the asking window's client, and expires. Its page going away cancels it."""

import importlib
import os
import time
import uuid
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

from app.libs.error_text import echoed

JsonObject = dict[str, Any]
Notifier = Callable[..., Awaitable[None]]  # (params, *, client_instance_id=None)

ASK = "ask"
PANEL = "panel"
CANCEL = "cancel"
DESTINATIONS = (PANEL,)
TICKET_SECONDS = 300.0
MAX_PENDING = 64
NOT_YOURS = "Terminal request expired or belongs to another window"

TERMINAL_BACKEND_MODULE = "app.apps.code_zov.terminal_backend"


@dataclass(frozen=True)
class _Pending:
    client: str
    directory: str
    requester_app_id: str | None
    expires: float


_pending: dict[str, _Pending] = {}
_clock = time.monotonic
# The UI notices above tell the pages; they register their senders when they load.
_terminal_open_notifier: Notifier | None = None
_destination_request_notifier: Notifier | None = None


def set_terminal_intent_notifiers(*, terminal_open: Notifier | None, destination_request: Notifier | None) -> None:
    global _terminal_open_notifier, _destination_request_notifier
    _terminal_open_notifier, _destination_request_notifier = terminal_open, destination_request


def _directory(value: Any) -> str:
    if not isinstance(value, str) or not value.strip():
        raise ValueError("Terminal directory is required")
    path = os.path.realpath(os.path.expanduser(value))
    if not os.path.isdir(path):
        raise ValueError(f"Terminal directory must be an existing directory: {value}")
    return path


def _sweep(now: float) -> None:
    for ticket, pending in list(_pending.items()):
        if pending.expires <= now:
            del _pending[ticket]


async def _open_in_panel(directory: str) -> JsonObject:
    """A new terminal of the active project in `directory`: it becomes the project's active terminal,
    so every terminal panel shows it (the panel's own creation, as "shell.create" makes it)."""
    terminals = importlib.import_module(TERMINAL_BACKEND_MODULE)
    created = await terminals._create_terminal_shell_data(cwd=directory, client_id=None)
    data = {"action": "terminal", "destination": PANEL, "shell_id": created["shell_id"], "label": created["label"],
            "directory": directory}
    if _terminal_open_notifier is not None:
        await _terminal_open_notifier(data)
    return {"ok": True, **data}


async def _open(destination: Any, directory: str) -> JsonObject:
    if destination not in DESTINATIONS:
        raise ValueError(f"Unknown terminal destination: {echoed(destination)}")
    return await _open_in_panel(directory)


async def open_directory_terminal(*, directory: str, destination: str, client_id: str, operation_id: str,
                                  source_context: JsonObject | None, requester_app_id: str | None) -> JsonObject:
    folder = _directory(directory)
    if destination != ASK:
        return await _open(destination, folder)
    now = _clock()
    _sweep(now)
    if len(_pending) >= MAX_PENDING:
        raise ValueError("Too many pending terminal requests")
    ticket = uuid.uuid4().hex
    _pending[ticket] = _Pending(client=client_id, directory=folder, requester_app_id=requester_app_id,
                                expires=now + TICKET_SECONDS)
    try:
        if _destination_request_notifier is None:
            raise RuntimeError("the UI IPC is not loaded")
        await _destination_request_notifier({
            "ticket": ticket, "directory": folder, "destinations": list(DESTINATIONS),
            "requesterAppId": requester_app_id, "operationId": operation_id}, client_instance_id=client_id)
    except BaseException:
        _pending.pop(ticket, None)
        raise
    return {"ok": True, "pending": True, "ticket": ticket, "directory": folder}


async def resolve_terminal_destination(params: JsonObject, *, client_id: str) -> JsonObject:
    """The page's answer to a destination request: the terminal opens where it chose, or nothing."""
    _sweep(_clock())
    ticket = params.get("ticket")
    pending = _pending.get(ticket) if isinstance(ticket, str) else None
    if pending is None or pending.client != client_id:
        raise ValueError(NOT_YOURS)
    destination = params.get("destination")
    if destination != CANCEL and destination not in DESTINATIONS:
        raise ValueError(f"Unknown terminal destination: {echoed(destination)}")
    del _pending[ticket]  # spent, whatever follows
    if destination == CANCEL:
        return {"ok": True, "cancelled": True}
    return await _open(destination, pending.directory)


def cancel_terminal_destination(client_instance_id: str) -> None:
    """Forgets the destination requests of a page that went away. Called unawaited from disconnect
    handling, so it stays synchronous and never raises."""
    for ticket, pending in list(_pending.items()):
        if pending.client == client_instance_id:
            _pending.pop(ticket, None)
