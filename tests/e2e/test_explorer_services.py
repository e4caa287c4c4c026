"""The explorer's file services inside the real code-zov-worker launched by zov-server, driven
through runtime debugging (blocking calls off the loop through asyncio.to_thread), against real
files and the git command line."""

import hashlib
import os
import stat

import pytest

from apps_support import Api, wait_for
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from test_git_client import GitCli, daemon_url, git_status
# Autouse here too: it stops the git daemons a test started.
from test_git_client import stop_daemons  # noqa: F401

pytestmark = requires_worker

PRELUDE = """
import importlib
file_ops = importlib.import_module("app.apps.code_zov.explorer.services.file_ops")
git = importlib.import_module("app.apps.code_zov.worker_services.git_service")
"""


class Explorer:
    def __init__(self, debug):
        self.debug = debug

    def run(self, call, setup=""):
        code = PRELUDE + setup + f"""
try:
    result = {{"value": await asyncio.to_thread(lambda: {call})}}
except Exception as error:
    result = {{"error": type(error).__name__, "message": str(error)}}
"""
        return self.debug.eval(code)

    def __call__(self, call, setup=""):
        outcome = self.run(call, setup)
        assert "value" in outcome, outcome
        return outcome["value"]


@pytest.fixture
def explorer(debug_code_server):
    start_code_app(Api(debug_code_server))
    return Explorer(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir))


@pytest.fixture
def cli(workdir):
    return GitCli(workdir / "githome")


def working_status(view, path):
    """The working-state status the explorer shows: a staged path is "staged", or "staged_modified"
    when it also has unstaged or untracked changes."""
    if path in view["staged"]:
        return "staged_modified" if path in view["unstaged"] or path in view["untracked"] else "staged"
    return view["statuses"].get(path, "clean")


UNMERGED = {"DD", "AU", "UD", "UA", "DU", "AA", "UU"}


def porcelain_v1(cli, root):
    """Path -> the two-letter code of `git status --porcelain=v1 -z`."""
    fields = cli(root, "status", "--porcelain=v1", "-z", "-uall").split("\0")
    codes = {}
    index = 0
    while index < len(fields):
        field = fields[index]
        index += 1
        if not field:
            continue
        codes[field[3:]] = field[:2]
        if field[0] in "RC":
            index += 1  # the original path
    return codes


