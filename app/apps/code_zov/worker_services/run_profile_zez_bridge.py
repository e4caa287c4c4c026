"""The velmor event bridge: one observer connection to the hub's /zez namespace that keeps the
terminal shell facts, the run-profile shells and their routes current, and follows the log of every
terminal the terminal namespace shows, one log stream per shell.

Every connection first takes a dashboard snapshot, which rebuilds what notifications missed while
the connection was down; the observer's reader awaits each handler, so notifications of a connection
always apply on top of its snapshot. Notifications the observer had no room for cost a catch-up on
the same connection: every followed log is read again and a new snapshot renews the shells, its list
also standing for the removals that were dropped."""

import asyncio
import logging
import os
from collections.abc import Awaitable, Callable, Mapping
from typing import Any, Protocol

from app.apps.code_zov.native_zez import ObserverClient
from app.apps.code_zov.run_profile_shell_facts import (
    is_run_profile_shell_label, record_run_profile_shell, remove_run_profile_shell, replace_run_profile_shell_facts,
    run_profile_shell_label_for_id)
from app.apps.code_zov.terminal_shell_facts import (
    notify_terminal_facts_changed, record_terminal_shell_fact, remove_terminal_shell_fact, replace_terminal_shell_facts)

ZEZ_NAMESPACE = "/zez"
ZEZ_SOCKET_PATH = "zez_ws/socket.io"
ZEZ_REQUEST_EVENT = "zez_request"
ZEZ_NOTIFICATION_EVENT = "zez_notification"
ZEZ_LOGS_OPEN_METHOD = "zez.logs.open"
ZEZ_LOGS_CHUNK_METHOD = "zez.logs.chunk"
ZEZ_LOGS_RESET_METHOD = "zez.logs.reset"
ZEZ_LIFECYCLE_METHODS = frozenset({"zez.shell.created", "zez.shell.spawned", "zez.shell.updated", "zez.shell.exited",
                                   "zez.shell.removed"})

CONNECT_TASK_NAME = "code_zov_run_profile_zez_bridge"
SNAPSHOT_TASK_NAME = "code_zov_run_profile_zez_snapshot"
SNAPSHOT_REQUEST_ID = "code_zov_run_profile_snapshot"
TERMINAL_LOGS_REQUEST_PREFIX = "code_zov_terminal_logs_"
DEFAULT_FRAMEWORK_URL = "http://127.0.0.1:8089"
REQUEST_TIMEOUT = 10

logger = logging.getLogger(__name__)

ShellCallback = Callable[[str], Awaitable[Any]]
ChunkCallback = Callable[[str, str], Awaitable[Any]]
ShellsCallback = Callable[[set[str]], Awaitable[Any]]
RouteReleaser = Callable[..., Awaitable[Any]]  # (owner_id=, shell_id=)
SurfaceReconciler = Callable[[set[str]], Awaitable[Any]]  # the labels of the live run-profile shells
SurfaceCloser = Callable[..., Awaitable[Any]]  # (shell_id=, shell_label=, source=)
StateRefresher = Callable[..., Awaitable[Any]]  # (source=, reconcile_stale_route=)


class AsyncSocketIoClient(Protocol):
    connected: bool

    async def shutdown(self) -> None: ...

    def on(self, event: str, handler: Callable[..., Awaitable[Any]], *, namespace: str) -> None: ...

    async def connect(self, url: str, *, namespaces: list[str], socketio_path: str, transports: list[str],
                      wait: bool, wait_timeout: int, retry: bool) -> None: ...

    async def call(self, event: str, data: Any, *, namespace: str, timeout: int) -> Any: ...

    def reconnect(self) -> None: ...


_client: AsyncSocketIoClient | None = None
_connect_task: asyncio.Task | None = None
_snapshot_task: asyncio.Task | None = None
_relevant_shell_labels: dict[str, str] = {}
# Opens of log streams, one at a time.
_terminal_log_lock = asyncio.Lock()
# The shells whose logs the terminal namespace wants followed, and those the hub follows for this
# connection (until it ends: no subscription is ever closed); insertion-ordered sets.
_terminal_log_requested_shell_ids: dict[str, None] = {}
_terminal_log_open_shell_ids: dict[str, None] = {}
_terminal_log_chunk_handler: ChunkCallback | None = None
_terminal_log_reconnect_handler: ShellCallback | None = None
_terminal_log_reset_handler: ShellCallback | None = None
_terminal_log_remove_handler: ShellCallback | None = None
_terminal_log_snapshot_handler: ShellsCallback | None = None
# What the run-target and run-profile modules above bring up to date as shells change; each
# registers itself when it loads.
_route_releaser: RouteReleaser | None = None
_surface_reconciler: SurfaceReconciler | None = None
_surface_closer: SurfaceCloser | None = None
_state_refresher: StateRefresher | None = None


