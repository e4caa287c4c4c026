"""App intents from the server: the admission that takes "app.intent.deliver" requests, runs each as
a task on the domain loop (at most 16 at once) and answers it with exactly one envelope, and the
dispatcher that validates an intent and hands it to the back end that carries it out."""

import asyncio
import concurrent.futures
import functools
import threading
from collections.abc import Awaitable, Callable
from typing import Any, final

from app.apps.code_zov.host import project_intent_backend, sidebar_app_backend, terminal_intent_backend
from app.apps.code_zov.ui_ipc import sidebar_ws
from app.libs.log_lines import log_line
from app.libs.pipe_protocol import PipeEnvelope, PipeError, PipeIdentity, error_response, success_response

METHOD = "app.intent.deliver"
SERVER_NID = 1
SERVER_NAME = "framework.tarnik"
PENDING_LIMIT = 16
FAILURE_TEXT_LIMIT = 1024
REPLY_FAILED_LINE = "[app-intent] reply failed; operation is not replayed"

UNTRUSTED_ORIGIN = "appIntent.untrustedOrigin"
WRONG_TARGET = "protocol.wrongTarget"
INVALID_CORRELATION = "appIntent.invalidCorrelation"
UNAVAILABLE = "appIntent.unavailable"
BUSY = "appIntent.busy"
FAILED = "appIntent.failed"

IntentHandler = Callable[[PipeEnvelope], Awaitable[dict[str, Any]]]


@final
class AppIntentPipe:
    """Satisfies RequestAdmission. `submit` runs on the thread that delivers pipe frames, intents on
    the bound loop, reply writes on that loop's pool threads; one reentrant lock guards `_loop`,
    `_closed` and `_pending`."""

    __slots__ = ("_identity", "_reply", "_handler", "_lock", "_loop", "_closed", "_pending")

    def __init__(self, *, identity: PipeIdentity, reply: Callable[..., None], handler: IntentHandler) -> None:
        self._identity = identity
        self._reply = reply
        self._handler = handler
        # Reentrant: a handle that is already done runs `_finished` inside `submit`'s section.
        self._lock = threading.RLock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._closed = False
        self._pending: set[concurrent.futures.Future] = set()

    def bind(self, loop: asyncio.AbstractEventLoop) -> None:
        with self._lock:
            if self._closed:
                return
            if self._loop is not None:
                raise RuntimeError("App intent loop cannot be rebound")
            self._loop = loop

    def close(self) -> None:
        with self._lock:
            self._closed = True
            self._loop = None
            pending = list(self._pending)
        for handle in pending:
            handle.cancel()

    def submit(self, request: PipeEnvelope) -> bool:
        if request.method != METHOD:
            return False
        with self._lock:
            loop = self._loop
            code = self._refusal(request, loop)
            if code is None:
                slot: list[concurrent.futures.Future] = []
                intent = self._run(request, slot)
                try:
                    handle = asyncio.run_coroutine_threadsafe(intent, loop)
                except RuntimeError:  # the loop has been closed
                    intent.close()
                    code = UNAVAILABLE
                else:
                    slot.append(handle)
                    self._pending.add(handle)
                    handle.add_done_callback(self._finished)
                    return True
        self._reply(error_response(request, self._identity, PipeError(code, code, False)))
        return True

    def _refusal(self, request: PipeEnvelope, loop: asyncio.AbstractEventLoop | None) -> str | None:
        if request.origin_nid != SERVER_NID or request.origin_name != SERVER_NAME:
            return UNTRUSTED_ORIGIN
        if (request.target_name and request.target_name != self._identity.name) or (
            request.target_nid is not None and request.target_nid != self._identity.nid
        ):
            return WRONG_TARGET
        if not request.id or request.correlation_id != request.id or not request.op_id:
            return INVALID_CORRELATION
        if self._closed or loop is None or not loop.is_running():
            return UNAVAILABLE
        if len(self._pending) >= PENDING_LIMIT:
            return BUSY
        return None

    def _finished(self, handle: concurrent.futures.Future) -> None:
        with self._lock:
            self._pending.discard(handle)
        if handle.cancelled() or handle.exception() is None:
            return
        log_line(REPLY_FAILED_LINE, stderr=True)

    async def _run(self, request: PipeEnvelope, slot: list[concurrent.futures.Future]) -> None:
        try:
            result = await self._handler(request)
            reply = success_response(request, self._identity, result)
        except Exception as failure:  # cancellation, exit and interrupt pass through
            message = f"{type(failure).__name__}: {str(failure)[:FAILURE_TEXT_LIMIT]}"
            reply = error_response(request, self._identity, PipeError(FAILED, message, False))

        def release_slot() -> None:
            # Just before the frame leaves: a server that has the reply may send the next intent.
            with self._lock:
                if slot:
                    self._pending.discard(slot[0])

        with self._lock:
            if self._closed:
                return  # closed while the handler ran: the app does not answer
        # Written from a pool thread so that the loop never waits on the pipe.
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, functools.partial(self._reply, reply, before_write=release_slot))


