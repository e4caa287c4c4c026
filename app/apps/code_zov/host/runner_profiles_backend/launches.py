"""The launches under way in each project, until each has made its shell: a Stop that comes while
one is on its way stops the shell that launch makes, where it would find nothing to stop and the
run would go on."""

import asyncio
import contextlib
import contextvars
from collections.abc import Iterator

from app.apps.code_zov.worker_services.event_bus import _normalize_project_root

# How long a Stop waits for the launches before it: less than the page's request timeout.
STOP_WAITS_SECONDS = 20.0

_under_way: dict[str, set[asyncio.Event]] = {}
_this_launch: contextvars.ContextVar[asyncio.Event | None] = contextvars.ContextVar("run_launch", default=None)


@contextlib.contextmanager
def launch_under_way(project_root: str) -> Iterator[None]:
    """Marks a run request of `project_root` as on its way for its duration, or until `shell_made()`
    is called in it (the tasks it starts inside carry the mark)."""
    made = asyncio.Event()
    key = _normalize_project_root(project_root)
    launches = _under_way.setdefault(key, set())
    launches.add(made)
    token = _this_launch.set(made)
    try:
        yield
    finally:
        _this_launch.reset(token)
        made.set()
        launches.discard(made)
        if not launches:
            _under_way.pop(key, None)


def shell_made() -> None:
    """The launch under way here has its shell: a Stop need wait for it no longer."""
    made = _this_launch.get()
    if made is not None:
        made.set()


def launches_before(project_root: str) -> list[asyncio.Event]:
    """The launches of `project_root` on their way now, without their shell yet; taken as a Stop
    arrives, so that a launch asked for after it is not waited for."""
    return [made for made in _under_way.get(_normalize_project_root(project_root), ()) if not made.is_set()]


async def wait_for_shells(launches: list[asyncio.Event]) -> None:
    if launches:
        await asyncio.wait([asyncio.ensure_future(made.wait()) for made in launches], timeout=STOP_WAITS_SECONDS)