def _mapping(value: Any) -> Mapping[str, Any] | None:
    return value if isinstance(value, Mapping) else None


def _text(value: Any) -> str:
    return value if isinstance(value, str) else ""


def _framework_url() -> str:
    value = os.environ.get("FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL") or os.environ.get("ZV_FRAMEWORK_URL") \
        or DEFAULT_FRAMEWORK_URL
    return value.rstrip("/")


# ------------------------------------------------------------------------------------ lifecycle

def start_run_profile_zez_bridge() -> None:
    global _client, _connect_task
    if _client is not None:
        return
    client = _client = ObserverClient()
    client.on("connect", _on_connect, namespace=ZEZ_NAMESPACE)
    client.on(ZEZ_NOTIFICATION_EVENT, _on_notification, namespace=ZEZ_NAMESPACE)
    client.on("connect_error", _on_connect_error, namespace=ZEZ_NAMESPACE)
    client.on("disconnect", _on_disconnect, namespace=ZEZ_NAMESPACE)
    client.on("overflow", _on_overflow, namespace=ZEZ_NAMESPACE)
    _connect_task = asyncio.get_running_loop().create_task(_connect(client), name=CONNECT_TASK_NAME)


async def _connect(client: AsyncSocketIoClient) -> None:
    try:
        await client.connect(_framework_url(), namespaces=[ZEZ_NAMESPACE], socketio_path=ZEZ_SOCKET_PATH,
                             transports=["websocket"], wait=True, wait_timeout=5, retry=True)
    except asyncio.CancelledError:
        raise
    except Exception as error:
        logger.warning("[run_profile] ZEZ lifecycle bridge stopped: %s", error)


async def stop_run_profile_zez_bridge() -> None:
    global _client, _connect_task, _snapshot_task, _terminal_log_lock
    client, _client = _client, None
    tasks = [task for task in (_connect_task, _snapshot_task) if task is not None]
    _connect_task = _snapshot_task = None
    for task in tasks:
        task.cancel()
    if tasks:
        await asyncio.gather(*tasks, return_exceptions=True)
    try:
        if client is not None:
            await client.shutdown()
    finally:
        _relevant_shell_labels.clear()
        _terminal_log_requested_shell_ids.clear()
        _terminal_log_open_shell_ids.clear()
        _terminal_log_lock = asyncio.Lock()


def reconnect_run_profile_zez_bridge() -> None:
    """For a failure outside the reader's handlers: a new connection, whose snapshot renews every
    followed log stream and asks its terminals to register again."""
    if _client is not None:
        _client.reconnect()


async def _on_connect() -> None:
    if _client is None:
        return
    # A new connection follows no log yet: each followed one is renewed after the snapshot.
    reconnect_shell_ids = list(_terminal_log_requested_shell_ids)
    _terminal_log_open_shell_ids.clear()
    await _take_snapshot(reconnect_shell_ids)


async def _on_disconnect() -> None:
    _terminal_log_open_shell_ids.clear()


async def _on_overflow(dropped: Any) -> None:
    """The connection goes on, its log streams with it: what the dropped chunks told, each followed
    shell's log tells again, and a snapshot what the other notifications did."""
    if _client is None:
        return
    logger.warning("[run_profile] ZEZ observer dropped %s notifications; catching up", dropped)
    if (handler := _terminal_log_chunk_handler) is not None:
        for shell_id in [shell_id for shell_id in _terminal_log_open_shell_ids
                         if shell_id in _terminal_log_requested_shell_ids]:
            await handler(shell_id, "")
    await _take_snapshot([])


async def _take_snapshot(reconnect_shell_ids: list[str]) -> None:
    global _snapshot_task
    if _snapshot_task is not None and not _snapshot_task.done():
        _snapshot_task.cancel()
    _snapshot_task = asyncio.get_running_loop().create_task(_open_dashboard_snapshot(reconnect_shell_ids),
                                                            name=SNAPSHOT_TASK_NAME)
    await _snapshot_task


async def _on_connect_error(error: Any) -> None:
    logger.debug("[run_profile] ZEZ lifecycle transport unavailable: %s", error)


def set_run_target_route_releaser(release: RouteReleaser | None) -> None:
    global _route_releaser
    _route_releaser = release


def set_run_profile_surface_followers(*, reconcile: SurfaceReconciler | None,
                                      close_for_shell: SurfaceCloser | None) -> None:
    global _surface_reconciler, _surface_closer
    _surface_reconciler, _surface_closer = reconcile, close_for_shell


