import asyncio
import logging
import threading

import pytest

from app.libs import pipe_runtime
from app.libs.pipe_protocol import PipeEnvelope
from app.apps.code_zov.explorer.services import file_ops, job_tracking
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.tests.libs.pipe_support import SERVER, WAIT


def progress(job_id="", op_id="", method="git.job.progress", **params):
    return PipeEnvelope(kind="notification", id="n", method=method, origin_nid=SERVER.nid, origin_name=SERVER.name,
                        params={"jobId": job_id, "opId": op_id, **params})


@pytest.mark.parametrize("envelope, data", [
    (progress("j1", method="git.other"), {}),
    (progress("j1", method=None), {}),
    (PipeEnvelope(kind="notification", id="n", method="git.job.progress", origin_nid=1, origin_name="s", params=["x"]), {}),
    (progress("", ""), {}),
    (progress(3, None), {}),
    (progress("j1", "op1", type="git_push", status="running", message="m", progress={1: 2, "total": 3}),
     {"id": "op1", "providerJobId": "j1", "opId": "op1", "type": "git_push", "status": "running", "message": "m",
      "progress": {"1": 2, "total": 3}}),
    (progress("j1", "", progress=[1], result={"path": "/x"}, error={"message": "boom"}),
     {"id": "j1", "providerJobId": "j1", "opId": "", "type": "", "status": "", "message": "", "progress": {},
      "result": {"path": "/x"}, "error": "boom"}),
    (progress("j1", result=[1], error={"message": ""}, status=5),
     {"id": "j1", "providerJobId": "j1", "opId": "", "type": "", "status": "", "message": "", "progress": {}}),
])
def test_job_data(envelope, data):
    result = job_tracking._pipe_git_progress_to_job_data(envelope)
    assert result == data and list(result) == list(data)


class Client:
    """The explorer client side of one tracker: what reached emit_personal, and clone refreshes."""

    def __init__(self):
        self.emits = []
        self.refreshes = 0
        self.changed = threading.Condition()

    async def emit(self, method, payload, reply_to=None):
        with self.changed:
            self.emits.append((method, payload, reply_to))
            self.changed.notify_all()

    async def refresh(self):
        with self.changed:
            self.refreshes += 1
            self.changed.notify_all()

    def wait(self, count):
        with self.changed:
            assert self.changed.wait_for(lambda: len(self.emits) >= count, WAIT)
        return [payload for _, payload, _ in self.emits]


@pytest.fixture
def tracker(domain, transport, project, monkeypatch):
    marks = []
    monkeypatch.setattr(file_ops, "mark_git_cache_dirty", lambda root=None: marks.append(root))
    client = Client()
    ids = set()
    runtime = asyncio.run_coroutine_threadsafe(job_tracking.start_job_tracking(
        get_project_root=lambda: project, tracked_job_ids=ids, emit_personal=client.emit,
        refresh_explorer_state=client.refresh), domain.loop).result(WAIT)
    assert runtime is not None
    client.ids, client.marks, client.runtime = ids, marks, runtime
    yield client
    asyncio.run_coroutine_threadsafe(job_tracking.stop_job_tracking(runtime), domain.loop).result(WAIT)


def send(*envelopes):
    """Hands notifications in from another thread, as the pipe's reader does."""
    thread = threading.Thread(target=lambda: [pipe_runtime.accept_notification(e) for e in envelopes])
    thread.start()
    thread.join(WAIT)


def test_tracked_sidecar_only_and_untracked_jobs(tracker, project, caplog, domain):
    caplog.set_level(logging.DEBUG, logger=job_tracking.logger.name)
    sidecar = ProjectSidecar.load_or_create(project)
    sidecar.add_tracked_job("side")
    sidecar.save()
    domain.call(tracker.ids.add, "mem")
    send(progress("stranger", type="git_pull", status="running"),
         progress("x", "mem", type="git_push", status="running", sequence=1),
         progress("side", type="git_pull", status="running"),
         progress("x", "mem", type="git_push", status="succeeded", root=str(project)),
         progress("x", "mem", type="git_push", status="running"),
         progress("side", type="git_pull", status="Failed"))
    payloads = tracker.wait(4)
    domain.settle()
    assert [(p["id"], p["status"]) for p in payloads] == [("mem", "running"), ("side", "running"),
                                                          ("mem", "succeeded"), ("side", "Failed")]
    assert "Ignoring untracked pipe job stranger (git_pull)" in caplog.text
    assert "Ignoring untracked pipe job mem (git_push)" in caplog.text
    assert domain.call(lambda: set(tracker.ids)) == {"side"}
    assert tracker.marks == [str(project)] and tracker.refreshes == 0


