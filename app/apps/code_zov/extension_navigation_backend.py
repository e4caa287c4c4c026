"""Opens asked for by extensions, completed when the editor reports them open. No extension asks for
opens in this build."""

from typing import Any


def resolve_extension_open_complete(params: dict[str, Any], source_client: str) -> bool:
    """Whether the completed open was one an extension was waiting for."""
    return False
