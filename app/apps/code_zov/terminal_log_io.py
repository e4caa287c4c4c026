"""The source of native terminal-log readers: the worker's bridge."""

from typing import Any

_bridge: Any = None


def configure_native(bridge: Any) -> None:
    global _bridge
    if _bridge is not None:
        raise RuntimeError("native terminal logs already configured")
    _bridge = bridge
