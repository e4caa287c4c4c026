"""The start-up of code intelligence around the app's lifetime: the worker's bootstrap context does
nothing and marks no failure handled; the early start asks for the managed code-server to be primed
when web workers are off and an installation is selected."""

import asyncio
import contextlib
from collections.abc import AsyncIterator

from app.apps.code_zov.code_server_install_state import selected_installation
from app.apps.code_zov.intelligence_state import IntelligenceStateStore


@contextlib.asynccontextmanager
async def zov_worker_bootstrap() -> AsyncIterator[None]:
    yield


async def await_early_intelligence(project_root: str) -> bool:
    """True when nothing more is to be done for `project_root`."""
    def decide() -> bool:
        return IntelligenceStateStore().read().web_workers_enabled or selected_installation() is None

    return await asyncio.get_running_loop().run_in_executor(None, decide)
