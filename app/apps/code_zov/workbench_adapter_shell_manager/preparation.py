"""Making sure one adapter runs for the project: keep the cached shell, take over a labelled one,
or spawn, probe and connect a new one."""

import asyncio
import hashlib
import os
from pathlib import Path
from typing import Any

from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.apps.code_zov.native_shells import Orchestrator, ShellRecord, get_manager
from app.apps.code_zov.node_compile_cache import node_compile_cache
from app.apps.code_zov.workbench_adapter_shell_manager import state
from app.apps.code_zov.workbench_adapter_shell_manager.connection import (DependencyWait, _adopt_live_adapter_session,
                                                                         _check_target, _connect_prepared_adapter)
from app.apps.code_zov.workbench_adapter_shell_manager.lookup import _get_alive
from app.apps.code_zov.workbench_adapter_shell_manager.reader import (_clear_stdout_subscription,
                                                                     _ensure_live_adapter_io)
from app.apps.code_zov.workbench_adapter_shell_manager.rpc import adapter_rpc
from app.apps.code_zov.workbench_adapter_shell_manager.state import (APP_DIR, APP_ID, SHELLSPEC_DIR, SHELLSPEC_REF,
                                                                    WORKBENCH_ADAPTER_FIXED_PORT, _adapter_state_is_ready_for,
                                                                    _json_object, _publish_adapter_state_fact,
                                                                    _set_adapter_state, log,
                                                                    mark_adapter_workspace_error)
from app.apps.code_zov.workbench_runtime_discovery import workbench_runtime_discovery
from app.libs.log_lines import log_line

PING_ATTEMPTS = 20
PING_TIMEOUT = 2.0
PING_PAUSE = 0.5
PAUSE_AFTER_TERMINATE = 1.5


def _label() -> str:
    return f"workbench_adapter:{APP_ID}:global"


def _record_spec_id() -> str:
    return f"service:{APP_ID}:workbench_adapter"


def _project_hash(project_root: str) -> str:
    return hashlib.sha1(project_root.encode("utf-8")).hexdigest()[:8]


def _expected_port() -> str:
    return str(WORKBENCH_ADAPTER_FIXED_PORT)


def _env_text(env: dict[str, Any], name: str) -> str:
    value = env.get(name)
    return str(value).strip() if value else ""


def _matches_expected_target(record: ShellRecord, code_server_socket_path: str | None) -> bool:
    """Whether the running shell was started with our codec, port and code-server socket."""
    env = _json_object(record.env_overrides)
    if env.get("ZOV_ADAPTER_PIPE_CODEC") != "messagepack-v1":
        return False
    if _env_text(env, "ZOV_ADAPTER_PORT") != _expected_port():
        return False
    return _env_text(env, "ZOV_CODE_SERVER_SOCKET") == (code_server_socket_path or "").strip()


async def ensure_workbench_adapter_shell(project_root: str, code_server_http: str,
                                         code_server_socket_path: str | None = None, *,
                                         wait_for_dependency: DependencyWait = None) -> ShellRecord:
    """The adapter shell, running, probed and connected to or taken over for the project."""
    _check_target(project_root, code_server_http, code_server_socket_path)
    async with state._spawn_lock:
        if wait_for_dependency is None:
            return await _ensure_workbench_adapter_shell(project_root, code_server_http, code_server_socket_path)
        return await _ensure_workbench_adapter_shell(project_root, code_server_http, code_server_socket_path,
                                                     wait_for_dependency=wait_for_dependency)


async def _give_up(shell: ShellRecord) -> None:
    await _clear_stdout_subscription()
    await (await get_manager()).terminate_shell(shell.id, force=True)
    await asyncio.sleep(PAUSE_AFTER_TERMINATE)


def _progress(line: str) -> None:
    log_line(f"[adapter_shell_mgr] {line}", stderr=True)