def test_listing_against_lstat_and_git(explorer, cli, workdir):
    root = cli.repo(workdir / "repo", {"tracked.txt": "t\n", "gone.txt": "g\n", "both.txt": "b\n", "move.txt": "m\n",
                                       "sub/inner.py": "x\n", ".hidden": "h\n", ".gitignore": "*.log\n",
                                       "clash.txt": "base\n"})
    cli(root, "checkout", "-q", "-b", "theirs")
    (root / "clash.txt").write_text("theirs\n")
    cli(root, "commit", "-q", "-am", "theirs")
    cli(root, "checkout", "-q", "main")
    (root / "clash.txt").write_text("ours\n")
    cli(root, "commit", "-q", "-am", "ours")
    cli(root, "merge", "-q", "theirs", check=False)
    outside = workdir / "outside"
    outside.mkdir()
    (root / "tracked.txt").write_text("changed\n")
    (root / "both.txt").write_text("staged\n")
    cli(root, "add", "both.txt")
    (root / "both.txt").write_text("and unstaged\n")
    (root / "gone.txt").unlink()
    cli(root, "mv", "move.txt", "moved.txt")
    (root / "new.txt").write_text("new\n")
    (root / "ignored.log").write_text("i\n")
    (root / "Case").write_text("C")
    (root / "case").write_text("c")
    (root / "ünïcode.md").write_text("u")
    (root / "run.sh").write_text("#!/bin/sh\n")
    os.chmod(root / "run.sh", 0o4755)
    (root / "link-in").symlink_to(root / "tracked.txt")
    (root / "link-out").symlink_to(outside)
    (root / "link-dir").symlink_to(root / "sub")
    (root / "sub" / "fresh.txt").write_text("f\n")
    explorer(f"file_ops.set_project_root({str(root)!r}) and None")
    explorer(f"git.get_statuses_for_root({str(root)!r})")
    listing = explorer("file_ops.list_dir('.')")
    assert listing["cwd"] == "."
    names = [entry["name"] for entry in listing["entries"]]
    expected = sorted(os.listdir(root), key=lambda name: ((root / name).is_dir() and not (root / name).is_symlink(),))
    assert set(names) == set(os.listdir(root))
    folders = [entry["name"] for entry in listing["entries"] if entry["kind"] == "dir"]
    assert folders == sorted((n for n in expected if (root / n).is_dir() and not (root / n).is_symlink()), key=str.lower)
    assert names[len(folders):] == sorted(names[len(folders):], key=str.lower)
    view = git_status(cli, root)
    for entry in listing["entries"]:
        info = os.lstat(root / entry["name"])
        assert entry["rel"] == entry["name"]
        assert entry["isSymlink"] == stat.S_ISLNK(info.st_mode), entry
        assert entry["mode"] == f"0o{stat.S_IMODE(info.st_mode):o}" or entry["isSymlink"], entry
        if entry["kind"] == "file" and not entry["isSymlink"]:
            assert (entry["size"], entry["mtime"]) == (info.st_size, int(info.st_mtime)), entry
            assert entry["actualGitStatus"] == working_status(view, entry["name"]), entry
    by_name = {entry["name"]: entry for entry in listing["entries"]}
    assert by_name["run.sh"]["mode"] == "0o4755" and by_name["run.sh"]["isExecutable"]
    assert by_name["both.txt"]["actualGitFlags"] == ["staged_modified"]
    assert by_name["sub"]["actualGitFlags"] == ["untracked"] and by_name["sub"]["actualGitStatus"] == "untracked"
    assert by_name["new.txt"]["gitStatus"] == "untracked" and by_name["ignored.log"]["gitStatus"] == "clean"
    assert by_name["ünïcode.md"]["ext"] == "md"
    codes = porcelain_v1(cli, root)
    assert codes["clash.txt"] == "UU"
    conflicted = {name for name, code in codes.items() if code in UNMERGED and "/" not in name}
    assert {name for name, entry in by_name.items() if entry["actualGitStatus"] == "conflict"} == conflicted
    assert {name for name, entry in by_name.items() if entry["gitStatus"] == "conflict"} == conflicted
    outcome = explorer.run("file_ops.list_dir('link-out')")
    # the request path follows the link, so the file service refuses it before any conversion
    assert outcome == {"error": "PipeCallError", "message": "fs.outsideRoot: Path is outside the requested root"}


