"""The editor runtime hub's connect snapshot. The hub is not part of this build yet."""

from typing import Any


def editor_runtime_build_connect_snapshot(
    *, role: str | None = None, client_role: str | None = None, reason: str | None = None,
    client_instance_id: str | None = None,
) -> dict[str, Any]:
    raise RuntimeError("the editor runtime hub is not available in this build")