# ------------------------------------------------------------------------------------------------
# Dispatch of one intent.

INTENTS = ("document.open", "project.openDirectory", "sidebar.openApp", "terminal.createSession")
CALLERS = ("file_editor", "file_explorer", "terminal")
EDITOR_CALLERS = ("file_editor", "file_explorer")


def _object(value: Any, label: str) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise ValueError(f"{label} must be an object")
    if not all(isinstance(key, str) for key in value):
        raise ValueError(f"{label} keys must be strings")
    return value


def _backend_answer(answer: Any) -> dict[str, Any]:
    if not isinstance(answer, dict):
        raise TypeError(f"app intent back end answered {type(answer).__name__}, not an object")
    return answer


async def dispatch_app_intent(request: PipeEnvelope) -> dict[str, Any]:
    params = _object(request.params, "params")
    if set(params) != {"intent", "context", "payload", "source"}:
        raise ValueError("invalid app intent parameters")
    source = _object(params["source"], "source")
    app_id, shell_id = source.get("appId"), source.get("shellId")
    if not isinstance(app_id, str) or not isinstance(shell_id, str) or not shell_id:
        raise ValueError("missing framework-derived source")
    intent = params["intent"]
    if intent not in INTENTS:
        raise ValueError("app intent is not implemented")
    if app_id not in CALLERS:
        raise ValueError("embedded app caller is not allowed")
    if intent == "document.open" and app_id not in EDITOR_CALLERS:
        raise ValueError("document open caller is not allowed")
    context = _object(params["context"], "context")
    if set(context) != {"clientId", "hostId", "presentationId"}:
        raise ValueError("app intent requires exact presentation context")
    payload = dict(_object(params["payload"], "payload"))
    operation_id = request.op_id or ""

    if intent == "project.openDirectory":
        if app_id not in EDITOR_CALLERS:
            raise ValueError("project open caller is not allowed")
        client_id = _serving_client(context, app_id)
        return _backend_answer(await project_intent_backend.handle_project_directory_intent(
            payload, client_id=client_id, source_context=context, requester_app_id=app_id))

    if intent == "terminal.createSession":
        if set(payload) not in ({"directory"}, {"directory", "destination"}) or not all(
            isinstance(value, str) for value in payload.values()
        ):
            raise ValueError("invalid terminal intent payload")
        client_id = _serving_client(context, app_id)
        return _backend_answer(await terminal_intent_backend.open_directory_terminal(
            directory=payload["directory"], destination=payload.get("destination", "ask"), client_id=client_id,
            operation_id=operation_id, source_context=context, requester_app_id=app_id))

    if intent == "sidebar.openApp":
        if set(payload) != {"appId", "params"}:
            raise ValueError("invalid app open payload")
        target_app = payload["appId"]
        if not isinstance(target_app, str) or not target_app:
            raise ValueError("appId is required")
        client_id = _serving_client(context, app_id)
        launch_params = _object(payload["params"], "launch params")
        return _backend_answer(await sidebar_app_backend.open_sidebar_app(
            app_id=target_app, params=launch_params, client_id=client_id, operation_id=operation_id,
            source_context=context, requester_app_id=app_id))

    if "target" in payload:
        raise ValueError("document target belongs in context")
    payload["target"] = dict(context)
    payload["request_id"] = request.op_id
    return _backend_answer(await sidebar_ws.handle_sidebar_document_open(
        payload, requester_app_id=app_id, require_presentation=True))


def _serving_client(context: dict[str, Any], app_id: str) -> str:
    client_id, _routed = sidebar_ws.resolve_sidebar_request_client(
        {"target": context}, require_presentation=True, requester_app_id=app_id)
    return client_id