def test_file_operations_on_disk(explorer, workdir):
    root = workdir / "proj"
    (root / "src").mkdir(parents=True)
    (root / "src" / "a.txt").write_text("a")
    (root / "dst").mkdir()
    outside = workdir / "elsewhere"
    outside.mkdir()
    (outside / "in.txt").write_text("in")
    (outside / "mv.txt").write_text("mv")
    explorer(f"file_ops.set_project_root({str(root)!r}) and None")
    assert explorer("file_ops.create_directory('src', 'made')") == {"rel": "src/made", "name": "made"}
    assert (root / "src" / "made").is_dir()
    assert explorer("file_ops.create_file('src', 'f.txt')")["rel"] == "src/f.txt"
    assert (root / "src" / "f.txt").read_text() == ""
    assert explorer("file_ops.rename_entry('src/f.txt', 'g.txt')")["new_rel"] == "src/g.txt"
    assert (root / "src" / "g.txt").exists() and not (root / "src" / "f.txt").exists()
    copied = explorer(f"file_ops.copy_entry('src/a.txt', {str(root / 'dst')!r})")
    assert copied["dest_path"] == str(root / "dst" / "a.txt") and (root / "dst" / "a.txt").read_text() == "a"
    moved = explorer(f"file_ops.move_entry('src/g.txt', {str(root / 'dst')!r})")
    assert moved["new_path"] == str(root / "dst" / "g.txt") and not (root / "src" / "g.txt").exists()
    assert explorer(f"file_ops.copy_entry_inbound({str(outside / 'in.txt')!r}, 'dst')")["dest_rel"].endswith("in.txt")
    assert (root / "dst" / "in.txt").read_text() == "in" and (outside / "in.txt").exists()
    explorer(f"file_ops.move_entry_inbound({str(outside / 'mv.txt')!r}, 'dst')")
    assert (root / "dst" / "mv.txt").read_text() == "mv" and not (outside / "mv.txt").exists()
    batch = explorer("file_ops.batch_delete(['dst/in.txt', 'no/such', 'dst/mv.txt'])")
    assert [item["ok"] for item in batch["results"]] == [True, False, True]
    assert not (root / "dst" / "in.txt").exists() and not (root / "dst" / "mv.txt").exists()
    (root / "b1").write_text("1")
    (root / "b2").write_text("2")
    explorer(f"file_ops.batch_copy(['b1', 'b2'], {str(root / 'src')!r})")
    assert (root / "src" / "b1").exists() and (root / "b1").exists()
    explorer(f"file_ops.batch_move(['b1', 'b2'], {str(root / 'dst')!r})")
    assert (root / "dst" / "b2").read_text() == "2" and not (root / "b2").exists()
    assert explorer("file_ops.delete_entry('src')") == {"rel": "src", "deleted": True}
    assert not (root / "src").exists()
    project = explorer(f"file_ops.create_project({str(workdir)!r}, 'newproj')")
    assert project == {"path": str(workdir / "newproj")} and (workdir / "newproj").is_dir()


TRACKING = """
import sys
job_tracking = importlib.import_module("app.apps.code_zov.explorer.services.job_tracking")
state = sys.modules.setdefault("explorer_jobs_probe", type(sys)("explorer_jobs_probe"))
if not hasattr(state, "emits"):
    state.emits, state.refreshes, state.ids = [], [], set()
    async def emit(method, payload, reply_to=None):
        state.emits.append({"method": method, **payload})
    async def refresh():
        state.refreshes.append(1)
    state.runtime = await job_tracking.start_job_tracking(
        get_project_root=file_ops.get_project_root, tracked_job_ids=state.ids, emit_personal=emit,
        refresh_explorer_state=refresh)
"""


