"""Stopping the adapter shell. None is started in this build yet."""


async def terminate_adapter_shell() -> bool:
    """Stops the adapter shell; answers whether one ran."""
    return False
