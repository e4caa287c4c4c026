"""The content searches one explorer client started, and their job notifications relayed to it.

A job is known by the operation id the relay gives it before the start request leaves, so the job's
first notifications (which may come before the start's reply) already find it. Notifications arrive
on the pipe's thread and are handed to the app's loop in their order, all that came since the loop
last took them at once (a search's hundreds of pages wake the loop a few times, not once each), and
leave in batches: every
notification that came while the previous batch was being sent goes out in the next one, as one
"explorer.search.events" notification of at most 200 of them, a result page carrying only its files as
the page takes them (search_rows). A job is forgotten at its done or error notification (not at the error
that stands in for a page the service could not encode); those still running when the client goes
are cancelled."""

import asyncio
import logging
import threading
import uuid
from collections.abc import Awaitable, Callable, Mapping
from pathlib import Path
from typing import Any

from app.libs import pipe_runtime
from app.libs.pipe_protocol import PipeEnvelope
from app.apps.code_zov.explorer.services import search_service_client
from app.apps.code_zov.explorer.services.search_rows import page_files

logger = logging.getLogger(__name__)

JsonObject = dict[str, Any]
Emit = Callable[[str, Mapping[str, Any]], Awaitable[None]]

EVENTS_METHOD = "explorer.search.events"
JOB_METHODS = frozenset({"search.job.progress", "search.job.result", "search.job.done", "search.job.error"})
FINAL_METHODS = frozenset({"search.job.done", "search.job.error"})
# The error that stands in for one result page the service could not encode: the job goes on.
PAGE_ERROR_CODE = "protocol.encodeFailed"
BATCH_EVENTS = 200


class SearchJobRelay:
    def __init__(self, emit: Emit) -> None:
        self._emit = emit
        self._loop: asyncio.AbstractEventLoop | None = None
        self._listener: tuple[object, frozenset[str] | None] | None = None
        # op id -> job id (empty until the start's reply names it)
        self._jobs: dict[str, str] = {}
        self._pending: list[JsonObject] = []
        self._sender: asyncio.Task | None = None
        self._inbox_lock = threading.Lock()
        self._inbox: list[PipeEnvelope] = []

    # The pipe runtime's side: called on the thread that delivers pipe frames; never raises.
    def put_nowait(self, envelope: PipeEnvelope) -> None:
        loop = self._loop
        if loop is None:
            return
        with self._inbox_lock:
            self._inbox.append(envelope)
            if len(self._inbox) > 1:
                return  # the loop is told already
        try:
            loop.call_soon_threadsafe(self._take_inbox)
        except RuntimeError:
            pass  # the loop is closed: nobody listens any more

    def _take_inbox(self) -> None:
        with self._inbox_lock:
            envelopes, self._inbox = self._inbox, []
        for envelope in envelopes:
            self._take(envelope)

    def _take(self, envelope: PipeEnvelope) -> None:
        params = envelope.params if isinstance(envelope.params, Mapping) else {}
        op_id = params.get("opId")
        if not isinstance(op_id, str) or op_id not in self._jobs:
            return
        if envelope.method in FINAL_METHODS and params.get("code") != PAGE_ERROR_CODE:
            del self._jobs[op_id]
        if envelope.method == "search.job.result":
            params = {**params, "result": {"files": page_files(params.get("result"))}}
        self._pending.append({"method": envelope.method, "params": params})
        if self._sender is None or self._sender.done():
            self._sender = asyncio.get_running_loop().create_task(self._send())

    async def _send(self) -> None:
        while self._pending:
            batch, self._pending = self._pending[:BATCH_EVENTS], self._pending[BATCH_EVENTS:]
            try:
                await self._emit(EVENTS_METHOD, {"events": batch})
            except Exception as error:
                logger.warning("search events not relayed: %s", error)

    def _listen(self) -> None:
        if self._listener is None:
            self._loop = asyncio.get_running_loop()
            self._listener = pipe_runtime.add_notification_listener(self, methods=JOB_METHODS)

    async def start(self, root: Path, params: Mapping[str, Any]) -> Any:
        """Starts a content search of `root` whose notifications this relay sends on."""
        self._listen()
        op_id = "explorer-search-" + uuid.uuid4().hex
        self._jobs[op_id] = ""
        try:
            started = await search_service_client.start_content_search(root, params, op_id)
        except BaseException:
            self._jobs.pop(op_id, None)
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
        running = [job_id for job_id in self._jobs.values() if job_id]
        self._jobs.clear()
        for job_id in running:
            try:
                await search_service_client.cancel_search_job(job_id, "the window closed")
            except Exception as error:
                logger.info("search %s not cancelled: %s", job_id, error)
        sender, self._sender = self._sender, None
        if sender is not None and not sender.done():
            sender.cancel()
