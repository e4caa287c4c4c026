"""Opening a terminal for another app's "terminal.createSession" intent. The terminal subsystem is
not part of this build yet, so every intent is refused with a plain error."""

from typing import Any


async def open_directory_terminal(
    *,
    directory: str,
    destination: str,
    client_id: str,
    operation_id: str,
    source_context: dict[str, Any] | None,
    requester_app_id: str | None,
) -> dict[str, Any]:
    raise RuntimeError("terminal sessions are not available in this build")


def cancel_terminal_destination(client_instance_id: str) -> None:
    """Forgets a client's pending terminal destination when its page goes away. Called unawaited
    from disconnect handling, so it stays synchronous and never raises; no destination is ever
    pending in this build."""
