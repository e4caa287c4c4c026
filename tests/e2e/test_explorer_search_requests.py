"""The explorer's search, replace and go-to-file requests in the real code-zov-worker launched by
zov-server, through a python3-socketio client of "/rpc/explorer": file and content searches checked
against rg, the content job's notifications relayed in order to the client that started it, and text
edits refused by their SHA-256 guard, with the service's own error codes."""

import hashlib

import pytest

from apps_support import Api
# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app
from editor_channel_support import EditorClient, make_active_project
from explorer_rpc_support import ExplorerClient
from ide_page_support import git_project
from search_support import rg, rg_counts, SLOW_FILES, SLOW_QUERY

pytestmark = requires_worker

CLIENT = "client_searchrequests1"
OTHER = "client_searchrequests2"
BOOTSTRAP_END = "explorer.watcher.config.updated"

FILES = {
    ".gitignore": "build/\n*.log\n",
    "src/app.py": "needle = 1\nprint(needle, needle)\n",
    "src/deep/name.py": "# no match here\n",
    "src/notes.txt": "a needle\nNeedle twice: needle\n",
    "src/run.log": "needle in an ignored file\n",
    "build/out.txt": "needle built\n",
    "docs/é.md": "café needle\n",
    ".hidden/secret.txt": "needle\n",
}


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", FILES)


@pytest.fixture
def client(code_server, server_env, project):
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    opened = ExplorerClient(code_server.url, CLIENT)
    opened.wait_method(BOOTSTRAP_END)
    yield opened
    opened.close()


def search_batches(client, correlation_id):
    """The relayed notifications of one search, up to its done or error notification: the events of
    each "explorer.search.events" notification that holds some."""
    def ours(sent):
        batches = ([event for event in n["params"]["events"] if event["params"].get("correlationId") == correlation_id]
                   for n in sent if n["method"] == "explorer.search.events")
        return [batch for batch in batches if batch]

    def ended(sent):
        return any(event["method"] in ("search.job.done", "search.job.error") for batch in ours(sent) for event in batch)

    return ours(client.wait_for(ended))


def search_events(client, correlation_id):
    return [event for batch in search_batches(client, correlation_id) for event in batch]


def test_file_search_lists_what_rg_lists_in_the_project_and_its_folders(client, server_env, project):
    ack = client.request("explorer.search.files", {"query": "", "maxResults": 10_000})
    assert set(ack["result"]["files"]) == set(rg(server_env["HOME"], project, "--files").split())
    assert set(ack["result"]["folders"]) == {"src", "src/deep", "docs"}
    assert ack["result"]["truncated"] is False and ack["result"]["count"] == 7
    # A folder of the project is its own root; the project's ignore rules still apply there.
    ack = client.request("explorer.search.files", {"path": "src", "query": "", "maxResults": 10_000})
    assert set(ack["result"]["files"]) == {"app.py", "deep/name.py", "notes.txt"}
    ack = client.request("explorer.search.files", {"path": ".", "query": "NAME"})
    assert (ack["result"]["files"], ack["result"]["folders"]) == (["src/deep/name.py"], [])
    # A limit that cuts the listing says so.
    assert client.request("explorer.search.files", {"query": "", "maxResults": 2})["result"]["truncated"] is True


@pytest.mark.parametrize("params, expected", [
    ({"path": ".."}, "outside the project"),
    ({"path": "src/../../x"}, "outside the project"),
    ({"path": 3}, "path must be a non-empty string"),
])
def test_a_file_search_outside_the_project_is_refused(client, project, params, expected):
    (project.parent / "x").mkdir()
    ack = client.request("explorer.search.files", {"query": "", **params})
    assert expected in ack["error"]["message"]


def test_file_search_errors_keep_the_service_code(client, project):
    ack = client.request("explorer.search.files", {"query": "", "includePatterns": ["[a"]})
    assert ack["error"]["data"] == {"code": "search.invalidPattern"}
    ack = client.request("explorer.search.files", {"maxResults": 3})
    assert ack["error"]["data"] == {"code": "protocol.invalidParams"}


def counts_of(events):
    counts = {}
    for event in events:
        if event["method"] == "search.job.result":
            for file in event["params"]["result"]["files"]:
                counts[file["relativePath"]] = counts.get(file["relativePath"], 0) + len(file["matches"])
    return counts


@pytest.mark.parametrize("options, rg_args", [
    ({"query": "needle"}, ["-i", "-F", "needle"]),
    ({"query": "needle", "isCaseSensitive": True}, ["-F", "needle"]),
    ({"query": "Needle", "isCaseSensitive": True, "isWholeWords": True}, ["-w", "-F", "Needle"]),
    ({"query": "ne+dle", "isRegex": True, "includePatterns": ["**/*.py", "**/*.py/**"]},
     ["-i", "-g", "*.py", "ne+dle"]),
    ({"query": "needle", "excludePatterns": ["**/src", "**/src/**"]}, ["-i", "-F", "-g", "!src", "needle"]),
])
def test_a_content_search_job_reports_what_rg_counts(client, server_env, project, options, rg_args):
    started = client.request("explorer.search.start", {**options, "correlationId": "c1"})["result"]
    assert started["status"] == "running" and started["opId"].startswith("explorer-search-")
    events = search_events(client, "c1")
    done = events[-1]
    assert done["method"] == "search.job.done" and done["params"]["cancelled"] is False
    assert {event["params"]["jobId"] for event in events} == {started["jobId"]}
    sequences = [event["params"]["sequence"] for event in events]
    assert sequences == sorted(sequences)
    counts = counts_of(events)
    assert counts == rg_counts(server_env["HOME"], project, *rg_args)
    assert done["params"]["matchesFound"] == sum(counts.values())


