"""Framework methods no page of the code app calls, sent by the real worker through its pipe to the
real server: the hunk edits (`fs.textEdits.reverseHunk`, `fs.textEdits.prepareHunk`), the refresh
of named changed files (`search.changes.paths`) and the search benchmark (`search.benchmark.run`).
Each answers its work and its main refusals; the git CLI and hashlib are the oracles."""

import hashlib
import re
import subprocess

import pytest

from apps_support import Api
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app

pytestmark = requires_worker

FS = (2100, "service.fs")
SEARCH = (2300, "service.search")

CALL_PRELUDE = "from app.libs import pipe_runtime\n"
CALL = """
try:
    result = {"result": await pipe_runtime.call_async(method, params, target_nid=nid, target_name=name,
                                                       timeout_seconds=60.0)}
except pipe_runtime.PipeCallError as error:
    result = {"error": {"code": error.code, "message": error.error.message}}
"""


@pytest.fixture
def call(debug_code_server):
    """Sends one request from the worker to the server: {"result": ...} or {"error": {code, message}}."""
    start_code_app(Api(debug_code_server))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)

    def send(service, method, params):
        nid, name = service
        return debug.eval_bound(CALL_PRELUDE, CALL, method=method, params=params, nid=nid, name=name)
    return send


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def git(cwd, *args):
    return subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.com", *args], cwd=cwd, check=True,
                          capture_output=True, text=True, timeout=60).stdout


def repository(root, files):
    """A repository at `root` with `files` in one commit; answers the commit's id."""
    root.mkdir(parents=True)
    git(root, "init", "-q", "-b", "main")
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "base")
    return git(root, "rev-parse", "HEAD").strip()


def refused(answer):
    return answer["error"]["code"], answer["error"]["message"]


BASELINE = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n"
# Two hunks: a line changed near the start, a line added near the end.
CONTENT = "one\nTWO\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\neleven\n"


def reverse_hunk(**fields):
    return {"dto": "ReverseHunkRequest", "version": 1, "baseline": BASELINE, "content": CONTENT,
            "expectedSha256": sha256(CONTENT), "hunkIndex": 0, **fields}


def apply_edits(text, edits):
    data = text.encode()
    for edit in sorted(edits, key=lambda e: e["startByte"], reverse=True):
        assert data[edit["startByte"]:edit["endByte"]].decode() == edit["expectedText"]
        data = data[:edit["startByte"]] + edit["replacement"].encode() + data[edit["endByte"]:]
    return data.decode()


def test_reverse_hunk_gives_the_edit_that_reverts_one_hunk_and_refuses_a_stale_or_missing_one(call):
    first = call(FS, "fs.textEdits.reverseHunk", reverse_hunk())["result"]
    assert first == {"dto": "ReverseHunkResult", "version": 1, "sourceSha256": sha256(CONTENT),
                     "baselineSha256": sha256(BASELINE),
                     "edits": [{"startByte": 0, "endByte": 24, "expectedText": "one\nTWO\nthree\nfour\nfive\n",
                                "replacement": "one\ntwo\nthree\nfour\nfive\n"}]}
    # The added line, with its lines of context: reverting it deletes it. Upper-case hex is the same hash.
    second = call(FS, "fs.textEdits.reverseHunk", reverse_hunk(hunkIndex=1, expectedSha256=sha256(CONTENT).upper()))
    [edit] = second["result"]["edits"]
    assert apply_edits(CONTENT, [edit]) == CONTENT.replace("eleven\n", "")
    # The main refusals: content the caller no longer has, a hunk the diff does not have, no record.
    cases = [
        (reverse_hunk(expectedSha256=sha256(BASELINE)), ("textEdit.staleContent", "Text-edit validation failed")),
        (reverse_hunk(expectedSha256=sha256(CONTENT)[:63]), ("textEdit.staleContent", "Text-edit validation failed")),
        (reverse_hunk(hunkIndex=2), ("textEdit.invalidRange", "Text-edit validation failed")),
        (reverse_hunk(content=BASELINE, expectedSha256=sha256(BASELINE)),
         ("textEdit.invalidRange", "Text-edit validation failed")),
        (reverse_hunk(dto="PrepareHunkRequest"), ("textEdit.invalidContract", "Text-edit validation failed")),
        ({"baseline": BASELINE}, ("protocol.invalidParams", "Invalid text-edit request")),
    ]
    for params, refusal in cases:
        assert refused(call(FS, "fs.textEdits.reverseHunk", params)) == refusal, params


