"""The inbound router: which one consumer each envelope reaches, and what is reported or written."""

import pytest

from app.libs.pipe_inbound import InboundEnvelopeRouter, RequestAdmission
from app.libs.pipe_protocol import PipeEnvelope, PipeError, error_response, success_response
from app.tests.libs.pipe_support import SERVER, WORKER, request

UNMATCHED = "[app-worker] Unmatched pipe response id="
UNHANDLED = "[app-worker] Unhandled pipe notification method="
EXPECTED_REQUEST = PipeEnvelope(
    kind="error", origin_nid=WORKER.nid, origin_name=WORKER.name,
    error=PipeError("protocol.expectedRequest", "pipe worker only accepts request/response/error envelopes", False),
)


class Admission:
    """Takes the requests whose method it is given; `refuse` answers them with its own error."""

    def __init__(self, name, harness, take=(), refuse=False):
        self.name, self.harness, self.take, self.refuse = name, harness, take, refuse

    def submit(self, request):
        self.harness.called(self.name, request.method)
        if request.method not in self.take:
            return False
        if self.refuse:
            self.harness.reply(error_response(request, WORKER, PipeError(f"{self.name}.refused", "no", False)))
        return True


class Harness:
    def __init__(self, matched=False, handled=False, debug=None, production=None, admissions=True, fail=None):
        self.events: list = []
        self.written: list[PipeEnvelope] = []
        self.reports: list[str] = []
        self.matched, self.handled, self.fail = matched, handled, fail
        self.failure = RuntimeError(f"{fail} failed")
        debug_admission = Admission("debug", self, **(debug or {}))
        production_admission = Admission("production", self, **(production or {}))
        self.router = InboundEnvelopeRouter(
            identity=WORKER,
            accept_response=self.accept_response,
            accept_notification=self.accept_notification,
            dispatch=self.dispatch,
            reply=self.reply,
            report=self.reports.append,
            **({"debug": debug_admission, "production": production_admission} if admissions else {}),
        )

    def called(self, consumer, detail):
        self.events.append((consumer, detail))
        if consumer == self.fail:
            raise self.failure

    def accept_response(self, envelope):
        self.called("accept_response", envelope.id)
        return self.matched

    def accept_notification(self, envelope):
        self.called("accept_notification", envelope.method)
        return self.handled

    def dispatch(self, envelope):
        self.called("dispatch", envelope.method)
        return success_response(envelope, WORKER, {"dispatched": envelope.method})

    def reply(self, envelope):
        self.called("reply", envelope.kind)
        self.written.append(envelope)


def envelope(kind, **fields):
    return PipeEnvelope(kind=kind, origin_nid=SERVER.nid, origin_name=SERVER.name, **fields)


DEBUG = {"take": ("runtime.debug.status",)}
BOTH_TAKE = {"take": ("app.intent.deliver", "runtime.debug.status")}
INTENT = {"take": ("app.intent.deliver",)}


def dispatched(method):
    return [success_response(request(method), WORKER, {"dispatched": method})]


# name, envelope, harness options, consumers called in order, reports, envelopes written
CASES = [
    ("response matched", envelope("response", id="17"), dict(matched=True),
     [("accept_response", "17")], [], []),
    ("response unmatched", envelope("response", id="17"), {},
     [("accept_response", "17")], [UNMATCHED + "'17'"], []),
    ("error unmatched without id", envelope("error", error=PipeError("a", "b", False)), {},
     [("accept_response", None)], [UNMATCHED + "None"], []),
    ("error matched", envelope("error", id="9", error=PipeError("a", "b", False)), dict(matched=True),
     [("accept_response", "9")], [], []),
    ("notification handled", envelope("notification", method="job.progress"), dict(handled=True),
     [("accept_notification", "job.progress")], [], []),
    ("notification unhandled", envelope("notification", method="job.progress"), {},
     [("accept_notification", "job.progress")], [UNHANDLED + "'job.progress'"], []),
    ("progress unhandled without method", envelope("progress"), {},
     [("accept_notification", None)], [UNHANDLED + "None"], []),
    ("hello", envelope("hello"), {}, [("reply", "error")], [], [EXPECTED_REQUEST]),
    ("cancel", envelope("cancel", id="3"), {}, [("reply", "error")], [], [EXPECTED_REQUEST]),
    ("unknown kind", envelope("Request", id="3", method="m"), {}, [("reply", "error")], [], [EXPECTED_REQUEST]),
    ("debug takes first", request("runtime.debug.status"), dict(debug=DEBUG, production=BOTH_TAKE),
     [("debug", "runtime.debug.status")], [], []),
    ("production after debug", request("app.intent.deliver"), dict(debug=DEBUG, production=INTENT),
     [("debug", "app.intent.deliver"), ("production", "app.intent.deliver")], [], []),
    ("both decline", request("fs.list"), dict(debug=DEBUG, production=INTENT),
     [("debug", "fs.list"), ("production", "fs.list"), ("dispatch", "fs.list"), ("reply", "response")], [],
     dispatched("fs.list")),
    ("no admissions, debug method", request("runtime.debug.eval"), dict(admissions=False),
     [("dispatch", "runtime.debug.eval"), ("reply", "response")], [], dispatched("runtime.debug.eval")),
    ("no admissions, intent", request("app.intent.deliver"), dict(admissions=False),
     [("dispatch", "app.intent.deliver"), ("reply", "response")], [], dispatched("app.intent.deliver")),
    ("admission refuses with its own error", request("runtime.debug.status"),
     dict(debug={**DEBUG, "refuse": True}, production=BOTH_TAKE),
     [("debug", "runtime.debug.status"), ("reply", "error")], [],
     [error_response(request("runtime.debug.status"), WORKER, PipeError("debug.refused", "no", False))]),
]


@pytest.mark.parametrize("name,inbound,options,events,reports,written", CASES, ids=[case[0] for case in CASES])
def test_each_envelope_reaches_one_consumer(name, inbound, options, events, reports, written):
    harness = Harness(**options)
    assert harness.router.deliver(inbound) is True
    assert harness.events == events
    assert harness.reports == reports
    assert harness.written == written


@pytest.mark.parametrize("consumer,inbound", [
    ("accept_response", envelope("response", id="1")),
    ("accept_notification", envelope("notification", method="n")),
    ("dispatch", request("fs.list")),
    ("reply", request("fs.list")),
    ("reply", envelope("hello")),
    ("debug", request("runtime.debug.status")),
    ("production", request("app.intent.deliver")),
])
def test_a_failing_consumer_reaches_the_caller_unchanged(consumer, inbound):
    harness = Harness(debug=DEBUG, production=INTENT, fail=consumer)
    with pytest.raises(RuntimeError) as raised:
        harness.router.deliver(inbound)
    assert raised.value is harness.failure
    assert harness.events[-1][0] == consumer  # offered to no later consumer
    assert harness.reports == []


def test_request_admission_is_an_interface():
    with pytest.raises(TypeError):
        RequestAdmission()
