"""Routing of every envelope the server sends to this worker: replies to the requests this app has
sent, notifications to their handling, requests through the admissions to the dispatcher."""

from collections.abc import Callable
from typing import Protocol, final

from app.libs.pipe_protocol import PipeEnvelope, PipeError, PipeIdentity, process_error_response

UNMATCHED_RESPONSE = "[app-worker] Unmatched pipe response id="
UNHANDLED_NOTIFICATION = "[app-worker] Unhandled pipe notification method="
EXPECTED_REQUEST = "protocol.expectedRequest"
EXPECTED_REQUEST_MESSAGE = "pipe worker only accepts request/response/error envelopes"


class RequestAdmission(Protocol):
    """A component that may take inbound requests before the general dispatcher."""

    def submit(self, request: PipeEnvelope) -> bool:
        """True: taken, and answered by the admission itself with exactly one reply, possibly
        later. False: not the admission's; nothing was written or kept."""
        ...


@final
class InboundEnvelopeRouter:
    """Hands each inbound envelope to exactly one consumer. Keeps no state, so a router is replaced
    rather than changed, and concurrent calls of `deliver` cannot interfere."""

    __slots__ = (
        "_identity", "_accept_response", "_accept_notification", "_dispatch", "_reply", "_report",
        "_debug", "_production",
    )

    def __init__(
        self,
        *,
        identity: PipeIdentity,
        accept_response: Callable[[PipeEnvelope], bool],
        accept_notification: Callable[[PipeEnvelope], bool],
        dispatch: Callable[[PipeEnvelope], PipeEnvelope],
        reply: Callable[[PipeEnvelope], None],
        report: Callable[[str], None],
        debug: RequestAdmission | None = None,
        production: RequestAdmission | None = None,
    ) -> None:
        self._identity = identity
        self._accept_response = accept_response
        self._accept_notification = accept_notification
        self._dispatch = dispatch
        self._reply = reply
        self._report = report
        self._debug = debug
        self._production = production

    def deliver(self, envelope: PipeEnvelope) -> bool:
        """Routes one envelope on the calling thread. Catches nothing: a consumer's failure reaches
        the caller unchanged."""
        kind = envelope.kind
        if kind == "response" or kind == "error":
            if not self._accept_response(envelope):
                self._report(f"{UNMATCHED_RESPONSE}{envelope.id!r}")
            return True
        if kind == "notification" or kind == "progress":
            if not self._accept_notification(envelope):
                self._report(f"{UNHANDLED_NOTIFICATION}{envelope.method!r}")
            return True
        if kind != "request":
            error = PipeError(EXPECTED_REQUEST, EXPECTED_REQUEST_MESSAGE, False)
            self._reply(process_error_response(self._identity, error))
            return True
        if self._debug is not None and self._debug.submit(envelope):
            return True
        if self._production is not None and self._production.submit(envelope):
            return True
        self._reply(self._dispatch(envelope))
        return True
