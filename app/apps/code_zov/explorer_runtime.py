"""The explorer request dispatcher: one per "/rpc/explorer" socket. It registers its socket under
the project, sends the session bootstrap, pumps the progress of the git jobs it tracks, and answers
each request through its socket with the handler's result or failure before the dispatch returns."""

import asyncio
import logging
import time
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from app.apps.code_zov.explorer import handlers  # noqa: F401  (fills the request table)
from app.apps.code_zov.explorer import review
from app.apps.code_zov.explorer.context import (ExplorerExtensionHandlerContext, ExplorerFileTreeHandlerContext,
                                                ExplorerGitHandlerContext, ExplorerIntegrationHandlerContext,
                                                ExplorerPrefsHandlerContext, ExplorerProjectHandlerContext,
                                                ExplorerSearchReviewHandlerContext, ExplorerSessionHandlerContext,
                                                ExplorerWatcherHandlerContext)
from app.apps.code_zov.explorer.handlers.history import ExplorerHistoryHandlerContext
from app.apps.code_zov.explorer.handlers.search import ExplorerSearchHandlerContext
from app.apps.code_zov.explorer.requests import EXPLORER_REQUESTS, JsonObject, register_explorer_request
from app.apps.code_zov.explorer.services import file_ops, git_status, job_tracking, runtime_notifications
from app.apps.code_zov.explorer.services import session_bootstrap
from app.apps.code_zov.explorer.services.history_projection import ExplorerHistory
from app.apps.code_zov.explorer.services.search_job_relay import SearchJobRelay
from app.apps.code_zov.explorer.transport import rpc_emit
from app.apps.code_zov.explorer.transport import connection_manager
from app.apps.code_zov.explorer.transport.rpc_contract import RequestId, build_jsonrpc_notification
from app.apps.code_zov.host import history_handoff  # noqa: F401  (registers its issuer with the history)

logger = logging.getLogger(__name__)

REVIEW_SOURCE = "explorer_review"


