"""A project's watchexec file watcher, run as a native shell of the worker: at most one per worker
process, with its standard-output subscription and the task that turns its JSON event lines into
file-change notices for the workspace events service. A watcher that cannot start or stops reading
is announced to the project's explorers as a watcher error."""

import asyncio
import hashlib
import importlib
import json
import logging
import os
import shutil
from pathlib import Path
from typing import Any

from app.apps.code_zov.explorer.services.state_facts import publish_watcher_error_raised
from app.apps.code_zov.native_shells import Orchestrator, OutputReader, ShellRecord, get_manager
from app.libs.log_lines import log_line

logger = logging.getLogger("watchexec_shell_manager")

APP_ID = "code_zov"
SHELLSPEC_DIR = Path(__file__).resolve().parent / "shellspec"
SHELLSPEC_REF = "watchexec.yaml#watchexec-poll"
DEFAULT_POLL_INTERVAL_MS = 1500
STRAY_SHELL_PAUSE_SECONDS = 0.5
EXECUTABLE = "watchexec"
READER_TASK_NAME = "watchexec_stdout_reader"
WORKSPACE_EVENTS_MODULE = "app.apps.code_zov.workspace_events"
ERROR_SOURCE = "watchexec_shell_manager"

_MAX_EVENT_BYTES = 65536

JsonObject = dict[str, Any]

_active_shell_id: str | None = None
_output_reader: OutputReader | None = None
_stdout_reader_task: asyncio.Task | None = None
_lifecycle_lock = asyncio.Lock()
# Publishing tasks run detached from the reader; the loop holds tasks only weakly, so they are
# kept here until they end.
_publish_tasks: set[asyncio.Task] = set()


def is_watchexec_available() -> bool:
    return shutil.which(EXECUTABLE) is not None


def _resolved_root(project_root: str) -> str:
    return os.path.realpath(os.path.abspath(project_root))


def _project_hash(project_root: str) -> str:
    return hashlib.sha1(project_root.encode("utf-8")).hexdigest()[:8]


def _label(project_root: str) -> str:
    return f"watchexec:{APP_ID}:{_project_hash(project_root)}"


async def _announce_error(project_root: str, message: str) -> None:
    try:
        await publish_watcher_error_raised(project_root, {"mode": "watchexec", "message": message},
                                           source=ERROR_SOURCE)
    except Exception as error:
        logger.warning("[watchexec] error not announced: %s", error)


async def ensure_watchexec_shell(project_root: str, poll_interval_ms: int = DEFAULT_POLL_INTERVAL_MS) -> ShellRecord | None:
    async with _lifecycle_lock:
        try:
            return await _ensure_watchexec_shell(project_root, poll_interval_ms)
        except Exception as error:
            await _announce_error(_resolved_root(project_root), f"watchexec did not start: {error}")
            raise


async def stop_watchexec_shell() -> None:
    async with _lifecycle_lock:
        await _stop_watchexec_shell()


async def _get_alive(shell_id: str) -> ShellRecord | None:
    manager = await get_manager()
    record = await manager.get_shell(shell_id)
    if record is None or not record.pid or record.status != "running":
        return None
    return record


async def _ensure_watchexec_shell(project_root: str, poll_interval_ms: int) -> ShellRecord | None:
    global _active_shell_id, _output_reader, _stdout_reader_task
    if not is_watchexec_available():
        logger.warning("[watchexec] binary not found on PATH")
        await _announce_error(_resolved_root(project_root), "watchexec was not found on PATH")
        return None
    manager = await get_manager()
    orchestrator = Orchestrator(manager)
    root = _resolved_root(project_root)
    label = _label(root)
    if _active_shell_id:
        cached = await _get_alive(_active_shell_id)
        if (cached is not None and cached.label == label and _output_reader is not None and not _output_reader.closed
                and _stdout_reader_task is not None and not _stdout_reader_task.done()):
            return cached
        await _stop_watchexec_shell()
    stray = await manager.find_shell_by_label(label, status="running")
    if stray is not None:
        await manager.terminate_shell(stray.id, force=True)
        await asyncio.sleep(STRAY_SHELL_PAUSE_SECONDS)
    ctx = {"APP_ID": APP_ID, "PROJECT_ROOT": root, "PROJECT_HASH": _project_hash(root),
           "POLL_INTERVAL_MS": str(poll_interval_ms)}
    record = await orchestrator.start_from_ref(SHELLSPEC_REF, base_dir=SHELLSPEC_DIR, ctx=ctx, label=label,
                                               record_spec_id=f"service:{APP_ID}:watchexec", wait_ready=False)
    _active_shell_id = record.id
    try:
        _output_reader = await manager.subscribe_output_bytes(record.id)
        _stdout_reader_task = asyncio.get_running_loop().create_task(
            _stdout_reader_loop(_output_reader, root), name=READER_TASK_NAME)
    except BaseException:
        await _stop_watchexec_shell()
        raise
    logger.info("[watchexec] started for %s (poll=%dms)", root, poll_interval_ms)
    return record


