"""The boot snapshot a client receives on start. For now: the two callbacks its builders use, which
the app's main module installs while it loads."""

from collections.abc import Callable
from typing import Any

_editor_snapshot_builder: Callable[..., dict[str, Any]] | None = None
_watcher_availability: Callable[[], bool] | None = None


def configure_boot_snapshot_dependencies(
    *, editor_snapshot_builder: Callable[..., dict[str, Any]], watcher_availability: Callable[[], bool]
) -> None:
    global _editor_snapshot_builder, _watcher_availability
    _editor_snapshot_builder = editor_snapshot_builder
    _watcher_availability = watcher_availability


async def handle_boot_snapshot_request(_data: dict[str, Any] | None = None, *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.bootSnapshot.get is not available in this build")
