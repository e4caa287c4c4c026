"""The workbench adapter's record codec, which the worker's bridge provides natively."""

from typing import Any

_bridge: Any = None


def configure_native(bridge: Any) -> None:
    global _bridge
    _bridge = bridge
