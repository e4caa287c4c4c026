"""The app's own files and folders are the user's alone: folders made 0700, state files written 0600
whatever the umask, and what an earlier version left open to others narrowed without following links
or touching what another user owns."""

import os
import stat

import pytest

from app.libs.durable_files import replace_file, replace_file_unique
from app.libs.private_files import make_private_directories, narrow_to_owner, private_opener


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture
def open_umask():
    """The widest umask, so that only the modes the helpers ask for remain."""
    previous = os.umask(0)
    yield
    os.umask(previous)


def test_every_missing_folder_is_made_private_and_existing_ones_stay(tmp_path, open_umask):
    (tmp_path / "there").mkdir(mode=0o755)
    target = tmp_path / "there" / "a" / "b"
    make_private_directories(target)
    make_private_directories(target)
    assert [mode(p) for p in (tmp_path / "there", tmp_path / "there" / "a", target)] == [0o755, 0o700, 0o700]
    (tmp_path / "file").write_text("")
    for in_the_way in (tmp_path / "file", tmp_path / "file" / "below"):
        with pytest.raises(FileExistsError):
            make_private_directories(in_the_way)


@pytest.mark.parametrize("write", [
    lambda path: replace_file(path, b"new"),
    lambda path: replace_file(path, b"new", path.with_name("explicit.tmp")),
    lambda path: replace_file_unique(path, b"new", "state."),
    lambda path: (path.unlink(), open(path, "a", opener=private_opener).close()),
], ids=["replace_file", "explicit temporary", "replace_file_unique", "a new file through private_opener"])
def test_a_state_file_is_written_owner_only_whatever_was_there(tmp_path, open_umask, write):
    target = tmp_path / "state.json"
    target.write_text("old")
    target.chmod(0o644)
    # A temporary file a killed writer left open to others.
    for name in ("state.json.tmp", "explicit.tmp"):
        (tmp_path / name).write_text("half")
        (tmp_path / name).chmod(0o666)
    write(target)
    assert mode(target) == 0o600


# (entry below the root, what it is, its mode as an earlier version left it, its mode after)
LEFT = [
    ("", "folder", 0o755, 0o700),
    ("history.json", "file", 0o644, 0o600),
    ("projects", "folder", 0o755, 0o700),
    ("projects/p.drafts.json", "file", 0o664, 0o600),
    ("code_server/tool.sh", "file", 0o755, 0o700),
    ("code_server", "folder", 0o775, 0o700),
    ("private.json", "file", 0o600, 0o600),
    ("read-only.json", "file", 0o444, 0o400),
    ("sticky", "folder", 0o1777, 0o1700),
    # A folder closed to others hides what it holds: it is not walked.
    ("pending", "folder", 0o700, 0o700),
    ("pending/record", "file", 0o644, 0o644),
]


def test_what_was_left_open_is_narrowed_and_links_lead_nowhere(tmp_path):
    root, outside = tmp_path / "code_zov", tmp_path / "project"
    for path in (root / "projects", root / "code_server", root / "sticky", root / "pending", outside / "folder"):
        path.mkdir(parents=True)
    for rel, kind, _, _ in LEFT:
        if kind == "file":
            (root / rel).write_text("{}")
    (outside / "linked.txt").write_text("the user's")
    (outside / "folder" / "inner.txt").write_text("the user's")
    (root / "file-link").symlink_to(outside / "linked.txt")
    (root / "folder-link").symlink_to(outside / "folder")
    for path in (outside, outside / "folder", outside / "linked.txt", outside / "folder" / "inner.txt"):
        path.chmod(0o755 if path.is_dir() else 0o644)
    for rel, _, before, _ in reversed(LEFT):
        (root / rel).chmod(before)

    changed = narrow_to_owner(root, tmp_path / "missing")

    assert {rel: mode(root / rel) for rel, *_ in LEFT} == {rel: after for rel, _, _, after in LEFT}
    assert changed == sum(1 for _, _, before, after in LEFT if before != after)
    assert [mode(p) for p in (outside, outside / "folder", outside / "linked.txt", outside / "folder" / "inner.txt")] \
        == [0o755, 0o755, 0o644, 0o644]
    assert narrow_to_owner(root) == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_what_another_user_owns_is_left_as_it_is(tmp_path):
    root = tmp_path / "code_zov"
    root.mkdir(mode=0o700)
    theirs = root / "theirs.json"
    theirs.write_text("{}")
    theirs.chmod(0o644)
    os.chown(theirs, 65534, 65534)
    assert narrow_to_owner(root) == 0 and mode(theirs) == 0o644
