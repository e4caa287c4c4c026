"""The native persistence channel: the worker's bridge, through which state files are read and
written atomically."""

from typing import Any

_bridge: Any = None


def configure_native(bridge: Any) -> None:
    global _bridge
    if _bridge is not None:
        raise RuntimeError("native persistence already configured")
    _bridge = bridge
