"""The bridge of the app's client of the velmor hub."""

from typing import Any

_bridge: Any = None


def configure_native(bridge: Any) -> None:
    global _bridge
    _bridge = bridge