async def _stop_watchexec_shell() -> None:
    global _active_shell_id, _output_reader, _stdout_reader_task
    task = _stdout_reader_task
    if task is not None and not task.done():
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
    _stdout_reader_task = None
    reader, _output_reader = _output_reader, None
    if reader is not None:
        try:
            await reader.close()
        except Exception:
            pass  # its release failed: the worker frees the reader with the shell
    if _active_shell_id:
        try:
            manager = await get_manager()
            await manager.terminate_shell(_active_shell_id, force=True)
        except Exception:
            pass  # gone already, or the worker is stopping: nothing is left to end
        _active_shell_id = None
    logger.info("[watchexec] stopped")


# ---------------------------------------------------------------------------------- event stream

async def _stdout_reader_loop(reader: OutputReader, project_root: str) -> None:
    pending = bytearray()
    try:
        while True:
            parts = (await reader.get()).split(b"\n")
            for index, part in enumerate(parts):
                if len(pending) + len(part) > _MAX_EVENT_BYTES:
                    raise ValueError("watchexec event exceeds line limit")
                pending += part
                if index < len(parts) - 1:
                    line = bytes(pending)
                    pending.clear()
                    _consume_watchexec_line(line, project_root)
    except asyncio.CancelledError:
        await reader.close()
        raise
    except Exception as error:
        logger.warning("[watchexec] stdout reader error: %s", error)
        await reader.close()
        await _announce_error(project_root, f"watchexec events stopped: {error}")


def _consume_watchexec_line(line: bytes, project_root: str) -> None:
    text = line.decode("utf-8", errors="replace").strip()
    if not text:
        return
    log_line(f"[watchexec] {text}", stderr=True)
    try:
        value = json.loads(text)
    except json.JSONDecodeError:
        return
    _forward_watchexec_event(_json_object(value), project_root)


def _json_object(value: Any) -> JsonObject:
    if not isinstance(value, dict):
        return {}
    return {str(key): item for key, item in value.items()}


def _forward_watchexec_event(evt: JsonObject, project_root: str) -> None:
    tags = evt.get("tags")
    path: str | None = None
    change: str | None = None
    for tag in tags if isinstance(tags, list) else ():
        if not isinstance(tag, dict):
            continue
        tag = _json_object(tag)
        kind = tag.get("kind")
        kind = kind if isinstance(kind, str) else ""
        if kind == "path":
            absolute = tag.get("absolute", "")
            path = absolute if isinstance(absolute, str) else None
        elif kind == "fs":
            simple = tag.get("simple", "")
            change = simple if isinstance(simple, str) else None
    if not path:
        return
    lists: dict[str, list[str]] = {"created_abs": [], "changed_abs": [], "deleted_abs": []}
    lists["created_abs" if change == "create" else "deleted_abs" if change == "remove" else "changed_abs"].append(path)
    try:
        publish = importlib.import_module(WORKSPACE_EVENTS_MODULE).publish_file_change_event
        loop = asyncio.get_running_loop()
        if not loop.is_running():
            return
        task = loop.create_task(publish(project_root, **lists))
        _publish_tasks.add(task)
        task.add_done_callback(_publish_tasks.discard)
    except Exception as error:
        logger.debug("[watchexec] forward error: %s", error)