def set_run_profile_state_refresher(refresh: StateRefresher | None) -> None:
    global _state_refresher
    _state_refresher = refresh


async def _refresh_run_profile_state(**arguments: Any) -> None:
    if _state_refresher is not None:
        await _state_refresher(**arguments)


async def _release_route_best_effort(*, owner_id: str, shell_id: str) -> None:
    if _route_releaser is None:
        return
    try:
        await _route_releaser(owner_id=owner_id, shell_id=shell_id)
    except asyncio.CancelledError:
        raise
    except Exception:
        pass


# ------------------------------------------------------------------------------------- snapshot

async def _open_dashboard_snapshot(reconnect_shell_ids: list[str] | None = None) -> None:
    client = _client
    if client is None or not client.connected:
        return
    try:
        reply = await client.call(ZEZ_REQUEST_EVENT, {"jsonrpc": "2.0", "id": SNAPSHOT_REQUEST_ID,
                                                      "method": "zez.dashboard.open", "params": {"view": "html"}},
                                  namespace=ZEZ_NAMESPACE, timeout=REQUEST_TIMEOUT)
        reply_map = _mapping(reply)
        if reply_map is not None and reply_map.get("error") is not None:
            # A refused snapshot says nothing about the shells: keep every fact until one succeeds.
            raise RuntimeError(f"dashboard snapshot refused: {reply_map['error']}")
        shells = _snapshot_shells(reply)
        if _replace_relevant_shell_ids(shells):
            await notify_terminal_facts_changed()
        # Removals the connection missed: what the terminals hold of shells no longer listed goes.
        if (handler := _terminal_log_snapshot_handler) is not None:
            await handler({_text(shell.get("id")) for shell in shells if isinstance(shell, Mapping)})
        for shell_id in reconnect_shell_ids or ():
            await _open_terminal_log_stream(shell_id)
            handler = _terminal_log_reconnect_handler
            if (handler is not None and shell_id in _terminal_log_requested_shell_ids
                    and shell_id in _terminal_log_open_shell_ids):
                await handler(shell_id)
        if _surface_reconciler is not None:
            await _surface_reconciler(set(_relevant_shell_labels))
        await _refresh_run_profile_state(source="zez_snapshot", reconcile_stale_route=True)
    except asyncio.CancelledError:
        raise
    except Exception as error:
        logger.warning("[run_profile] ZEZ snapshot failed: %s", error)
        raise


def _snapshot_shells(payload: Any) -> list[Any]:
    """The shells of a dashboard snapshot's reply, {"result": {"state": {"shells": [...]}}}."""
    shells: Any = None
    for key in ("result", "state", "shells"):
        level = _mapping(payload if key == "result" else shells)
        shells = level.get(key) if level is not None else None
    return shells if isinstance(shells, list) else []


def _replace_relevant_shell_ids(shells: list[Any]) -> bool:
    changed = replace_terminal_shell_facts(shells)
    relevant: dict[str, str] = {}
    for item in shells:
        shell = _mapping(item)
        if shell is None or _text(shell.get("status")).strip().lower() != "running":
            continue
        label, shell_id = _text(shell.get("label")), _text(shell.get("id"))
        if is_run_profile_shell_label(label) and shell_id:
            relevant[shell_id] = label
    _relevant_shell_labels.clear()
    _relevant_shell_labels.update(relevant)
    replace_run_profile_shell_facts(relevant)
    return changed


# -------------------------------------------------------------------------------- notifications

async def _on_notification(payload: Any) -> None:
    notification = _mapping(payload)
    if notification is None:
        return
    method = notification.get("method")
    if not isinstance(method, str):
        return
    params = _mapping(notification.get("params"))
    if params is None:
        return
    if method == ZEZ_LOGS_CHUNK_METHOD:
        await _route_terminal_log_chunk(params)
        return
    if method == ZEZ_LOGS_RESET_METHOD:
        await _route_terminal_log_reset(params)
        return
    if method not in ZEZ_LIFECYCLE_METHODS:
        return
    if method == "zez.shell.removed":
        shell_id = _text(params.get("shell_id"))
        await _route_terminal_shell_removed(shell_id)
        if remove_terminal_shell_fact(shell_id):
            await notify_terminal_facts_changed()
        label = _relevant_shell_labels.pop(shell_id, "") or run_profile_shell_label_for_id(shell_id)
        if not shell_id or not label:
            return
        remove_run_profile_shell(shell_id=shell_id, label=label)
    else:
        shell = _mapping(params.get("shell"))
        if shell is None:
            return
        shell_id = _text(shell.get("id"))
        if record_terminal_shell_fact(shell):
            await notify_terminal_facts_changed()
        label = _text(shell.get("label")) or _relevant_shell_labels.get(shell_id, "") \
            or run_profile_shell_label_for_id(shell_id)
        if not is_run_profile_shell_label(label) and shell_id not in _relevant_shell_labels:
            return
        if shell_id:
            if method == "zez.shell.exited":
                _relevant_shell_labels.pop(shell_id, None)
                remove_run_profile_shell(shell_id=shell_id, label=label)
            else:
                _relevant_shell_labels[shell_id] = label
                record_run_profile_shell(shell_id, label)
    if method in ("zez.shell.exited", "zez.shell.removed") and label:
        await _release_route_best_effort(owner_id=label, shell_id=shell_id)
        if _surface_closer is not None:
            await _surface_closer(shell_id=shell_id, shell_label=label, source=method)
    await _refresh_run_profile_state(source=method)