def prepare_hunk(root, commit, sha, **fields):
    return {"dto": "PrepareHunkRequest", "version": 1, "root": str(root), "path": "notes.txt", "commit": commit,
            "expectedSha256": sha, "hunkIndex": 0, **fields}


def test_prepare_hunk_reverts_a_files_hunk_against_a_commit_and_refuses_what_is_no_commit_or_repository(call,
                                                                                                        workdir):
    root = workdir / "repo"
    commit = repository(root, {"notes.txt": BASELINE})
    (root / "notes.txt").write_text(CONTENT)
    prepared = call(FS, "fs.textEdits.prepareHunk", prepare_hunk(root, commit, sha256(CONTENT)))["result"]
    assert prepared["sourceSha256"] == sha256(CONTENT) and prepared["baselineSha256"] == sha256(BASELINE)
    # The edit, applied guarded by its hash, takes the hunk back: git sees the other hunk alone.
    applied = call(FS, "fs.textEdits.apply", {"dto": "DiskEditsRequest", "version": 1, "root": str(root),
                                              "path": "notes.txt", "expectedSha256": prepared["sourceSha256"],
                                              "edits": prepared["edits"]})
    assert applied["result"]["dto"] == "DiskEditsResult", applied
    assert (root / "notes.txt").read_text() == BASELINE + "eleven\n"
    assert git(root, "diff", "--numstat") == "1\t0\tnotes.txt\n"

    elsewhere = workdir / "plain"
    elsewhere.mkdir()
    (elsewhere / "notes.txt").write_text(CONTENT)
    now = sha256((root / "notes.txt").read_text())
    cases = [
        (prepare_hunk(root, "g" * 40, now), "textEdit.invalidContract"),
        (prepare_hunk(root, commit[:39], now), "textEdit.invalidContract"),
        (prepare_hunk(root, "0" * 40, now), "textEdit.invalidContract"),
        (prepare_hunk(elsewhere, commit, sha256(CONTENT)), "textEdit.invalidPath"),
        (prepare_hunk(root, commit, now, path="../plain/notes.txt"), "textEdit.invalidPath"),
        (prepare_hunk(root, commit, sha256(CONTENT)), "textEdit.staleContent"),
    ]
    for params, code in cases:
        assert refused(call(FS, "fs.textEdits.prepareHunk", params)) == (code, "Text-edit validation failed"), params
    assert (root / "notes.txt").read_text() == BASELINE + "eleven\n"


