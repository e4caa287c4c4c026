"""Priming the managed code-server runtime for a project: the selected installation is started for
the resolved project root, so the boot's priming and a switch's share one runtime. Primings under
way are tracked so that a switch to web workers can cancel them. While a priming runs, the
intelligence bootstrap gate holds back the workbench adapter's pushes and state facts; once
code-server serves and an installed extension is active, the workbench adapter is started beside it
(its extensions run in code-server's extension host and their webviews reach the page through it)."""

import asyncio
import logging
from pathlib import Path

from app.apps.code_zov import extension_registry, intelligence_bootstrap_gate, workbench_adapter_shell_manager
from app.apps.code_zov.code_server_install_state import selected_installation
from app.apps.code_zov.code_server_shell_manager import ensure_code_server_shell, serving_project
from app.apps.code_zov.code_zov_paths import code_zov_paths

logger = logging.getLogger("intelligence_startup")

# code-server listens on the worker's Unix socket only; the adapter reaches it there, by this name.
CODE_SERVER_HTTP = "http://localhost"
ADAPTER_TASK_NAME = "code_zov_workbench_adapter_start"

_primings: set[asyncio.Task] = set()
_adapter_starts: set[asyncio.Task] = set()


def _resolved(project_root: str) -> str:
    return str(Path(project_root).expanduser().absolute().resolve(strict=False))


async def _prime(project_root: str) -> None:
    loop = asyncio.get_running_loop()
    installation = await loop.run_in_executor(None, selected_installation)
    if installation is None:
        raise RuntimeError("no managed code-server installation is selected")
    resolved = _resolved(project_root)
    # A gate left released by an earlier priming is opened afresh before it is held again.
    intelligence_bootstrap_gate.reset_application()
    intelligence_bootstrap_gate.hold_application()
    try:
        await ensure_code_server_shell(resolved, installation)
    finally:
        intelligence_bootstrap_gate.release_application()
        await workbench_adapter_shell_manager.publish_current_adapter_state()
    start_adapter_when_needed()


async def prime_intelligence_runtime(project_root: str) -> None:
    task = asyncio.get_running_loop().create_task(_prime(project_root), name="code_zov_code_server_prime")
    _primings.add(task)
    task.add_done_callback(_primings.discard)
    await task


async def cancel_intelligence_primings() -> None:
    tasks = [task for task in _primings | _adapter_starts if not task.done()]
    for task in tasks:
        task.cancel()
    if tasks:
        await asyncio.gather(*tasks, return_exceptions=True)


def _extension_needs_adapter() -> bool:
    return any(item.get("source") == "user" and item.get("active") is not False
               for item in extension_registry.get_extension_list())


async def _adapter_running_for(project: str) -> bool:
    shell_id = workbench_adapter_shell_manager.get_adapter_shell_id()
    if not shell_id:
        return False
    # The worker keeps the record of an ended shell, and the state stays "ready" after the adapter ends.
    record = await workbench_adapter_shell_manager.get_shell_record(shell_id)
    if record is None or record.status != "running" or not record.pid:
        return False
    return workbench_adapter_shell_manager._adapter_state_is_ready_for(project)


async def _start_adapter(project: str) -> None:
    if not await asyncio.get_running_loop().run_in_executor(None, _extension_needs_adapter):
        return
    if await _adapter_running_for(project):
        return
    state = workbench_adapter_shell_manager.get_adapter_state()
    if state.get("project") and state.get("project") != project:
        await workbench_adapter_shell_manager.mark_adapter_workspace_switching(project)
    socket_path = str(code_zov_paths().code_server_socket_path)
    try:
        await workbench_adapter_shell_manager.ensure_workbench_adapter_shell(project, CODE_SERVER_HTTP, socket_path)
    except Exception as error:  # a cancellation passes on
        logger.warning("[code_zov] workbench adapter not started for %s: %s", project, error)
        if workbench_adapter_shell_manager.get_adapter_state().get("status") != "error":
            await workbench_adapter_shell_manager.mark_adapter_workspace_error(project, str(error))
        return
    if workbench_adapter_shell_manager.get_adapter_state().get("status") != "ready":
        await workbench_adapter_shell_manager.mark_adapter_workspace_ready(project)


def start_adapter_when_needed() -> None:
    """Starts the workbench adapter beside the serving code-server, when an installed extension is
    active; the caller does not wait for it."""
    project = serving_project()
    if project is None:
        return
    task = asyncio.get_running_loop().create_task(_start_adapter(project), name=ADAPTER_TASK_NAME)
    _adapter_starts.add(task)
    task.add_done_callback(_adapter_starts.discard)