def test_a_bad_expression_ends_the_job_with_the_services_message(client):
    client.request("explorer.search.start", {"query": "(", "isRegex": True, "correlationId": "bad"})
    *before, error = search_events(client, "bad")
    assert {event["method"] for event in before} <= {"search.job.progress"}
    assert error["method"] == "search.job.error"
    assert error["params"]["code"] == "search.invalidRegex" and error["params"]["message"]


def test_jobs_reach_only_the_client_that_started_them(client, code_server):
    other = ExplorerClient(code_server.url, OTHER)
    try:
        other.wait_method(BOOTSTRAP_END)
        started = client.request("explorer.search.start", {"query": "needle", "correlationId": "mine"})["result"]
        search_events(client, "mine")
        assert not [n for n in other.notifications if n["method"] == "explorer.search.events"]
        # Another window cannot cancel it, and a finished job is no longer running.
        assert "no running search" in other.request("explorer.search.cancel", {"jobId": started["jobId"]})["error"]["message"]
        assert "no running search" in client.request("explorer.search.cancel", {"jobId": started["jobId"]})["error"]["message"]
    finally:
        other.close()


def test_a_running_search_is_cancelled(client, project):
    for rel, text in SLOW_FILES.items():
        (project / rel).parent.mkdir(exist_ok=True)
        (project / rel).write_text(text)
    started = client.request("explorer.search.start", {"query": SLOW_QUERY, "isRegex": True, "correlationId": "long",
                                                       "searchThreads": 1})["result"]
    cancelled = client.request("explorer.search.cancel", {"jobId": started["jobId"]})
    events = search_events(client, "long")
    assert cancelled["result"]["status"] == "cancelling" and cancelled["result"]["jobId"] == started["jobId"]
    assert events[-1]["method"] == "search.job.done" and events[-1]["params"]["cancelled"] is True


def test_a_cancelled_search_is_no_longer_running_once_it_ends(client, project):
    for rel, text in SLOW_FILES.items():
        (project / rel).parent.mkdir(exist_ok=True)
        (project / rel).write_text(text)
    started = client.request("explorer.search.start", {"query": SLOW_QUERY, "isRegex": True, "correlationId": "stop",
                                                       "searchThreads": 1})["result"]
    client.request("explorer.search.cancel", {"jobId": started["jobId"]})
    search_events(client, "stop")
    # The worker relays the job's end to the page and tells the app, which forgets the job.
    for _ in range(50):
        again = client.request("explorer.search.cancel", {"jobId": started["jobId"]})
        if "error" in again:
            break
    assert "no running search" in again["error"]["message"]


MANY_FILES = 450  # more result pages than one relayed notification carries


def test_hundreds_of_pages_reach_the_page_whole_in_order_and_counted(client, server_env, project):
    for i in range(MANY_FILES):
        (project / "many").mkdir(exist_ok=True)
        (project / "many" / f"{i:03}.txt").write_text("needle\n" * (i % 3 + 1))
    client.request("explorer.search.start", {"query": "needle", "includePatterns": ["many/**"], "correlationId": "m"})
    batches = search_batches(client, "m")
    assert max(len(batch) for batch in batches) <= 200
    events = [event for batch in batches for event in batch]
    sequences = [event["params"]["sequence"] for event in events]
    assert sequences == sorted(set(sequences))
    done = events[-1]
    assert done["method"] == "search.job.done" and done["params"]["cancelled"] is False
    counts = counts_of(events)
    assert counts == rg_counts(server_env["HOME"], project, "-i", "-F", "-g", "many/**", "needle")
    assert len(counts) == MANY_FILES
    assert (done["params"]["filesMatched"], done["params"]["matchesFound"]) == (MANY_FILES, sum(counts.values()))


