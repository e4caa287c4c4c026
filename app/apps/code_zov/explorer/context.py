"""What the explorer's handlers are given to answer the client that made a request."""

from collections.abc import Mapping
from typing import Any, Protocol


class EmitPersonal(Protocol):
    async def __call__(self, method: str, payload: Mapping[str, Any], reply_to: str | None = None) -> None: ...