def test_changes_paths_renders_the_named_files_with_restore_tokens_and_refuses_too_many_or_a_folder(call, workdir):
    root = workdir / "repo"
    commit = repository(root, {"notes.txt": BASELINE, "same.txt": "unchanged\n", "dir/inner.txt": "x\n"})
    (root / "notes.txt").write_text(CONTENT)
    (root / "new.txt").write_text("brand new\n")
    request = {"root": str(root), "base": commit, "paths": ["notes.txt", "same.txt", "new.txt"]}
    rendered = call(SEARCH, "search.changes.paths", request)["result"]
    assert rendered["removed"] == ["same.txt"]
    notes, new = rendered["updates"]
    assert (notes["rel"], notes["path"], notes["label"], notes["status"], notes["statusText"]) == (
        "notes.txt", str(root / "notes.txt"), "notes.txt", "M", "Modified")
    assert (new["rel"], new["status"], new["statusText"]) == ("new.txt", "?", "Untracked")
    # Each hunk of the modified file carries what reverts it.
    assert [hunk["restore"] for hunk in notes["hunks"]] == [
        {"commit": commit, "sourceSha256": sha256(CONTENT), "hunkIndex": index} for index in (0, 1)]
    token = notes["hunks"][1]["restore"]
    reverted = call(FS, "fs.textEdits.prepareHunk", prepare_hunk(root, token["commit"], token["sourceSha256"],
                                                                  hunkIndex=token["hunkIndex"]))["result"]
    assert apply_edits(CONTENT, reverted["edits"]) == CONTENT.replace("eleven\n", "")

    too_many = dict(request, paths=[f"f{n}.txt" for n in range(41)])
    assert refused(call(SEARCH, "search.changes.paths", too_many)) == (
        "search.failed", "At most 40 changed paths are allowed")
    folder = dict(request, paths=["notes.txt", "dir"])
    assert refused(call(SEARCH, "search.changes.paths", folder)) == (
        "search.failed", "Directory change requires result refresh")
    assert call(SEARCH, "search.changes.paths", {"root": str(root), "paths": []})["error"]["code"] == \
        "protocol.invalidParams"


BUILT_IN = ["raw-import", "include-py", "exclude-ts", "include-under-exclude-ts"]


def test_the_search_benchmark_runs_its_suite_or_the_cases_given_and_refuses_an_unknown_mode(call, workdir):
    # The filters match full paths too: this root's name lets every file through "*_*".
    tree = workdir / "bench_tree"
    files = {"a.py": "import os\nimport sys\n", "b.ts": "import x from 'y';\n", "c_d.py": "import re\n",
             "e.txt": "nothing here\n"}
    for rel, text in files.items():
        (tree / rel).parent.mkdir(parents=True, exist_ok=True)
        (tree / rel).write_text(text)
    suite = call(SEARCH, "search.benchmark.run", {"root": str(tree)})["result"]
    assert (suite["dto"], suite["version"], suite["mode"], suite["status"]) == (
        "SearchBenchmarkSuiteResult", 1, "genericSuite", "ok")
    assert re.fullmatch(r"search-benchmark-\d+", suite["suiteId"]), suite["suiteId"]
    assert suite["startedAtMs"] <= suite["finishedAtMs"]
    assert [case["caseId"] for case in suite["cases"]] == BUILT_IN
    # What each case found: the "import" lines of the files its patterns leave.
    found = {case["caseId"]: (case["tarnik"]["filesMatched"], case["tarnik"]["matchesFound"])
             for case in suite["cases"]}
    assert found == {"raw-import": (3, 4), "include-py": (2, 3), "exclude-ts": (2, 3),
                     "include-under-exclude-ts": (2, 3)}
    assert {(case["lane"], case["status"]) for case in suite["cases"]} == {("tarnikOnly", "ok")}

    one = call(SEARCH, "search.benchmark.run", {"root": str(tree), "mode": "oneShot", "lanes": ["other"],
                                                "cases": [{"query": "sys"}, {"query": "(", "isRegex": True}]})
    one = one["result"]
    assert (one["mode"], one["status"]) == ("oneShot", "error")
    good, bad = one["cases"]
    assert (good["caseId"], good["status"], good["tarnik"]["matchesFound"], good["lane"]) == (
        "one-shot", "ok", 1, "tarnikOnly")
    assert bad["status"] == "error" and bad["error"] and bad["tarnik"]["firstResultMs"] is None

    cases = [
        ({"root": str(tree), "mode": "OneShot"}, ("search.invalidRequest", "unsupported search benchmark mode: OneShot")),
        ({"root": str(tree), "mode": "oneShot"},
         ("search.invalidRequest", "oneShot search benchmark requires at least one case")),
        ({"mode": "OneShot"}, ("search.missingRoot", "search request requires root or workspaceRoot")),
    ]
    for params, refusal in cases:
        assert refused(call(SEARCH, "search.benchmark.run", params)) == refusal, params