def test_jobs_reach_the_client_in_order_and_end_their_tracking(explorer, cli, workdir):
    bare = workdir / "jobs.git"
    cli(workdir, "init", "-q", "--bare", "-b", "main", str(bare))
    seed = cli.repo(workdir / "seed", {"s.txt": "s\n"})
    cli(seed, "push", "-q", str(bare), "main")
    url = daemon_url(workdir, bare)
    root = workdir / "clone"
    cli(workdir, "clone", "-q", url, str(root))
    explorer(f"file_ops.set_project_root({str(root)!r}) and None")
    assert explorer("state.runtime is not None", setup=TRACKING)

    def run_job(start, op_id):
        explorer(f"state.ids.add({op_id!r})", setup=TRACKING)
        explorer(start, setup=TRACKING)
        events = wait_for(lambda: (found := [e for e in explorer("list(state.emits)", setup=TRACKING)
                                             if e["id"] == op_id]) and found[-1]["status"] == "succeeded" and found,
                          timeout=60, interval=0.2)
        assert {event["method"] for event in events} == {"explorer.job.progress"}
        assert all(event["status"] != "succeeded" for event in events[:-1])
        assert op_id not in explorer("sorted(state.ids)", setup=TRACKING)
        return events

    (root / "pushed.txt").write_text("p\n")
    cli(root, "add", "pushed.txt")
    cli(root, "commit", "-q", "-m", "p")
    run_job(f"git.start_push_job({str(root)!r}, remote='origin', branch='main', force=False, op_id='op-push')",
            "op-push")
    assert cli.out(bare, "rev-parse", "main") == cli.out(root, "rev-parse", "HEAD")

    cli(seed, "pull", "-q", str(bare), "main")
    (seed / "theirs.txt").write_text("t\n")
    cli(seed, "add", "theirs.txt")
    cli(seed, "commit", "-q", "-m", "t")
    cli(seed, "push", "-q", str(bare), "main")
    explorer(f"git.get_statuses_for_root({str(root)!r})")
    run_job(f"git.start_pull_job({str(root)!r}, remote='origin', branch='main', rebase=False, op_id='op-pull')",
            "op-pull")
    assert (root / "theirs.txt").exists()
    cached = explorer(f"git.get_cached_snapshot({str(root)!r})")
    assert cached is None or cached["statuses"] == git_status(cli, root)["statuses"]

    destination = workdir / "cloned"
    run_job(f"git.start_clone_job({str(workdir)!r}, url={url!r}, destination={str(destination)!r}, branch=None, "
            f"depth=None, op_id='op-clone')", "op-clone")
    assert explorer("len(state.refreshes)", setup=TRACKING) == 1
    assert explorer("state.runtime.pipe_pump_task.done()",
                    setup=TRACKING + "await job_tracking.stop_job_tracking(state.runtime)\n")


def test_listing_against_a_selected_base(explorer, cli, workdir):
    root = cli.repo(workdir / "based", {"keep.txt": "k\n", "old.txt": "o\n", "sub/deep.txt": "d\n"})
    base = cli.out(root, "rev-parse", "HEAD")
    (root / "old.txt").unlink()
    (root / "keep.txt").write_text("changed\n")
    (root / "sub" / "deep.txt").write_text("changed\n")
    (root / "added.txt").write_text("a\n")
    cli(root, "add", "-A")
    cli(root, "commit", "-q", "-m", "second")
    (root / "loose.txt").write_text("u\n")
    (root / "staged.txt").write_text("s\n")
    cli(root, "add", "staged.txt")
    setup = f"""
sidecar_module = importlib.import_module("app.apps.code_zov.project_sidecar")
comparison = importlib.import_module("app.apps.code_zov.explorer.services.git_comparison")
sidecar = sidecar_module.ProjectSidecar.load_or_create({str(root)!r})
sidecar.set_diff_base("first")
sidecar.save()
comparison.install({str(root)!r}, await asyncio.to_thread(comparison.compute, {str(root)!r}, "first", {base!r}))
"""
    explorer(f"file_ops.set_project_root({str(root)!r}) and None")
    listing = explorer("file_ops.list_dir('.')", setup=setup)
    words = {"M": "modified", "A": "added", "D": "deleted"}
    expected = {line.split("\t")[1]: words[line[0]]
                for line in cli.out(root, "diff", "--name-status", base).splitlines()}
    expected.update({path: "untracked" for path in cli.out(root, "ls-files", "--others", "--exclude-standard").split()})
    by_name = {entry["name"]: entry for entry in listing["entries"]}
    shown = {name: entry["gitStatus"] for name, entry in by_name.items() if entry["kind"] == "file"}
    assert shown == {name: expected.get(name, "clean") for name in shown}
    assert shown["added.txt"] == shown["staged.txt"] == "added"
    assert by_name["sub"]["gitStatus"] == "modified" and by_name["loose.txt"]["gitStatus"] == "untracked"
    assert by_name["keep.txt"]["actualGitStatus"] == "clean"
    outcome = explorer.run("comparison.require_head(" + repr(str(root)) + ")", setup=setup)
    assert outcome == {"error": "ValueError",
                       "message": "Return to HEAD view before staging, committing, or restoring files"}


