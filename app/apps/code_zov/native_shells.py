"""The app's wrapper of the worker's native shells: one shell manager over the worker's bridge."""

from typing import Any, final


@final
class NativeShellManager:
    """Reaches the worker's velmor runtime through the bridge's shell_ methods."""

    __slots__ = ("bridge",)

    def __init__(self, bridge: Any) -> None:
        self.bridge = bridge


_manager: NativeShellManager | None = None


def configure_native(bridge: Any) -> None:
    global _manager
    if _manager is not None:
        raise RuntimeError("native intelligence manager already configured")
    _manager = NativeShellManager(bridge)
