"""A save keeps the file's owner, group and mode on real files, as root and as another user
(`setpriv`): a file the user may not write is refused and stays as it was; another user's file, or
one of a group the user is not in, is written in place; a full disk (a small tmpfs) says so and
leaves the old text whole; an in-place write killed at each step leaves a file that the next write
into the folder makes whole again."""

import hashlib
import os
import shutil
import stat
import subprocess
import time
from pathlib import Path

import pytest

from app.tests.documents.support import AS_NOBODY, NOBODY, results, run_script, shared_directory, traced

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="files of other users and mounts need root")

OLD = "old content, the user's own words\n" * 20
NEW = "new content\n"
USERS = 100  # a group that nobody is given in one row
AS_NOBODY_IN_USERS = ["setpriv", f"--reuid={NOBODY.pw_uid}", f"--regid={NOBODY.pw_gid}", f"--groups={USERS}"]
AS_ROOT: list[str] = []

SAVE = """
import errno
from app.apps.code_zov.core_write import write_full
try:
    write_full({root!r}, "a.txt", {content!r})
    report({{"ok": True}})
except Exception as error:
    report({{"error": str(error), "cause": errno.errorcode.get(getattr(error.__cause__, "errno", None))}})
"""


def save(root: Path, content: str, prefix: list[str]) -> list:
    completed = run_script(SAVE.format(root=str(root), content=content), prefix)
    assert results(completed), completed.stderr
    return results(completed)


@pytest.fixture
def folder():
    """A folder of nobody's, inside one that nobody may enter."""
    base = shared_directory()
    root = base / "proj"
    root.mkdir()
    os.chown(root, NOBODY.pw_uid, NOBODY.pw_gid)
    yield root
    shutil.rmtree(base)


def entries(directory: Path) -> list[str]:
    return sorted(os.listdir(directory))


def owner_group_mode(path: Path) -> tuple[int, int, int]:
    status = os.stat(path)
    return status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)


ROOT_ID = (0, 0)
NOBODY_ID = (NOBODY.pw_uid, NOBODY.pw_gid)

# (row, the saver, the file's owner and group, its mode, what the save answers, how: "rename" (a new
# inode), "in place" (the same inode) or "refused" (the file as it was)).
SAVES = [
    ("own read-only file", AS_NOBODY, NOBODY_ID, 0o444,
     {"error": "Permission denied: you may not write a.txt", "cause": None}, "refused"),
    ("another user's file, not writable by the saver", AS_NOBODY, ROOT_ID, 0o644,
     {"error": "Permission denied: you may not write a.txt", "cause": None}, "refused"),
    ("own file of mode 0640", AS_NOBODY, NOBODY_ID, 0o640, {"ok": True}, "rename"),
    ("own file of a group the saver is in", AS_NOBODY_IN_USERS, (NOBODY.pw_uid, USERS), 0o640, {"ok": True}, "rename"),
    ("own file of a group the saver is not in", AS_NOBODY, (NOBODY.pw_uid, 0), 0o664, {"ok": True}, "in place"),
    ("another user's file the saver may write", AS_NOBODY, ROOT_ID, 0o666, {"ok": True}, "in place"),
    ("a user's file saved by root", AS_ROOT, NOBODY_ID, 0o640, {"ok": True}, "rename"),
    ("a user's read-only file saved by root, who may write anything", AS_ROOT, NOBODY_ID, 0o444, {"ok": True},
     "rename"),
]


@pytest.mark.parametrize("saver, ids, mode, answer, how", [row[1:] for row in SAVES], ids=[row[0] for row in SAVES])
def test_a_save_keeps_the_files_owner_group_and_mode(folder, saver, ids, mode, answer, how):
    target = folder / "a.txt"
    target.write_text(OLD)
    os.chown(target, *ids)
    target.chmod(mode)
    before = os.stat(target)
    assert save(folder, NEW, saver) == [answer]
    assert owner_group_mode(target) == (*ids, mode)
    assert entries(folder) == ["a.txt"]
    if how == "refused":
        assert target.read_text() == OLD and os.stat(target).st_mtime_ns == before.st_mtime_ns
        return
    assert target.read_text() == NEW
    assert (os.stat(target).st_ino == before.st_ino) == (how == "in place")


# ------------------------------------------------------------------------------------------ disk full

@pytest.fixture
def small_disk(folder):
    """A 64 KiB tmpfs of nobody's at `folder`."""
    options = f"size=64k,mode=0755,uid={NOBODY.pw_uid},gid={NOBODY.pw_gid}"
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


