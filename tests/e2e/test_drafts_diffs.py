"""Git diffs of the drafts and diffs road in the real code-zov-worker launched by zov-server, with the
git CLI as the oracle: `collect_diff` against `git diff --numstat`, its five-second cache counted at the
pipe, and invalidation through a linked root."""

import os

import pytest

from apps_support import Api
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from test_git_client import GitCli, GitClient

pytestmark = requires_worker

COUNTING = """
diff_helper = importlib.import_module("app.apps.code_zov.diff_helper")
counts = sys.modules.get("zov_e2e_diff_counts")
if counts is None:
    import types
    counts = types.ModuleType("zov_e2e_diff_counts")
    counts.methods = []
    real_call = pipe_runtime.call
    def counted(method, *args, **kwargs):
        counts.methods.append(method)
        return real_call(method, *args, **kwargs)
    pipe_runtime.call = counted
    sys.modules["zov_e2e_diff_counts"] = counts
def hunk_requests():
    return counts.methods.count("git.diff.hunks")
"""


@pytest.fixture
def client(debug_code_server):
    start_code_app(Api(debug_code_server))
    return GitClient(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir))


@pytest.fixture
def cli(workdir):
    return GitCli(workdir / "githome")


def numstat(cli, root, *args):
    """(added, deleted) as `git diff --numstat` gives them; a binary file's dashes count as 0."""
    out = cli(root, "diff", "--numstat", *args, check=False).strip()
    added, deleted, _ = out.split("\t", 2)
    return (0 if added == "-" else int(added)), (0 if deleted == "-" else int(deleted))


def collect(client, root, rel, base=None):
    return client(f"diff_helper.collect_diff({str(root)!r}, {rel!r}, {base!r})", setup=COUNTING)


def requests(client):
    return client("hunk_requests()", setup=COUNTING)


def test_collect_diff_matches_git_numstat_for_modified_untracked_and_binary_files(client, cli, workdir):
    lines = "".join(f"line {n}\n" for n in range(1, 60))
    root = cli.repo(workdir / "diffs", {"a.txt": lines, "bin.dat": b"\x00\x01PNG\xff\x00\xfe\n", "keep.txt": "k\n"})
    (root / "a.txt").write_text(lines.replace("line 3\n", "line three\n").replace("line 40\n", "") + "tail\n")
    (root / "bin.dat").write_bytes(b"\x00\x02PNG\xff\x00\xfe\nmore\x00")
    (root / "new.txt").write_text("n1\nn2\nn3\n")

    modified = collect(client, root, "a.txt")
    assert (modified["summary"]["added"], modified["summary"]["deleted"]) == numstat(cli, root, "HEAD", "--", "a.txt")
    assert modified["summary"]["tracked"] is True and "error" not in modified
    assert sum(1 for h in modified["hunks"] for line in h["lines"] if line["type"] == "add") == 2

    untracked = collect(client, root, "new.txt")
    expected = numstat(cli, root, "--no-index", "/dev/null", "new.txt")
    assert (untracked["summary"]["added"], untracked["summary"]["deleted"]) == expected
    assert untracked["summary"]["tracked"] is False

    binary = collect(client, root, "bin.dat")
    assert (binary["summary"]["added"], binary["summary"]["deleted"]) == numstat(cli, root, "HEAD", "--", "bin.dat")
    assert binary["summary"]["tracked"] is True

    clean = collect(client, root, "keep.txt")
    assert clean == {"hunks": [], "summary": {"added": 0, "deleted": 0, "tracked": True}}


def test_one_hunks_request_per_file_and_base_within_five_seconds(client, cli, workdir):
    root = cli.repo(workdir / "cached", {"a.txt": "one\ntwo\n"})
    (root / "a.txt").write_text("one\n2\n")
    before = requests(client)
    first = collect(client, root, "a.txt")
    for base in (None, "", " HEAD "):
        assert collect(client, root, "a.txt", base) == first
    # A change on disk is not seen until the entry is invalidated.
    (root / "a.txt").write_text("one\n")
    assert collect(client, root, "a.txt") == first
    assert requests(client) - before == 1
    client(f"diff_helper.invalidate_diff_cache({str(root)!r}, 'a.txt')", setup=COUNTING)
    fresh = collect(client, root, "a.txt")
    assert (fresh["summary"]["added"], fresh["summary"]["deleted"]) == numstat(cli, root, "HEAD", "--", "a.txt")
    assert requests(client) - before == 2


def test_invalidation_through_a_linked_root(client, cli, workdir):
    root = cli.repo(workdir / "real", {"a.txt": "one\n", "b.txt": "bee\n"})
    link = workdir / "link"
    os.symlink(root, link)
    (root / "a.txt").write_text("ONE\n")
    before = requests(client)
    collect(client, link, "a.txt")
    collect(client, root, "a.txt")
    collect(client, root, "b.txt")
    assert requests(client) - before == 2
    (root / "a.txt").write_text("ONE\nTWO\n")
    client(f"diff_helper.invalidate_diff_cache({str(link)!r})", setup=COUNTING)
    fresh = collect(client, root, "a.txt")
    assert (fresh["summary"]["added"], fresh["summary"]["deleted"]) == numstat(cli, root, "HEAD", "--", "a.txt")
    collect(client, link, "b.txt")
    assert requests(client) - before == 4