# ------------------------------------------------------------------------------ terminal log stream

def configure_terminal_log_stream(*, on_chunk: ChunkCallback | None, on_reconnect: ShellCallback | None,
                                  on_reset: ShellCallback | None, on_remove: ShellCallback | None,
                                  on_snapshot: ShellsCallback | None) -> None:
    """`on_snapshot` gets the ids of the shells each snapshot lists."""
    global _terminal_log_chunk_handler, _terminal_log_reconnect_handler
    global _terminal_log_reset_handler, _terminal_log_remove_handler, _terminal_log_snapshot_handler
    _terminal_log_chunk_handler, _terminal_log_reconnect_handler = on_chunk, on_reconnect
    _terminal_log_reset_handler, _terminal_log_remove_handler = on_reset, on_remove
    _terminal_log_snapshot_handler = on_snapshot


async def ensure_terminal_log_stream(shell_id: Any) -> None:
    trimmed = _text(shell_id).strip()
    if not trimmed:
        raise ValueError("Terminal log stream requires a shell id")
    # Wanted at once, before any lock: a connection that comes up meanwhile renews it.
    _terminal_log_requested_shell_ids[trimmed] = None
    await _open_terminal_log_stream(trimmed)


def release_terminal_log_stream(shell_id: str) -> None:
    """No longer forwards the shell's log, once no terminal shows it. The hub is not told: its
    subscription lasts as long as the connection (following the shell again sends nothing
    meanwhile), and the chunks it still sends are dropped."""
    _terminal_log_requested_shell_ids.pop(shell_id, None)


async def _open_terminal_log_stream(shell_id: str) -> None:
    async with _terminal_log_lock:
        if shell_id not in _terminal_log_requested_shell_ids or shell_id in _terminal_log_open_shell_ids:
            return
        client = _client
        if client is None or not client.connected:
            raise RuntimeError("ZEZ terminal log transport is disconnected")
        # "additional": the connection keeps following the logs it follows already.
        reply = await client.call(ZEZ_REQUEST_EVENT, {"jsonrpc": "2.0", "id": TERMINAL_LOGS_REQUEST_PREFIX + shell_id,
                                                      "method": ZEZ_LOGS_OPEN_METHOD,
                                                      "params": {"shell_id": shell_id, "projection": True,
                                                                 "additional": True}},
                                  namespace=ZEZ_NAMESPACE, timeout=REQUEST_TIMEOUT)
        reply_map = _mapping(reply)
        if reply_map is not None and reply_map.get("error") is not None:
            raise RuntimeError(str(reply_map["error"]))
        # Recorded even when released meanwhile: the hub follows it for this connection all the same.
        _terminal_log_open_shell_ids[shell_id] = None


async def _route_terminal_log_chunk(params: Mapping[str, Any]) -> None:
    shell_id, stream, chunk = _text(params.get("shell_id")).strip(), _text(params.get("stream")).strip(), \
        _text(params.get("chunk"))
    if not shell_id or shell_id not in _terminal_log_requested_shell_ids or stream != "stdout" or not chunk:
        return
    handler = _terminal_log_chunk_handler
    if handler is not None:
        await handler(shell_id, chunk)


async def _route_terminal_log_reset(params: Mapping[str, Any]) -> None:
    shell_id, stream = _text(params.get("shell_id")).strip(), _text(params.get("stream")).strip()
    if not shell_id or stream != "stdout":
        return
    handler = _terminal_log_reset_handler
    if handler is not None:
        await handler(shell_id)


async def _route_terminal_shell_removed(shell_id: str) -> None:
    handler = _terminal_log_remove_handler
    if shell_id and handler is not None:
        await handler(shell_id)