# (row, the saver, the file's owner, the old text's size, the new text's size, in KiB): the copy of
# an in-place write fits beside the old text but the new text does not, or the copy does not fit.
DISK_FULL = [
    ("by rename", AS_ROOT, ROOT_ID, 8, 100),
    ("in place, the new text too big", AS_NOBODY, ROOT_ID, 24, 100),
    ("in place, no room for the copy", AS_NOBODY, ROOT_ID, 40, 44),
]


@pytest.mark.parametrize("saver, ids, old_kib, new_kib", [row[1:] for row in DISK_FULL],
                         ids=[row[0] for row in DISK_FULL])
def test_a_full_disk_says_so_and_leaves_the_old_text_whole(small_disk, saver, ids, old_kib, new_kib):
    target = small_disk / "a.txt"
    old = "o" * (old_kib * 1024)
    target.write_text(old)
    os.chown(target, *ids)
    target.chmod(0o666)
    assert save(small_disk, "n" * (new_kib * 1024), saver) == [
        {"error": "Disk full: no room left on the disk to write a.txt", "cause": "ENOSPC"}]
    assert target.read_text() == old and owner_group_mode(target) == (*ids, 0o666)
    assert entries(small_disk) == ["a.txt"]


# ---------------------------------------------------------------------------- killed in-place writes

HOUR_NS = 3600 * 10**9

# (the system call killed at, and which of its calls: the first pwrite and ftruncate are the copy's,
# the second ones the file's; the first unlinkat removes the unused temporary, the second the copy),
# the file's text right after the kill.
KILLED = [
    ("pwrite64", 2, OLD),  # the copy kept, nothing written into the file yet
    ("ftruncate", 2, NEW + OLD[len(NEW):]),  # the new text written over the old, the old tail still there
    ("unlinkat", 2, NEW),  # the new text on disk, the copy not yet removed
]


@pytest.mark.parametrize("syscall, when, cut", KILLED, ids=[f"{row[0]}-{row[1]}" for row in KILLED])
def test_an_in_place_write_killed_at_each_step_is_made_whole_by_the_next_write(folder, syscall, when, cut):
    target = folder / "a.txt"
    target.write_text(OLD)
    target.chmod(0o666)  # root's, written in place by nobody
    completed = run_script(SAVE.format(root=str(folder), content=NEW),
                           [*AS_NOBODY, *traced(f"signal=SIGKILL:when={when}", syscall)])
    assert completed.returncode != 0 and results(completed) == []
    assert target.read_text() == cut
    [copy] = [name for name in entries(folder) if name.endswith(".copy")]
    assert copy == f".a.txt.{hashlib.sha256(NEW.encode()).hexdigest()[:16]}.copy"
    assert (folder / copy).read_text() == OLD and stat.S_IMODE(os.stat(folder / copy).st_mode) == 0o600
    # Killed long ago: a later process knows its own start only to a clock tick.
    past = time.time_ns() - HOUR_NS
    os.utime(folder / copy, ns=(past, past))

    # A later write of another file of the folder: the file is the old text or the new, whole.
    (folder / "b.txt").write_text(OLD)
    os.chown(folder / "b.txt", *NOBODY_ID)
    completed = run_script(SAVE.format(root=str(folder), content=NEW).replace('"a.txt"', '"b.txt"'), AS_NOBODY)
    assert results(completed) == [{"ok": True}], completed.stderr
    assert target.read_text() == (NEW if cut == NEW else OLD)
    assert entries(folder) == ["a.txt", "b.txt"] and owner_group_mode(target) == (*ROOT_ID, 0o666)


def test_a_copy_whose_file_is_gone_stays(folder):
    copy = folder / f".a.txt.{'0' * 16}.copy"
    copy.write_text(OLD)
    os.chown(copy, *NOBODY_ID)
    past = time.time_ns() - HOUR_NS
    os.utime(copy, ns=(past, past))
    (folder / "b.txt").write_text(OLD)
    os.chown(folder / "b.txt", *NOBODY_ID)
    completed = run_script(SAVE.format(root=str(folder), content=NEW).replace('"a.txt"', '"b.txt"'), AS_NOBODY)
    assert results(completed) == [{"ok": True}], completed.stderr
    assert entries(folder) == [copy.name, "b.txt"] and copy.read_text() == OLD