async def _ensure_workbench_adapter_shell(project_root: str, code_server_http: str,
                                          code_server_socket_path: str | None = None, *,
                                          wait_for_dependency: DependencyWait = None) -> ShellRecord:
    manager = await get_manager()
    orchestrator = Orchestrator(manager)
    label = _label()

    if isinstance(state._active_shell_id, str) and state._active_shell_id:
        cached = await _get_alive(state._active_shell_id)
        if cached is not None and cached.label == label:
            if not _matches_expected_target(cached, code_server_socket_path):
                await _give_up(cached)
            elif not await _ensure_live_adapter_io(cached.id):
                log.info("[adapter] cached shell alive but live pipe unavailable, re-spawning")
                await _give_up(cached)
            elif state._prepared_shell_id is not None and state._prepared_shell_id == cached.id:
                await _connect_prepared_adapter(project_root, code_server_http, code_server_socket_path,
                                                wait_for_dependency)
                return cached
            else:
                if wait_for_dependency is not None:
                    await wait_for_dependency()
                if _adapter_state_is_ready_for(project_root) or await _adopt_live_adapter_session(project_root):
                    return cached
                log.info("[adapter] cached shell session was not adoptable, re-spawning")
                await _give_up(cached)
        state._active_shell_id = None

    existing = await manager.find_shell_by_label(label, status="running")
    if existing is not None:
        if not _matches_expected_target(existing, code_server_socket_path):
            await _give_up(existing)
        elif not await _ensure_live_adapter_io(existing.id):
            log.info("[adapter] existing shell alive but live pipe unavailable, re-spawning")
            await _give_up(existing)
        else:
            state._active_shell_id = existing.id
            if wait_for_dependency is not None:
                await wait_for_dependency()
            if await _adopt_live_adapter_session(project_root):
                return existing
            log.info("[adapter] existing shell session was not adoptable, re-spawning")
            await _give_up(existing)

    repo_root = APP_DIR.parents[2]
    project_root_abs = Path(os.path.realpath(project_root))
    adapter_entry = Path(os.path.realpath(repo_root / "app" / "apps" / "code_zov" / "workbench_protocol_proxy"
                                          / "node_workbench_adapter" / "dist" / "server" / "server.mjs"))
    runtime = workbench_runtime_discovery.selected()
    if not code_server_socket_path:
        raise RuntimeError("code-server UDS socket path is required")
    remote_authority = "localhost"
    paths = code_zov_paths()
    _set_adapter_state("starting", project_root, None)
    await _publish_adapter_state_fact()

    try:
        compile_cache_path = await asyncio.to_thread(node_compile_cache, "workbench-adapter")
        ctx = {
            "APP_ID": APP_ID,
            "REPO_ROOT": str(repo_root),
            "PROJECT_ROOT": str(project_root_abs),
            "PROJECT_HASH": _project_hash(str(project_root_abs)),
            "INSTANCE_ID": "primary",
            "WORKBENCH_ADAPTER_PORT": _expected_port(),
            "WORKBENCH_ADAPTER_ENTRY": str(adapter_entry),
            "WORKBENCH_ADAPTER_NODE": runtime,
            "NODE_COMPILE_CACHE": compile_cache_path,
            "ZOV_RUNTIME_DEBUG": os.environ.get("ZOV_RUNTIME_DEBUG", "0"),
            "CODE_SERVER_HTTP": code_server_http,
            "CODE_SERVER_SOCKET": code_server_socket_path,
            "CODE_SERVER_EXTENSIONS_JSON": str(paths.code_server_extensions_manifest_path),
            "CODE_SERVER_USER_SETTINGS": str(paths.code_server_user_settings_path),
            "CODE_SERVER_EXTENSION_STORAGE": str(paths.code_server_extension_storage_dir),
            "CODE_SERVER_WEBVIEW_RECONSTRUCTION": str(paths.code_server_webview_reconstruction_dir),
            "REMOTE_AUTHORITY": remote_authority,
        }
        shell = await orchestrator.start_from_ref(SHELLSPEC_REF, base_dir=SHELLSPEC_DIR, ctx=ctx, label=label,
                                                  record_spec_id=_record_spec_id(), wait_ready=False)
    except Exception as error:
        await mark_adapter_workspace_error(project_root, str(error))
        raise

    # The probe's requests go to the shell this names.
    state._active_shell_id = shell.id
    if not await _ensure_live_adapter_io(shell.id):
        log.warning("[adapter] no live pipe capabilities for shell=%s — stdio RPC unavailable", shell.id)
        await mark_adapter_workspace_error(project_root, "No live pipe capabilities")
        raise RuntimeError("Adapter live pipe unavailable")
    log.info("[adapter] live pipe subscription started for shell=%s", shell.id)
    await _probe(project_root)
    state._prepared_shell_id = shell.id
    await _connect_prepared_adapter(project_root, code_server_http, code_server_socket_path, wait_for_dependency)
    return shell


async def _probe(project_root: str) -> None:
    for attempt in range(1, PING_ATTEMPTS + 1):
        try:
            reply = await adapter_rpc("zov.ping", None, PING_TIMEOUT)
            if not isinstance(reply, dict):
                raise TypeError("zov.ping reply must be a map")
        except Exception as error:
            _progress(f"stdio ping attempt {attempt} failed: {error}")
            await asyncio.sleep(PING_PAUSE)
            continue
        if reply.get("result"):
            _progress(f"stdio ping OK on attempt {attempt}")
            return
    _progress(f"stdio ping failed after {PING_ATTEMPTS} attempts")
    await mark_adapter_workspace_error(project_root, "Adapter ping timeout")
    raise RuntimeError("Adapter ping timeout")