REVIEW = """
import sys
review = importlib.import_module("app.apps.code_zov.explorer.review")
core_read = importlib.import_module("app.apps.code_zov.core_read")
diff_helper = importlib.import_module("app.apps.code_zov.diff_helper")
event_bus = importlib.import_module("app.apps.code_zov.worker_services.event_bus")
stores = importlib.import_module("app.apps.code_zov.stores")
store = stores.get_history_store()
probe = sys.modules.setdefault("explorer_review_probe", type(sys)("explorer_review_probe"))
if not hasattr(probe, "log"):
    # Every step of a save lands in one log in the order it happened; the real calls still run.
    probe.log = []
    def recorder(name, real):
        def call(*args, **kwargs):
            answer = real(*args, **kwargs)
            probe.log.append([name, [str(arg) for arg in args], answer])
            return answer
        return call
    diff_helper.invalidate_diff_cache = recorder("invalidate", diff_helper.invalidate_diff_cache)
    file_ops.mark_git_cache_dirty = recorder("mark_git_cache_dirty", file_ops.mark_git_cache_dirty)
    for name in ("clear_cached_document", "get_document_revision", "advance_document_revision"):
        setattr(store, name, recorder(name, getattr(store, name)))
    def on_core_event(event):
        if event["type"] in ("save_ack", "diff_changed"):
            sha = event["meta"]["sha256"] if event["type"] == "save_ack" else event["sha256"]
            probe.log.append([event["type"], [event["path"]], sha])
    probe.on_core_event = on_core_event
    async def on_saved(event):
        probe.log.append(["FileSaved", [event.payload["fileSaved"]["path"]], event.payload["fileSaved"]])
    event_bus.subscribe(event_bus.EventType.FileSaved, on_saved)
"""


