"""A git service peer for the git client's tests: the client's requests go through the real pipe
runtime into a recording transport, and the peer answers them from its own thread through
`accept_response`, as the worker's control thread does."""

import threading

from app.libs import pipe_runtime
from app.libs.pipe_protocol import PipeError, error_response, success_response
from app.tests.libs.pipe_support import SERVER, WAIT, WORKER, RecordingTransport


def snapshot_reply(root, **fields):
    reply = {"dto": "GitSnapshot", "version": 1, "root": root, "projectPath": root, "projectGeneration": None,
             "isRepository": True, "hasHead": True, "branch": "main", "detached": False,
             "head": {"full": "a" * 40, "short": "aaaaaaa"}, "ahead": 0, "behind": 0, "staged": [], "unstaged": [],
             "untracked": [], "statuses": {}}
    reply.update(fields)
    return reply


def mutation_reply(root, operation, **fields):
    return {"dto": "GitMutationResult", "version": 1, "root": root, "operation": operation, "ok": True,
            "changedPaths": [], "statusInvalidated": True, **fields}


def job_started_reply(root, operation, op_id, **fields):
    return {"dto": "GitJobStarted", "version": 1, "jobId": f"{operation}-1", "opId": op_id, "type": operation,
            "operation": operation, "root": root, "projectGeneration": None, "status": "running",
            "message": "Starting", **fields}


def default_answer(method, params):
    """What the service answers when a test gives nothing else."""
    root = params.get("root")
    operation = method.removeprefix("git.")
    if method == "git.snapshot.get":
        return snapshot_reply(root)
    if method == "git.branchList":
        return {"dto": "GitBranchList", "version": 1, "root": root, "current": "main",
                "branches": [{"name": "main", "current": True, "remote": False}]}
    if method == "git.remoteList":
        return {"dto": "GitRemoteList", "version": 1, "root": root, "remotes": []}
    if method.endswith(".start"):
        return job_started_reply(root, operation.removesuffix(".start"), "op")
    if method == "git.job.cancel":
        return {"dto": "GitJobCancelResult", "version": 1, "jobId": params["opId"], "opId": "op", "ok": True,
                "status": "cancelling"}
    return mutation_reply(root, operation)


class GitPeer:
    """Answers every request written to the transport with `answer(method, params)`: a result, or a
    PipeError for an error reply."""

    def __init__(self, transport: RecordingTransport, answer=default_answer):
        self.transport = transport
        self.answer = answer
        self._stop = False
        self._thread = threading.Thread(target=self._run, name="git-peer", daemon=True)
        self._thread.start()

    def _run(self):
        answered = 0
        while True:
            with self.transport.changed:
                self.transport.changed.wait_for(lambda: self._stop or len(self.transport.envelopes) > answered)
                if self._stop:
                    return
                envelope = self.transport.envelopes[answered]
            answered += 1
            pipe_runtime.accept_response(self.reply(envelope, self.answer(envelope.method, envelope.params)))

    @staticmethod
    def reply(envelope, outcome):
        if isinstance(outcome, PipeError):
            return error_response(envelope, SERVER, outcome)
        return success_response(envelope, SERVER, outcome)

    def stop(self):
        with self.transport.changed:
            self._stop = True
            self.transport.changed.notify_all()
        self._thread.join(WAIT)


class RecordedCalls:
    """Wraps `pipe_runtime.call`: keeps the method, the parameters and the keywords of each call,
    then delegates."""

    def __init__(self, monkeypatch):
        self.calls = []
        real = pipe_runtime.call

        def recording(method, params=None, **options):
            self.calls.append((method, dict(params), dict(options)))
            return real(method, params, **options)

        monkeypatch.setattr(pipe_runtime, "call", recording)

    @property
    def methods(self):
        return [method for method, _, _ in self.calls]


def install_transport():
    transport = RecordingTransport()
    pipe_runtime.configure(lambda envelope: None, WORKER)
    pipe_runtime.configure_transport(transport)
    return transport
