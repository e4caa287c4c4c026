"""Priming the managed code-server runtime for a project: the selected installation is started for
the resolved project root, so the boot's priming and a switch's share one runtime. Primings under
way are tracked so that a switch to web workers can cancel them."""

import asyncio
from pathlib import Path

from app.apps.code_zov.code_server_install_state import selected_installation
from app.apps.code_zov.code_server_shell_manager import ensure_code_server_shell

_primings: set[asyncio.Task] = set()


def _resolved(project_root: str) -> str:
    return str(Path(project_root).expanduser().absolute().resolve(strict=False))


async def _prime(project_root: str) -> None:
    loop = asyncio.get_running_loop()
    installation = await loop.run_in_executor(None, selected_installation)
    if installation is None:
        raise RuntimeError("no managed code-server installation is selected")
    await ensure_code_server_shell(_resolved(project_root), installation)


async def prime_intelligence_runtime(project_root: str) -> None:
    task = asyncio.get_running_loop().create_task(_prime(project_root), name="code_zov_code_server_prime")
    _primings.add(task)
    task.add_done_callback(_primings.discard)
    await task


async def cancel_intelligence_primings() -> None:
    tasks = [task for task in _primings if not task.done()]
    for task in tasks:
        task.cancel()
    if tasks:
        await asyncio.gather(*tasks, return_exceptions=True)
