"""The workbench adapter's state as the UI sees it. No adapter shell is started in this build, so
the state stays idle."""

from typing import Any

_adapter_state: dict[str, Any] = {"status": "idle", "project": None, "error": None}


def get_adapter_state() -> dict[str, Any]:
    if not isinstance(_adapter_state, dict):
        raise TypeError("adapter state is not a JSON object")
    return dict(_adapter_state)


async def terminate_adapter_shell() -> bool:
    """Stops the adapter shell; answers whether one ran. None is started in this build."""
    return False
