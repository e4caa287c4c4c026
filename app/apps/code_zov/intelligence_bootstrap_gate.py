"""A process-wide gate the start-up of code intelligence holds until the editor application is up.
Open when nobody holds it; held while an unset event waits; released once that event is set."""

import asyncio

_ready: asyncio.Event | None = None


def hold_application() -> None:
    global _ready
    if _ready is not None:
        raise RuntimeError("Intelligence bootstrap is already active")
    _ready = asyncio.Event()


def release_application() -> None:
    if _ready is not None:
        _ready.set()


def reset_application() -> None:
    # The dropped event is set so that a waiter bound to it resumes instead of waiting for ever.
    global _ready
    dropped, _ready = _ready, None
    if dropped is not None:
        dropped.set()


def application_is_ready() -> bool:
    return _ready is None or _ready.is_set()


async def wait_for_application() -> None:
    ready = _ready
    if ready is not None:
        await ready.wait()
