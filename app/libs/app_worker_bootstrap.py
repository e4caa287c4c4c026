"""Starting an app inside the worker: its assembly off the event loop, and its bootstrap context."""

import asyncio
import importlib
from collections.abc import Callable
from typing import Any, TypeVar

T = TypeVar("T")

BOOTSTRAP_EXPORT = "zov_worker_bootstrap"


async def assemble_off_loop(assemble: Callable[[], T]) -> T:
    """Runs `assemble` on a thread of the loop's default pool while the loop keeps serving. A
    cancelled caller first waits for `assemble` to end, so that nothing the assembly sets up is
    left half-made behind a caller that has moved on; a second cancellation ends that wait."""
    loop = asyncio.get_running_loop()

    async def on_thread() -> T:
        return await loop.run_in_executor(None, assemble)

    task = loop.create_task(on_thread(), name="app_worker_assembly")
    try:
        return await asyncio.shield(task)
    except BaseException:
        if not task.done():
            try:
                await asyncio.wait((task,))
            except BaseException:
                task.cancel()
                raise
            if not task.cancelled():
                task.exception()  # collected, not raised: the caller's own outcome wins
        raise


def bootstrap_context(module_name: str) -> Any:
    """The asynchronous context manager that `module_name`'s zov_worker_bootstrap gives."""
    module = importlib.import_module(module_name)
    factory = getattr(module, BOOTSTRAP_EXPORT, None)
    if not callable(factory):
        raise TypeError(f"{module_name} must export {BOOTSTRAP_EXPORT}")
    return factory()
