"""Asks the worker's native shells about one shell, afresh at every call."""

from app.apps.code_zov.native_shells import ShellRecord, get_manager


def _check_id(shell_id: object) -> None:
    if not isinstance(shell_id, str):
        raise TypeError(f"shell_id must be a string, not {type(shell_id).__name__}")


async def _get_alive(shell_id: str) -> ShellRecord | None:
    """The shell's record while its process runs, else None."""
    _check_id(shell_id)
    record = await (await get_manager()).get_shell(shell_id)
    if record is None or not record.pid or record.status != "running":
        return None
    return record


async def get_shell_record(shell_id: str) -> ShellRecord | None:
    _check_id(shell_id)
    return await (await get_manager()).get_shell(shell_id)