def test_terminal_status_drops_the_id_everywhere_and_a_clone_refreshes_once(tracker, project, domain):
    sidecar = ProjectSidecar.load_or_create(project)
    for job in ("c1", "c2"):
        sidecar.add_tracked_job(job)
    sidecar.save()
    send(progress("c1", type="git_clone", status="succeeded"), progress("c2", type="git_clone", status="failed"),
         progress("c1", type="git_clone", status="succeeded"))
    tracker.wait(2)
    domain.settle()
    assert tracker.refreshes == 1 and len(tracker.emits) == 2
    sidecar.reload()
    assert sidecar.list_tracked_jobs() == [] and tracker.ids == set()
    assert tracker.marks == [None, None]


def test_start_seeds_from_the_sidecar_and_a_broken_sidecar_still_starts(domain, transport, project, monkeypatch):
    sidecar = ProjectSidecar.load_or_create(project)
    sidecar.add_tracked_job("seed")
    ids = set()
    client = Client()

    def start(root):
        return asyncio.run_coroutine_threadsafe(job_tracking.start_job_tracking(
            get_project_root=root, tracked_job_ids=ids, emit_personal=client.emit,
            refresh_explorer_state=client.refresh), domain.loop).result(WAIT)

    runtimes = [start(lambda: project)]
    assert ids == {"seed"}

    def broken():
        raise OSError("no root")

    runtimes.append(start(broken))
    assert runtimes[1] is not None
    for runtime in runtimes:
        asyncio.run_coroutine_threadsafe(job_tracking.stop_job_tracking(runtime), domain.loop).result(WAIT)
        assert runtime.pipe_pump_task.done()
    assert not pipe_runtime.accept_notification(progress("seed", status="running"))
    assert asyncio.run_coroutine_threadsafe(job_tracking.stop_job_tracking(None), domain.loop).result(WAIT) is None


def test_an_emit_failure_is_logged_and_the_pump_goes_on(domain, transport, project, caplog):
    failures = []

    async def emit(method, payload, reply_to=None):
        if not failures:
            failures.append(payload)
            raise RuntimeError("socket gone")
        failures.append(payload)

    async def refresh():
        pass

    runtime = asyncio.run_coroutine_threadsafe(job_tracking.start_job_tracking(
        get_project_root=lambda: project, tracked_job_ids={"a"}, emit_personal=emit,
        refresh_explorer_state=refresh), domain.loop).result(WAIT)
    send(progress("a", status="succeeded"), progress("a", status="running"))
    deadline = threading.Event()
    for _ in range(300):
        if len(failures) == 2:
            break
        deadline.wait(0.05)
    asyncio.run_coroutine_threadsafe(job_tracking.stop_job_tracking(runtime), domain.loop).result(WAIT)
    assert [p["status"] for p in failures] == ["succeeded", "running"]
    assert "[PIPE_JOB_PUMP] Error: socket gone" in caplog.text


class GatedQueue(job_tracking.queue.Queue):
    """A queue whose takes hold their thread until the gate opens."""

    gate = threading.Event()
    waiting = threading.Semaphore(0)

    def get(self, block=True, timeout=None):
        GatedQueue.waiting.release()
        GatedQueue.gate.wait(WAIT)
        raise job_tracking.queue.Empty


def test_many_trackers_leave_the_default_pool_free(domain, transport, project, monkeypatch):
    monkeypatch.setattr(job_tracking, "PipeEventQueue", GatedQueue)
    monkeypatch.setattr(job_tracking, "_TAKE_POOL", job_tracking.ThreadPoolExecutor(max_workers=8))

    async def noop(*args):
        pass

    async def scenario():
        runtimes = [await job_tracking.start_job_tracking(get_project_root=lambda: project, tracked_job_ids=set(),
                                                          emit_personal=noop, refresh_explorer_state=noop)
                    for _ in range(50)]
        for _ in range(8):
            await asyncio.to_thread(GatedQueue.waiting.acquire, True, WAIT)
        # every pump thread is held now; the app's own worker-thread calls must not wait for them
        answer = await asyncio.to_thread(lambda: "free")
        GatedQueue.gate.set()
        for runtime in runtimes:
            await job_tracking.stop_job_tracking(runtime)
        return answer

    try:
        assert asyncio.run_coroutine_threadsafe(scenario(), domain.loop).result(WAIT) == "free"
    finally:
        GatedQueue.gate.set()
