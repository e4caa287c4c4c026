"""The start-up of code intelligence around the app's lifetime. The managed code-server is not part
of this build yet: the worker's bootstrap context does nothing and marks no failure handled, and the
early start reports that nothing more is to be done."""

import contextlib
from collections.abc import AsyncIterator


@contextlib.asynccontextmanager
async def zov_worker_bootstrap() -> AsyncIterator[None]:
    yield


async def await_early_intelligence(project_root: str) -> bool:
    """True when nothing more is to be done for `project_root`."""
    return True