@pytest.mark.parametrize("limit, reason, total, per_file", [
    ({"maxMatchesPerFile": 1}, "maxMatchesPerFile", 3, 1),  # each file's page cut to its first match
    # The first two matches found, from whichever files the search reached first.
    ({"maxMatchesTotal": 2}, "matchLimit", 2, 2),
])
def test_a_limit_cuts_the_pages_rows_and_the_end_says_so(client, limit, reason, total, per_file):
    client.request("explorer.search.start", {"query": "needle", "correlationId": "cut", **limit})
    events = search_events(client, "cut")
    done = events[-1]["params"]
    counts = counts_of(events)
    assert (done["truncated"], done["truncatedReason"]) == (True, reason)
    assert sum(counts.values()) == done["matchesFound"] == total
    assert max(counts.values()) <= per_file
    assert all(set(event["params"]["result"]) == {"files"} for event in events if event["method"] == "search.job.result")


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def test_replace_is_prepared_applied_and_guarded_by_the_files_hash(client, project):
    client.request("explorer.search.start", {"query": "needle", "correlationId": "r", "includePatterns": ["**/*.txt"]})
    [page] = [e["params"]["result"] for e in search_events(client, "r") if e["method"] == "search.job.result"]
    [file] = page["files"]
    original = (project / "src/notes.txt").read_bytes()
    assert file["sourceSha256"] == sha256(original)
    # Each match a row: line, column, length, snippet, its marked part, its first byte in the file.
    assert file["matches"] == [[1, 3, 6, "a needle", 2, 8, 2], [2, 1, 6, "Needle twice: needle", 0, 6, 9],
                               [2, 15, 6, "Needle twice: needle", 14, 20, 23]]
    ranges = [{"startByte": row[6], "endByte": row[6] + row[2]} for row in file["matches"][:2]]
    prepared = client.request("explorer.textEdits.prepareReplace", {
        "path": "src/notes.txt", "expectedSha256": sha256(original), "query": "needle", "isRegex": False,
        "isCaseSensitive": False, "isWholeWords": False, "replacement": "pin", "ranges": ranges})["result"]
    assert [edit["expectedText"] for edit in prepared["edits"]] == ["needle", "Needle"]
    applied = client.request("explorer.textEdits.apply", {"path": "src/notes.txt", "expectedSha256": sha256(original),
                                                          "edits": prepared["edits"]})["result"]
    expected = b"a pin\npin twice: needle\n"
    assert (project / "src/notes.txt").read_bytes() == expected
    assert applied["edit"]["content"] == expected.decode() and applied["edit"]["contentSha256"] == sha256(expected)
    # The same edits against the old hash are refused and change nothing.
    stale = client.request("explorer.textEdits.apply", {"path": "src/notes.txt", "expectedSha256": sha256(original),
                                                        "edits": prepared["edits"]})
    assert stale["error"]["data"] == {"code": "textEdit.staleContent"}
    stale = client.request("explorer.textEdits.prepareReplace", {
        "path": "src/notes.txt", "expectedSha256": sha256(original), "query": "needle", "isRegex": False,
        "isCaseSensitive": False, "isWholeWords": False, "replacement": "pin", "ranges": ranges})
    assert stale["error"]["data"] == {"code": "textEdit.staleContent"}
    assert (project / "src/notes.txt").read_bytes() == expected


def test_text_edits_are_refused_on_a_file_with_unsaved_edits_in_a_window(client, code_server, project):
    path = project / "src/notes.txt"
    original = path.read_bytes()
    edit = {"startByte": 2, "endByte": 8, "expectedText": "needle", "replacement": "pin"}
    editor = EditorClient(code_server.url, OTHER)
    try:
        base = editor.request("editor.open", {"path": str(path)})["result"]["base_sha256"]
        mirrored = editor.request("editor.mirror.publish", {"path": str(path), "content": "typed, not saved\n",
                                                            "base_sha256": base})
        assert mirrored["result"] == {"ok": True}
        for edits in ([edit], []):
            refused = client.request("explorer.textEdits.apply", {"path": "src/notes.txt",
                                                                  "expectedSha256": sha256(original), "edits": edits})
            assert refused["error"]["data"] == {"code": "explorer.unsavedDraft"}
            assert "src/notes.txt" in refused["error"]["message"]
        assert path.read_bytes() == original
        # The window's text back to the disk's: nothing is unsaved, and the edit goes through.
        editor.request("editor.mirror.publish", {"path": str(path), "content": original.decode(), "base_sha256": base})
        applied = client.request("explorer.textEdits.apply", {"path": "src/notes.txt", "expectedSha256": sha256(original),
                                                              "edits": [edit]})
        assert applied["result"]["edit"]["changed"] is True
        assert path.read_bytes() == original.replace(b"needle", b"pin", 1)
    finally:
        editor.close()


@pytest.mark.parametrize("path", ["../outside.txt", ".git/config", "/etc/hostname"])
def test_text_edits_stay_inside_the_project(client, project, path):
    (project.parent / "outside.txt").write_text("x\n")
    ack = client.request("explorer.textEdits.apply", {"path": path, "expectedSha256": "0" * 64, "edits": []})
    assert ack["error"]["data"] == {"code": "textEdit.invalidPath"}
    # The page cannot move the root either: a root it sends is replaced by the project's.
    ack = client.request("explorer.textEdits.apply", {"root": str(project.parent), "path": "outside.txt",
                                                      "expectedSha256": sha256(b"x\n"), "edits": []})
    assert ack["error"]["data"] == {"code": "textEdit.invalidPath"}
    assert (project.parent / "outside.txt").read_text() == "x\n"
