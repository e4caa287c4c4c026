"""The language back-end switch of the UI host: the managed code-server or the browser's own
language workers. Whole switches are serialised; the choice is stored as the `webWorkersEnabled`
UI preference and announced on the fact bus."""

import asyncio
from pathlib import Path
from typing import Any, Literal

from app.apps.code_zov import code_server_bootstrap, code_server_shell_manager, workbench_adapter_shell_manager
from app.apps.code_zov.boot_snapshot_backend import cancel_backend_runtime_prepare_tasks
from app.apps.code_zov.code_server_identity import CodeServerInstallation
from app.apps.code_zov.code_server_runtime_hooks import prime_code_server_runtime
from app.apps.code_zov.explorer.services.state_facts import publish_preferences_changed
from app.apps.code_zov.stores import get_history_store, get_preferences_store
from app.apps.code_zov.worker_services import runtime as worker_runtime

JsonMap = dict[str, Any]
LanguageBackendMode = Literal["code-server", "web-workers"]
MODES: tuple[LanguageBackendMode, ...] = ("code-server", "web-workers")
SOURCE = "host_language_backend:set"

_mode_switch_lock = asyncio.Lock()


async def handle_host_language_backend_set_request(data: dict[str, Any], *, source_name: str) -> JsonMap:
    mode = data.get("mode") if isinstance(data, dict) else None
    if not isinstance(mode, str) or mode not in MODES:
        return {"ok": False, "error": "mode must be 'code-server' or 'web-workers'."}
    async with _mode_switch_lock:
        if mode == "code-server":
            return await _enable_code_server()
        return await _enable_web_workers()


def _prerequisite_payload() -> JsonMap:
    return code_server_bootstrap.inspect_code_server_prerequisite().payload()


async def _off_loop_payload() -> JsonMap:
    # The check asks the launcher for its version; the loop must not wait on it.
    return await asyncio.get_running_loop().run_in_executor(None, _prerequisite_payload)


async def _enable_code_server() -> JsonMap:
    loop = asyncio.get_running_loop()
    try:
        installation = await loop.run_in_executor(None, code_server_bootstrap.install_code_server_installation)
        if not isinstance(installation, CodeServerInstallation):
            raise TypeError(f"installer gave {type(installation).__name__}, not an installation")
    except Exception as error:
        return {"ok": False, "error": f"Code Server installation failed: {error}"}
    project = _active_project()
    if project is not None:
        try:
            await prime_code_server_runtime(project)
        except Exception as error:
            return {"ok": False, "error": f"Code Server was installed, but its extension host failed to start: {error}",
                    "data": await _off_loop_payload()}
    ui = await _persist_mode(web_workers_enabled=False)
    payload = await _off_loop_payload()
    return {"ok": True, "data": {"mode": "code-server", "webWorkersEnabled": False, "code_server": payload,
                                 "executable": str(installation.executable), "ui": ui}}


def _boolean(value: Any, what: str) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{what} answered {type(value).__name__}, not a boolean")
    return value


async def _enable_web_workers() -> JsonMap:
    try:
        await cancel_backend_runtime_prepare_tasks()
        await worker_runtime.stop_intelligence_startup()
        adapter_stopped = _boolean(await workbench_adapter_shell_manager.terminate_adapter_shell(),
                                   "terminate_adapter_shell")
        code_server_stopped = _boolean(await code_server_shell_manager.terminate_code_server_shell(),
                                       "terminate_code_server_shell")
    except Exception as error:
        return {"ok": False, "error": f"Failed to switch to Monaco language web workers: {error}"}
    ui = await _persist_mode(web_workers_enabled=True)
    payload = await _off_loop_payload()
    return {"ok": True, "data": {"mode": "web-workers", "webWorkersEnabled": True, "managedRuntimePreserved": True,
                                 "adapterStopped": adapter_stopped, "codeServerStopped": code_server_stopped,
                                 "code_server": payload, "ui": ui}}


async def _persist_mode(*, web_workers_enabled: bool) -> JsonMap:
    preferences = get_preferences_store().update_preferences(ui={"webWorkersEnabled": web_workers_enabled})
    section = preferences.get("ui") if isinstance(preferences, dict) else None
    ui = {key: value for key, value in section.items() if isinstance(key, str)} if isinstance(section, dict) else {}
    await publish_preferences_changed(ui=ui, source=SOURCE)
    return ui


def _active_project() -> str | None:
    active = get_history_store().get_active_project()
    if not isinstance(active, str) or not active.strip():
        return None
    return str(Path(active).expanduser().absolute().resolve(strict=False))
