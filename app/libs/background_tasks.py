"""Tasks started and not awaited: held here until they end, since the loop holds a task only weakly
and a task nobody holds may be collected before it runs."""

import asyncio
from collections.abc import Awaitable, Callable
from typing import Any

_running: set[asyncio.Task] = set()


def start_background_task(target: Callable[..., Awaitable[Any]], *args: Any, name: str | None = None) -> asyncio.Task:
    """Starts `target(*args)` on the running loop; outside a loop, raises `RuntimeError` before calling it."""
    task = asyncio.get_running_loop().create_task(target(*args), name=name)
    _running.add(task)
    task.add_done_callback(_running.discard)
    return task
