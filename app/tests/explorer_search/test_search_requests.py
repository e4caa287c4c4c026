"""The explorer's search requests: the folder a file search may start in, and the content search jobs
of one client: the worker's route to the client opened before a job starts, the job forgotten at its
end, and the rows of an inline search. The pipe runs through the real pipe runtime into a recording
transport answered by a scripted service; notifications arrive on a thread of their own, as the
worker's control thread delivers them (the worker's relay itself: tests/e2e)."""

import asyncio
import os
import threading

import pytest

from app.libs import pipe_runtime
from app.libs.pipe_protocol import PipeEnvelope
from app.apps.code_zov.explorer.handlers.search import _search_root
from app.apps.code_zov.explorer.services.search_job_relay import EVENTS_METHOD, SearchJobRelay
from app.apps.code_zov.explorer.services.search_rows import page_files
from app.tests.git_client.support import GitPeer, install_transport
from app.tests.libs.pipe_support import SERVER


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "src" / "deep").mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    os.symlink(tmp_path / "outside", root / "out")
    os.symlink(root / "src", root / "inner")
    return root


@pytest.mark.parametrize("path, expected", [
    (".", ""), ("src", "src"), ("src/deep/..", "src"), ("inner/deep", "src/deep"),
])
def test_a_file_search_starts_in_a_folder_of_the_project(project, path, expected):
    assert _search_root(project, {"path": path}) == (project / expected).resolve()


@pytest.mark.parametrize("path", ["..", "src/../..", "out", "out/x", "/etc", ""])
def test_a_file_search_never_starts_outside_the_project(project, path):
    with pytest.raises(ValueError, match="invalid params: path"):
        _search_root(project, {"path": path})


def started_reply(params, job_number=1):
    return {"dto": "SearchJobStarted", "version": 1, "jobId": f"search-content-{job_number}",
            "searchId": f"search-result-{job_number}", "opId": "set by the test", "kind": "content",
            "root": params["root"], "status": "running", "message": "Content search started"}


@pytest.fixture
def service():
    """A scripted search service: starts answer with job 1, cancels with "cancelling"; every request is kept."""
    transport = install_transport()

    def answer(method, params):
        if method == "search.content.start":
            return started_reply(params)
        return {"dto": "SearchJobCancelResult", "version": 1, "jobId": params["jobId"], "searchId": "", "opId": "",
                "ok": True, "status": "cancelling"}

    peer = GitPeer(transport, answer)
    yield transport
    peer.stop()
    pipe_runtime.close_transport("test over")


def notify(method, op_id, sequence, **fields):
    return PipeEnvelope(kind="notification", method=method, origin_nid=SERVER.nid, origin_name=SERVER.name,
                        op_id=op_id, sequence=sequence,
                        params={"opId": op_id, "jobId": "search-content-1", "sequence": sequence, **fields})


def deliver(envelopes):
    """The envelopes handed to the pipe runtime one by one from another thread."""
    thread = threading.Thread(target=lambda: [pipe_runtime.accept_notification(e) for e in envelopes])
    thread.start()
    thread.join()


class Route:
    """The client's socket as the relay sees it: the routes the worker is asked to open and end."""

    def __init__(self):
        self.opened = []
        self.ended = []

    def relay_search_events(self, op_id, method):
        self.opened.append((op_id, method))

    def end_search_events(self, op_id):
        self.ended.append(op_id)


def test_a_jobs_route_opens_before_its_start_and_the_job_ends_with_its_last_notification(service, tmp_path):
    async def scenario():
        route = Route()
        relay = SearchJobRelay(route)
        started = await relay.start(tmp_path, {"query": "x", "correlationId": "c"})
        request = service.envelopes[0]
        assert (request.method, request.target_nid, request.target_name) == ("search.content.start", 2300,
                                                                             "service.search")
        assert request.params == {"query": "x", "correlationId": "c", "root": str(tmp_path)}
        op_id = request.op_id
        assert op_id.startswith("explorer-search-") and started["jobId"] == "search-content-1"
        assert route.opened == [(op_id, EVENTS_METHOD)]
        # A page the service could not encode stands as an error; the job goes on until its done.
        deliver([notify("search.job.error", op_id, 3, code="protocol.encodeFailed"),
                 notify("search.job.done", "another-op", 4)])
        await asyncio.sleep(0.05)
        assert relay.running("search-content-1")
        deliver([notify("search.job.done", op_id, 5)])
        await asyncio.sleep(0.05)
        assert not relay.running("search-content-1")
        await relay.close()
        assert not [e for e in service.envelopes if e.method == "search.job.cancel"]

    asyncio.run(scenario())


def test_only_a_running_job_is_cancelled_and_closing_cancels_what_runs(service, tmp_path):
    async def scenario():
        route = Route()
        relay = SearchJobRelay(route)
        with pytest.raises(ValueError, match="no running search"):
            await relay.cancel("search-content-1")
        await relay.start(tmp_path, {"query": "x"})
        reply = await relay.cancel("search-content-1")
        assert reply["status"] == "cancelling"
        await relay.close()
        cancels = [e for e in service.envelopes if e.method == "search.job.cancel"]
        assert [e.params for e in cancels] == [{"jobId": "search-content-1", "reason": "cancelled by the page"},
                                               {"jobId": "search-content-1", "reason": "the window closed"}]
        assert route.ended == [route.opened[0][0]]
        # Closed: its notifications find no listener any more.
        assert not pipe_runtime.accept_notification(notify("search.job.done", "x", 1))

    asyncio.run(scenario())


def test_matches_reach_the_page_as_rows_with_their_files_hash():
    near = {"editTarget": {"sourceSha256": "ab" * 32, "startByte": 12, "endByte": 18}, "lineNumber": 2,
            "columnNumber": 3, "lineText": "", "snippet": "a needle", "matchText": "needle",
            "lineRanges": [{"start": 2, "end": 8}], "snippetRanges": [{"start": 2, "end": 8}]}
    # A long match shows its start; its length is the whole match's.
    cut = {**near, "editTarget": None, "columnNumber": 1, "snippet": "x" * 500, "matchText": "x" * 500,
           "lineRanges": [{"start": 0, "end": 900}], "snippetRanges": [{"start": 0, "end": 500}]}
    del cut["editTarget"]
    result = {"dto": "SearchContentResult", "files": [{"relativePath": "a", "matches": [near]},
                                                      {"relativePath": "b", "matches": [cut]}]}
    assert page_files(result) == [
        {"relativePath": "a", "sourceSha256": "ab" * 32, "matches": [[2, 3, 6, "a needle", 2, 8, 12]]},
        {"relativePath": "b", "sourceSha256": None, "matches": [[2, 1, 900, "x" * 500, 0, 500, None]]}]
    assert page_files({"dto": "SearchContentResult", "files": []}) == [] and page_files(None) == []
