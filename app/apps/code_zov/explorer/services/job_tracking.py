"""Forwards the progress of the git jobs the explorer tracks to its client, forgets a job at its
terminal status and refreshes the explorer after a clone. One pump task per tracker reads the
pipe's "git.job.progress" notifications from its own queue."""

import asyncio
import logging
import queue
from collections.abc import Awaitable, Callable, Mapping
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from app.libs import pipe_runtime
from app.libs.pipe_protocol import PipeEnvelope
from app.apps.code_zov.explorer.context import EmitPersonal

logger = logging.getLogger(__name__)

GetProjectRoot = Callable[[], Path]
RefreshExplorerState = Callable[[], Awaitable[None]]
JsonObject = dict[str, Any]
PipeEventQueue = queue.Queue

_JOB_METHOD = "git.job.progress"
_TERMINAL_STATUSES = frozenset({"succeeded", "failed", "cancelled"})
_TAKE_TIMEOUT_SECONDS = 0.5
_ERROR_PAUSE_SECONDS = 0.5
# Every tracker keeps one take waiting; on the loop's default pool a few explorer tabs would
# starve every other worker-thread call of the app.
_TAKE_POOL = ThreadPoolExecutor(max_workers=8, thread_name_prefix="explorer-job-pump")


@dataclass
class ExplorerJobTrackingRuntime:
    pipe_queue: PipeEventQueue
    pipe_listener: tuple[object, frozenset[str] | None]
    pipe_pump_task: asyncio.Task


def _json_object(value: Any) -> JsonObject:
    return {str(key): item for key, item in value.items()} if isinstance(value, Mapping) else {}


def _string_value(value: Any) -> str:
    return value if isinstance(value, str) else ""


def _sidecar(project_root: Path):
    from app.apps.code_zov.project_sidecar import ProjectSidecar
    return ProjectSidecar.load_or_create(str(project_root))


def _tracked_in_sidecar(project_root: Path) -> list[str]:
    jobs = _sidecar(project_root).list_tracked_jobs()
    if not isinstance(jobs, list):
        raise TypeError("tracked jobs must be a list")
    return jobs


def _sidecar_tracks_job(project_root: Path, job_id: str) -> bool:
    try:
        return job_id in _tracked_in_sidecar(project_root)
    except Exception:
        return False


def _remove_sidecar_job(project_root: Path, job_id: str) -> None:
    try:
        sidecar = _sidecar(project_root)
        sidecar.remove_tracked_job(job_id)
        sidecar.save()
    except Exception:
        pass


def _pipe_git_progress_to_job_data(envelope: PipeEnvelope) -> JsonObject:
    if envelope.method != _JOB_METHOD:
        return {}
    params = _json_object(envelope.params)
    op_id, job_id = _string_value(params.get("opId")), _string_value(params.get("jobId"))
    job = op_id or job_id
    if not job:
        return {}
    error_message = _string_value(_json_object(params.get("error")).get("message"))
    data: JsonObject = {
        "id": job,
        "providerJobId": job_id,
        "opId": op_id,
        "type": _string_value(params.get("type")),
        "status": _string_value(params.get("status")),
        "message": _string_value(params.get("message")),
        "progress": _json_object(params.get("progress")),
    }
    if isinstance(params.get("result"), Mapping):
        data["result"] = _json_object(params["result"])
    if error_message:
        data["error"] = error_message
    return data


def _mark_job_root_dirty(envelope: PipeEnvelope) -> None:
    """A finished job may have changed the repository: its root's git snapshot is stale (every
    root's when the event names none)."""
    from app.apps.code_zov.explorer.services import file_ops
    root = _json_object(envelope.params).get("root")
    file_ops.mark_git_cache_dirty(root if isinstance(root, str) and root else None)


def _take(pipe_queue: PipeEventQueue) -> PipeEnvelope | None:
    try:
        return pipe_queue.get(timeout=_TAKE_TIMEOUT_SECONDS)
    except queue.Empty:
        return None


async def _pump_pipe_git_job_events(*, get_project_root: GetProjectRoot, queue: PipeEventQueue,
                                    tracked_job_ids: set[str], emit_personal: EmitPersonal,
                                    refresh_explorer_state: RefreshExplorerState) -> None:
    logger.debug("[PIPE_JOB_PUMP] Started pipe git job pump task")
    loop = asyncio.get_running_loop()
    while True:
        try:
            envelope = await loop.run_in_executor(_TAKE_POOL, _take, queue)
            if envelope is None:
                continue
            job = _pipe_git_progress_to_job_data(envelope)
            if not job:
                continue
            job_id, job_type, status = (_string_value(job.get(key)) for key in ("id", "type", "status"))
            if not job_id:
                continue
            if job_id not in tracked_job_ids and not _sidecar_tracks_job(get_project_root(), job_id):
                logger.debug("[PIPE_JOB_PUMP] Ignoring untracked pipe job %s (%s)", job_id, job_type)
                continue
            tracked_job_ids.add(job_id)
            await emit_personal("explorer.job.progress", job, None)
            if status in _TERMINAL_STATUSES:
                tracked_job_ids.discard(job_id)
                _remove_sidecar_job(get_project_root(), job_id)
                _mark_job_root_dirty(envelope)
                if job_type == "git_clone" and status == "succeeded":
                    logger.info("[PIPE_JOB_PUMP] Clone succeeded, refreshing explorer")
                    await refresh_explorer_state()
        except asyncio.CancelledError:
            logger.debug("[PIPE_JOB_PUMP] Task cancelled")
            return
        except Exception as error:
            logger.warning("[PIPE_JOB_PUMP] Error: %s", error)
            await asyncio.sleep(_ERROR_PAUSE_SECONDS)


async def start_job_tracking(*, get_project_root: GetProjectRoot, tracked_job_ids: set[str],
                             emit_personal: EmitPersonal, refresh_explorer_state: RefreshExplorerState
                             ) -> ExplorerJobTrackingRuntime | None:
    try:
        tracked_job_ids.update(_tracked_in_sidecar(get_project_root()))
    except Exception:
        pass
    listener = None
    try:
        pipe_queue: PipeEventQueue = PipeEventQueue()
        listener = pipe_runtime.add_notification_listener(pipe_queue, methods={_JOB_METHOD})
        if not (isinstance(listener, tuple) and len(listener) == 2
                and (listener[1] is None or isinstance(listener[1], (set, frozenset)))):
            raise TypeError("the pipe runtime returned no listener registration")
        task = asyncio.get_running_loop().create_task(_pump_pipe_git_job_events(
            get_project_root=get_project_root, queue=pipe_queue, tracked_job_ids=tracked_job_ids,
            emit_personal=emit_personal, refresh_explorer_state=refresh_explorer_state))
        return ExplorerJobTrackingRuntime(pipe_queue, listener, task)
    except Exception as error:
        # A registration without its pump would fill its queue forever.
        if listener is not None:
            pipe_runtime.remove_notification_listener(listener)
        logger.warning("Failed to register job listener: %s", error)
        return None


async def stop_job_tracking(runtime: ExplorerJobTrackingRuntime | None) -> None:
    if runtime is None:
        return
    runtime.pipe_pump_task.cancel()
    try:
        await runtime.pipe_pump_task
    except asyncio.CancelledError:
        pass
    pipe_runtime.remove_notification_listener(runtime.pipe_listener)
