"""The managed code-server runtime, run as a native shell of the worker: one per worker process, for
one resolved project, listening on the worker's code-server socket. A start returns once the
launcher answers on that socket, and fails when it exits first or does not answer in time."""

import asyncio
import contextlib
import logging
import os
import socket
import time
from pathlib import Path

from app.apps.code_zov.code_server_identity import CodeServerInstallation
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.apps.code_zov.native_shells import Orchestrator, ShellRecord, get_manager
from app.libs.private_files import make_private_directories

logger = logging.getLogger("code_server_shell_manager")

APP_ID = "code_zov"
SHELLSPEC_DIR = Path(__file__).resolve().parent / "shellspec"
SHELLSPEC_REF = "code_server.yaml#code-server"
READY_TIMEOUT_SECONDS = 60.0
_POLL_SECONDS = 0.05

# The worker owns exactly one code-server shell, under this label.
LABEL = f"code_server:{APP_ID}:global"

_active_shell_id: str | None = None
_active_root: str | None = None
_lifecycle_lock = asyncio.Lock()


def _answers(socket_path: Path) -> bool:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        probe.settimeout(1.0)
        try:
            probe.connect(str(socket_path))
        except OSError:
            return False
    return True


async def _alive(shell_id: str) -> ShellRecord | None:
    record = await (await get_manager()).get_shell(shell_id)
    if record is None or not record.pid or record.status != "running":
        return None
    return record


async def ensure_code_server_shell(project_root: str, installation: CodeServerInstallation) -> ShellRecord:
    """`project_root` is resolved; a runtime already running for it serves."""
    async with _lifecycle_lock:
        global _active_shell_id, _active_root
        socket_path = code_zov_paths().code_server_socket_path
        if _active_shell_id is not None:
            record = await _alive(_active_shell_id)
            if record is not None and _active_root == project_root:
                return record
            await _terminate_active()
        manager = await get_manager()
        stray = await manager.find_shell_by_label(LABEL, status="running")
        if stray is not None:
            await manager.terminate_shell(stray.id, force=True)
        make_private_directories(socket_path.parent)
        with contextlib.suppress(FileNotFoundError):
            socket_path.unlink()
        record = await Orchestrator(manager).start_from_ref(
            SHELLSPEC_REF, base_dir=SHELLSPEC_DIR, label=LABEL, record_spec_id=f"service:{APP_ID}:code-server",
            ctx={"EXECUTABLE": str(installation.executable), "SOCKET_PATH": str(socket_path),
                 "PROJECT_ROOT": project_root}, wait_ready=False)
        _active_shell_id, _active_root = record.id, project_root
        try:
            await _wait_ready(record.id, socket_path)
        except BaseException:
            await _terminate_active()
            raise
        logger.info("[code_server] runtime up for %s", project_root)
        return record


def serving_project() -> str | None:
    """The resolved project the runtime was started for, while one was started."""
    return _active_root if _active_shell_id is not None else None


async def _wait_ready(shell_id: str, socket_path: Path) -> None:
    manager = await get_manager()
    loop = asyncio.get_running_loop()
    deadline = time.monotonic() + READY_TIMEOUT_SECONDS
    while True:
        if await loop.run_in_executor(None, _answers, socket_path):
            return
        record = await manager.get_shell(shell_id)
        if record is None or record.status != "running":
            code = record.exit_code if record is not None else None
            raise RuntimeError(f"code-server exited before it answered (exit code {code})")
        if time.monotonic() >= deadline:
            raise TimeoutError(f"code-server did not answer on {socket_path} within {READY_TIMEOUT_SECONDS:g} s")
        await asyncio.sleep(_POLL_SECONDS)


async def _terminate_active() -> bool:
    global _active_shell_id, _active_root
    shell_id, _active_shell_id, _active_root = _active_shell_id, None, None
    if shell_id is None:
        return False
    manager = await get_manager()
    record = await manager.get_shell(shell_id)
    running = record is not None and record.status == "running"
    # Only the tree is ended: the worker removes drawer terminals alone, and refuses a pipe shell.
    if running:
        await manager.terminate_shell(shell_id, force=True)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(code_zov_paths().code_server_socket_path)
    return running


async def terminate_code_server_shell() -> bool:
    """Ends the runtime's process tree; answers whether one ran."""
    async with _lifecycle_lock:
        return await _terminate_active()