def test_review_lists_saves_and_discards_drafts_of_the_history_store(explorer, workdir):
    root = workdir.resolve() / "reviewed"
    (root / "folder").mkdir(parents=True)
    (root / "a.txt").write_text("disk a\n")
    (root / "b.txt").write_text("disk b\n")
    os.chmod(root / "a.txt", 0o640)
    explorer(f"file_ops.set_project_root({str(root)!r}) and None")

    def sha(text):
        return hashlib.sha256(text.encode()).hexdigest()

    def draft(path, content, base=""):
        explorer(f"store.upsert_cached_document({str(root)!r}, {str(path)!r}, {content!r}, {base!r}, 'r', 's', 'sr', "
                 f"1, 2) and None", setup=REVIEW)

    def awaited(expression):
        return explorer.debug.eval(PRELUDE + REVIEW + f"result = await {expression}\n")

    draft(root / "a.txt", "draft a\n", sha("disk a\n"))
    draft(root / "b.txt", "draft b\n", sha("b as it was\n"))
    draft(root / "gone.txt", "draft of a deleted file\n", sha("deleted\n"))
    draft(root / "folder", "a file once\n")
    draft(workdir / "outside.txt", "outside\n")

    listed = {entry["rel"]: entry for entry in awaited(f"review.list_reviews({str(root)!r})")}
    assert set(listed) == {"a.txt", "b.txt", "gone.txt", "folder"}
    assert all(entry["path"] == str(root / rel) and entry["has_draft"] for rel, entry in listed.items())
    assert [(line["type"], line["text"]) for line in listed["a.txt"]["hunks"][0]["lines"]] == [
        ("del-draft", "disk a"), ("add-draft", "draft a")]
    assert listed["gone.txt"]["hunks"][0]["lines"] == [{"type": "add-draft", "text": "draft of a deleted file"}]
    assert listed["folder"]["hunks"] == []
    light = awaited(f"review.list_reviews({str(root)!r}, lightweight=True)")
    assert {entry["rel"]: entry["hunks"] for entry in light} == {rel: [] for rel in listed}

    draft(root / "c.txt", "new file c\n")
    for rel in ("a.txt", "b.txt", "c.txt"):
        explorer(f"core_read.subscribe({str(root / rel)!r}, 'review_probe', probe.on_core_event) and None",
                 setup=REVIEW)
    outcome = awaited(f"review.save_reviews({str(root)!r}, ['a.txt', 'b.txt', 'none.txt', 'c.txt'])")
    assert outcome == {"saved_count": 2, "errors": ["b.txt: Base SHA256 mismatch"]}
    assert (root / "a.txt").read_text() == "draft a\n" and (root / "c.txt").read_text() == "new file c\n"
    assert stat.S_IMODE((root / "a.txt").stat().st_mode) == 0o640
    assert (root / "b.txt").read_text() == "disk b\n"
    kept = explorer(f"store.get_cached_document({str(root)!r}, {str(root / 'b.txt')!r})", setup=REVIEW)
    assert kept["content"] == "draft b\n"
    for rel in ("a.txt", "c.txt"):
        assert explorer(f"store.get_cached_document({str(root)!r}, {str(root / rel)!r})", setup=REVIEW) is None

    log = wait_for(lambda: (entries := explorer("list(probe.log)", setup=REVIEW))
                   and sum(entry[0] == "FileSaved" for entry in entries) == 2 and entries)
    # the saved file's announcement is published from a task, so it may come after the next file's steps
    steps = [entry for entry in log if entry[0] != "FileSaved"]
    per_file = []
    for rel in ("a.txt", "c.txt"):
        digest = hashlib.sha256((root / rel).read_bytes()).hexdigest()
        per_file += [["save_ack", str(root / rel), digest], ["diff_changed", str(root / rel), digest],
                     ["invalidate", rel], ["clear_cached_document", str(root / rel), True],
                     ["get_document_revision", str(root / rel)]]
    per_file.append(["mark_git_cache_dirty", str(root)])
    seen = []
    for name, args, answer in steps:
        path = args[0] if name in ("save_ack", "diff_changed", "mark_git_cache_dirty") else args[-1]
        seen.append([name, path] + ([answer] if name in ("save_ack", "diff_changed", "clear_cached_document") else []))
    assert seen == per_file
    revisions = {args[-1]: answer for name, args, answer in steps if name == "get_document_revision"}
    saved = [(position, entry[2]) for position, entry in enumerate(log) if entry[0] == "FileSaved"]
    assert [fact["relativePath"] for _, fact in saved] == ["a.txt", "c.txt"]
    for position, fact in saved:
        path = root / fact["relativePath"]
        revision_at = next(i for i, entry in enumerate(log)
                           if entry[0] == "get_document_revision" and entry[1][-1] == str(path))
        assert position > revision_at
        assert fact["path"] == str(path) and fact["documentRevision"] == revisions[str(path)]
        assert fact["sha256"] == hashlib.sha256(path.read_bytes()).hexdigest()

    draft(root / "d.txt", "never saved\n")
    explorer("probe.log.clear()", setup=REVIEW)
    assert awaited(f"review.discard_reviews({str(root)!r}, ['d.txt', 'b.txt', 'nothing.txt'])") == {
        "discarded_count": 2}
    assert not (root / "d.txt").exists() and (root / "b.txt").read_text() == "disk b\n"
    assert {entry["rel"] for entry in awaited(f"review.list_reviews({str(root)!r})")} == {"gone.txt", "folder"}
    # b.txt's draft is gone with the discard: nothing is saved, and the git cache is still marked once
    assert awaited(f"review.save_reviews({str(root)!r}, ['b.txt', 'd.txt'])") == {"saved_count": 0, "errors": []}
    assert [entry[0] for entry in explorer("list(probe.log)", setup=REVIEW)].count("mark_git_cache_dirty") == 1