class ExplorerDispatcher:
    def __init__(self, websocket: Any) -> None:
        self.websocket = websocket
        self.client_instance_id: str = websocket.client_instance_id
        self._project_root: Path | str = file_ops.get_project_root()
        self.was_new_sidecar = False
        self.tracked_job_ids: set[str] = set()
        self._job_tracking: job_tracking.ExplorerJobTrackingRuntime | None = None
        self._replay_task: asyncio.Task | None = None
        self.history = ExplorerHistory(lambda: Path(self.project_root), self.emit_personal)
        self.search_jobs = SearchJobRelay(websocket)
        self._context_builders: dict[type, Callable[[], Any]] = {
            ExplorerDispatcher: lambda: self,
            ExplorerSearchReviewHandlerContext: lambda: ExplorerSearchReviewHandlerContext(
                Path(self.project_root), self.client_instance_id, self.emit_personal, self.broadcast_git_status,
                self.publish_review_state, self.notify_editor_draft_cleared,
                runtime_notifications.notify_draft_state_changed,
                file_ops.mark_git_cache_dirty),
            ExplorerWatcherHandlerContext: lambda: ExplorerWatcherHandlerContext(
                Path(self.project_root), self.emit_personal, self.broadcast),
            ExplorerFileTreeHandlerContext: lambda: ExplorerFileTreeHandlerContext(
                Path(self.project_root), self.client_instance_id, self.emit_personal,
                self.broadcast_git_status, self.broadcast_git_decorations),
            ExplorerGitHandlerContext: lambda: ExplorerGitHandlerContext(
                Path(self.project_root), self.tracked_job_ids, self.emit_personal, self.broadcast,
                self.broadcast_git_status, self.broadcast_git_decorations, self.client_instance_id),
            ExplorerProjectHandlerContext: lambda: ExplorerProjectHandlerContext(
                self.websocket, self.tracked_job_ids, self.emit_personal),
            ExplorerSessionHandlerContext: lambda: ExplorerSessionHandlerContext(
                Path(self.project_root), self.emit_personal, self.broadcast, self.broadcast_git_status,
                self.broadcast_review_state),
            ExplorerIntegrationHandlerContext: lambda: ExplorerIntegrationHandlerContext(
                self.emit_personal, self.broadcast),
            ExplorerPrefsHandlerContext: lambda: ExplorerPrefsHandlerContext(self.emit_personal, self.broadcast),
            ExplorerExtensionHandlerContext: lambda: ExplorerExtensionHandlerContext(
                Path(self.project_root), self.emit_personal),
            ExplorerHistoryHandlerContext: lambda: ExplorerHistoryHandlerContext(self.history, self.client_instance_id),
            ExplorerSearchHandlerContext: lambda: ExplorerSearchHandlerContext(Path(self.project_root),
                                                                               self.search_jobs),
        }

    # ---------------------------------------------------------------------------- lifetime

    async def initialize(self) -> None:
        bootstrap = await session_bootstrap.bootstrap_explorer_session(websocket=self.websocket,
                                                                       project_root=self.project_root)
        try:
            self._project_root, self.was_new_sidecar = bootstrap.project_root, bootstrap.was_new_sidecar
            self._job_tracking = await job_tracking.start_job_tracking(
                get_project_root=lambda: Path(self.project_root), tracked_job_ids=self.tracked_job_ids,
                emit_personal=self.emit_personal, refresh_explorer_state=self._replay)
            self._start_replay()
        except BaseException:
            # The namespace never admits this socket, so it never calls cleanup.
            await self._release()
            raise

    def _start_replay(self) -> None:
        if self._replay_task is not None:
            self._replay_task.cancel()
        self._replay_task = asyncio.get_running_loop().create_task(self._run_replay(),
                                                                  name="explorer_bootstrap_replay")

    async def _run_replay(self) -> None:
        try:
            await self._replay()
        except asyncio.CancelledError:
            raise
        except Exception:
            logger.exception("[ExplorerRPC] bootstrap replay failed client=%s", self.client_instance_id)

    async def _replay(self) -> None:
        await session_bootstrap.replay_explorer_session_bootstrap(
            project_root=self.project_root, was_new_sidecar=self.was_new_sidecar, emit_personal=self.emit_personal,
            client_instance_id=self.client_instance_id, broadcast_git_status=self.broadcast_git_status,
            broadcast_review_state=self.broadcast_review_state)

    async def _release(self) -> None:
        replay, self._replay_task = self._replay_task, None
        if replay is not None and replay is not asyncio.current_task():
            replay.cancel()
        # Out of the register first: no broadcast goes to the closed socket while the pump stops.
        connection_manager.manager.disconnect(self.websocket)
        tracking, self._job_tracking = self._job_tracking, None
        try:
            await job_tracking.stop_job_tracking(tracking)
        finally:
            try:
                await self.history.dispose()
            finally:
                await self.search_jobs.close()

    async def cleanup(self) -> None:
        await self._release()

    @property
    def project_root(self) -> Path | str:
        """The project this connection acts on: the register's, which follows a switch unless the
        connection is bound to its project; where it started once it left the register."""
        registered = connection_manager.manager.project_of(self.websocket)
        return Path(registered) if registered else self._project_root

    async def handle_explorer_refresh(self, params: Mapping[str, Any], request_id: RequestId | None) -> None:
        await self._replay()

    # ---------------------------------------------------------------------------- requests

    async def dispatch_message(self, message_type: str, params: JsonObject, request_id: RequestId | None) -> None:
        """Runs the request's handler; a request with an id is answered before this returns, and a
        handler's failure reaches the namespace, which acknowledges it with the error's text."""
        request = EXPLORER_REQUESTS.get(message_type)
        if request is None:
            raise LookupError(f"no explorer handler for {message_type}")
        result = await request.handler(self._context_builders[request.context](), params)
        if request_id is not None:
            self.websocket.complete_rpc_request(request_id, dict(result or {}))

    # ---------------------------------------------------------------------------- callbacks

    async def emit_personal(self, method: str, payload: Mapping[str, Any], reply_to: str | None = None) -> None:
        params = dict(payload)
        if reply_to is not None:
            params["replyTo"] = reply_to
        await connection_manager.manager.send_personal(self.websocket, build_jsonrpc_notification(method, params))

    async def broadcast(self, method: str, payload: Mapping[str, Any]) -> None:
        await rpc_emit.emit_project_explorer_rpc_notification(str(self.project_root), method, payload)

    async def _broadcast_git(self, *, with_status: bool) -> None:
        root = self.project_root
        snapshot = await asyncio.to_thread(git_status.read_live_snapshot, root)
        decorations, status = git_status.build_git_status_payloads(root, snapshot)
        await self.broadcast(git_status.DECORATIONS_METHOD, decorations)
        if with_status:
            await self.broadcast(git_status.STATUS_METHOD, status)

    async def broadcast_git_status(self) -> None:
        runtime_notifications.cancel_git_status_update(self.project_root)
        await self._broadcast_git(with_status=True)

    async def broadcast_git_decorations(self) -> None:
        await self._broadcast_git(with_status=False)

    async def broadcast_review_state(self) -> None:
        """Sent at once, so that a bootstrap's explorer has the entries before its open state."""
        entries = await review.list_reviews(self.project_root, lightweight=True)
        await self.broadcast("explorer.review.entries.updated", {"entries": entries})

    async def publish_review_state(self) -> None:
        """After a review changed the drafts: a fact for every explorer of the project."""
        await runtime_notifications.publish_review_state(self.project_root, source=REVIEW_SOURCE)

    async def notify_editor_draft_cleared(self, rel_files: list[str]) -> None:
        """The editors follow drafts the review threw away as they follow a host draft discard."""
        from app.apps.code_zov.host import draft_backend  # the host sits above the explorer
        project = draft_backend.active_project({"project": str(self.project_root)})
        request_id = f"review_discard_{int(time.time() * 1000)}"
        for rel in rel_files:
            path = draft_backend.project_file_path({"path": rel}, project)
            await draft_backend.announce_draft_discarded(project, path, source=REVIEW_SOURCE, request_id=request_id)


async def _refresh(dispatcher: ExplorerDispatcher, params: JsonObject) -> None:
    await dispatcher.handle_explorer_refresh(params, None)


register_explorer_request("explorer.refresh", "refresh", ExplorerDispatcher, _refresh)
