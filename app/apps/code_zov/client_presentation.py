"""Who a browser window of the code app is: its client instance id, its window id and its role, as
the connect URL's query string states them, and the socket.io room of all connections of one
browser client. Pure functions; the patterns are compiled once."""

import re
from collections.abc import Mapping
from typing import Any, Literal, TypedDict
from urllib.parse import parse_qsl

__all__ = [
    "CLIENT_INSTANCE_ID_PATTERN",
    "WINDOW_ID_PATTERN",
    "ClientPresentationIdentity",
    "ClientRole",
    "client_presentation_identity_from_environ",
    "client_presentation_room",
    "normalize_client_instance_id",
    "normalize_client_role",
    "normalize_window_id",
]

CLIENT_INSTANCE_ID_PATTERN = re.compile(r"client_[a-z0-9]{12,64}")
WINDOW_ID_PATTERN = re.compile(r"window_[a-z0-9]{20,64}")

ClientRole = Literal["primary", "secondary"]

CLIENT_ROOM_PREFIX = "code_zov:client:"
# The connect query holds three keys; a longer one is not a browser window of this app.
MAX_QUERY_FIELDS = 64


class ClientPresentationIdentity(TypedDict):
    clientInstanceId: str
    windowId: str | None
    clientRole: ClientRole


def _normalized(value: Any) -> str:
    return value.strip().lower() if isinstance(value, str) else ""


def normalize_client_instance_id(value: Any) -> str | None:
    text = _normalized(value)
    # fullmatch on ASCII classes: "$" would also take a trailing newline.
    return text if CLIENT_INSTANCE_ID_PATTERN.fullmatch(text) else None


def normalize_window_id(value: Any) -> str | None:
    text = _normalized(value)
    return text if WINDOW_ID_PATTERN.fullmatch(text) else None


def normalize_client_role(value: Any) -> ClientRole:
    return "secondary" if _normalized(value) == "secondary" else "primary"


def client_presentation_room(client_instance_id: str) -> str:
    normalized = normalize_client_instance_id(client_instance_id)
    if normalized is None:
        raise ValueError("invalid_client_instance_id")
    return CLIENT_ROOM_PREFIX + normalized


def _query_values(query: str) -> dict[str, list[str]] | None:
    """Each name's non-blank values in order; None for a query with too many fields."""
    try:
        pairs = parse_qsl(query, keep_blank_values=True, max_num_fields=MAX_QUERY_FIELDS)
    except ValueError:
        return None
    values: dict[str, list[str]] = {}
    for name, value in pairs:
        if value.strip():
            values.setdefault(name, []).append(value)
    return values


def client_presentation_identity_from_environ(environ: Any, *, required: bool = True) -> ClientPresentationIdentity | None:
    """The identity in the connect environment's QUERY_STRING. A missing or invalid client instance
    id is the value error "client_identity_required", or None when not `required`; an invalid
    window id is null, any role but "secondary" is "primary"."""
    values = None
    if isinstance(environ, Mapping):
        raw = environ.get("QUERY_STRING")
        values = _query_values(raw if isinstance(raw, str) else "")
    client_instance_id = None
    if values is not None:
        client_instance_id = normalize_client_instance_id(values.get("client_instance_id", [""])[0])
    if client_instance_id is None:
        if required:
            raise ValueError("client_identity_required")
        return None
    return {
        "clientInstanceId": client_instance_id,
        "windowId": normalize_window_id(values.get("window_id", [""])[0]),
        "clientRole": normalize_client_role(values.get("client_role", ["primary"])[0]),
    }
