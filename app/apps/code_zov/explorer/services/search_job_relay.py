"""The content searches one explorer client started, and their job notifications relayed to it.

The worker relays a job's notifications from the pipe to the client's socket itself (a search's
hundreds of result pages would cost the app far more as objects than the worker as bytes): its
route is opened under the operation id the relay gives the job before the start request leaves, so
the job's first notifications (which may come before the start's reply) already find it. They reach
the page as "explorer.search.events" notifications of at most 200 of them, a result page carrying
only its files as the page takes them (search_rows). The job's done or error notification (not the
error that stands in for a page the service could not encode) still reaches the app on the pipe's
thread, and the job is forgotten; those still running when the client goes are cancelled."""

import asyncio
import logging
import uuid
from collections.abc import Mapping
from pathlib import Path
from typing import Any, Protocol

from app.libs import pipe_runtime
from app.libs.pipe_protocol import PipeEnvelope
from app.apps.code_zov.explorer.services import search_service_client

logger = logging.getLogger(__name__)

EVENTS_METHOD = "explorer.search.events"
FINAL_METHODS = frozenset({"search.job.done", "search.job.error"})
# The error that stands in for one result page the service could not encode: the job goes on.
PAGE_ERROR_CODE = "protocol.encodeFailed"


class SearchEventsRoute(Protocol):
    """The client's socket, to which the worker relays a job's notifications."""

    def relay_search_events(self, op_id: str, method: str) -> None: ...

    def end_search_events(self, op_id: str) -> None: ...


class SearchJobRelay:
    def __init__(self, route: SearchEventsRoute) -> None:
        self._route = route
        self._loop: asyncio.AbstractEventLoop | None = None
        self._listener: tuple[object, frozenset[str] | None] | None = None
        # op id -> job id (empty until the start's reply names it)
        self._jobs: dict[str, str] = {}

    # The pipe runtime's side: called on the thread that delivers pipe frames; never raises.
    def put_nowait(self, envelope: PipeEnvelope) -> None:
        loop = self._loop
        params = envelope.params if isinstance(envelope.params, Mapping) else {}
        op_id = params.get("opId")
        if loop is None or not isinstance(op_id, str) or params.get("code") == PAGE_ERROR_CODE:
            return
        try:
            loop.call_soon_threadsafe(self._jobs.pop, op_id, None)
        except RuntimeError:
            pass  # the loop is closed: nobody listens any more

    def _listen(self) -> None:
        if self._listener is None:
            self._loop = asyncio.get_running_loop()
            self._listener = pipe_runtime.add_notification_listener(self, methods=FINAL_METHODS)

    async def start(self, root: Path, params: Mapping[str, Any]) -> Any:
        """Starts a content search of `root` whose notifications the worker relays to the client."""
        self._listen()
        op_id = "explorer-search-" + uuid.uuid4().hex
        self._jobs[op_id] = ""
        self._route.relay_search_events(op_id, EVENTS_METHOD)
        try:
            started = await search_service_client.start_content_search(root, params, op_id)
        except BaseException:
            self._jobs.pop(op_id, None)
            self._route.end_search_events(op_id)
            raise
        job_id = started.get("jobId") if isinstance(started, Mapping) else None
        if op_id in self._jobs and isinstance(job_id, str):
            self._jobs[op_id] = job_id
        return started

    def running(self, job_id: str) -> bool:
        return bool(job_id) and job_id in self._jobs.values()

    async def cancel(self, job_id: str) -> Any:
        if not self.running(job_id):
            raise ValueError(f"invalid params: {job_id} is no running search of this window")
        return await search_service_client.cancel_search_job(job_id, "cancelled by the page")

    async def close(self) -> None:
        """Stops relaying and cancels the jobs still running."""
        listener, self._listener = self._listener, None
        if listener is not None:
            pipe_runtime.remove_notification_listener(listener)
        jobs, self._jobs = self._jobs, {}
        for op_id in jobs:
            self._route.end_search_events(op_id)
        for job_id in (job_id for job_id in jobs.values() if job_id):
            try:
                await search_service_client.cancel_search_job(job_id, "the window closed")
            except Exception as error:
                logger.info("search %s not cancelled: %s", job_id, error)
