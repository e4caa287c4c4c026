"""Replacing a document on real files: confinement to the project, kinds of target, modes, the base
hash, failures that must leave the old file and no temporary file, crashes at every step, writers
racing the write, and the temporary files killed writers left, which the next writer's process
removes (from the next write into their folder, or at app start from the records of writes in
progress) while files of similar names, other owners or kinds, and temporaries being written stay."""

import hashlib
import json
import os
import re
import shutil
import stat
import threading
import time
from pathlib import Path

import pytest

from app.apps.code_zov import core_write, write_temporaries
from app.apps.code_zov.core_write import BaseMismatchError, _get_file_meta, write_full
from app.apps.code_zov.document_text import NotUtf8TextError
from app.tests.documents.support import AS_NOBODY, NOBODY, HeldChild, results, run_script, shared_directory, traced

OLD = "old content\n"
NEW = "new content, longer than the old one\n"


def sha(text: str | bytes) -> str:
    return hashlib.sha256(text.encode() if isinstance(text, str) else text).hexdigest()


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "src").mkdir(parents=True)
    (root / "src" / "a.txt").write_text(OLD)
    return root


def entries(directory: Path) -> list[str]:
    return sorted(os.listdir(directory))


def refused(project_root, path) -> BaseException:
    with pytest.raises(PermissionError) as caught:
        write_full(project_root, path, NEW)
    assert str(caught.value) == f"Invalid path: {path}"
    return caught.value.__cause__


# ------------------------------------------------------------------------------------------- paths

def test_paths_outside_the_project_are_refused(project, tmp_path):
    sibling = tmp_path / "proj2"
    sibling.mkdir()
    (sibling / "a.txt").write_text(OLD)
    outside = tmp_path / "outside.txt"
    outside.write_text(OLD)
    (project / "out").symlink_to(outside)
    (project / "outdir").symlink_to(sibling)
    for path in ("../outside.txt", "src/../../outside.txt", "../proj2/a.txt", str(sibling / "a.txt"), "out",
                 "outdir/a.txt", "outdir/new.txt", "/etc/hostname"):
        assert "outside the project root" in str(refused(project, path))
    assert outside.read_text() == (sibling / "a.txt").read_text() == OLD
    assert entries(sibling) == ["a.txt"] and entries(tmp_path) == ["outside.txt", "proj", "proj2"]


def test_targets_that_are_not_regular_files_are_refused(project):
    os.mkfifo(project / "fifo")
    (project / "dir").mkdir()
    for path in ("", ".", "src", "dir", "fifo", str(project)):
        assert "non-regular" in str(refused(project, path))
    assert stat.S_ISFIFO(os.lstat(project / "fifo").st_mode)


def test_a_link_inside_the_project_writes_its_destination_and_stays_a_link(project):
    (project / "link.txt").symlink_to("src/a.txt")
    meta = write_full(project, "link.txt", NEW)
    assert (project / "link.txt").is_symlink() and os.readlink(project / "link.txt") == "src/a.txt"
    assert (project / "src" / "a.txt").read_text() == NEW
    assert meta["sha256"] == sha(NEW)


def test_absolute_paths_inside_and_missing_parents(project):
    write_full(project, str(project / "src" / "a.txt"), NEW)
    assert (project / "src" / "a.txt").read_text() == NEW
    meta = write_full(str(project) + "/src/..", "deep/er/b.txt", "é\r\n")
    target = project / "deep" / "er" / "b.txt"
    assert target.read_bytes() == "é\r\n".encode()
    assert meta == {"sha256": sha("é\r\n"), "size": 4, "mtime": target.stat().st_mtime_ns}
    assert entries(project / "deep" / "er") == ["b.txt"]
    write_full(project / "not" / "yet", "c.txt", NEW)  # the root itself missing
    assert (project / "not" / "yet" / "c.txt").read_text() == NEW


def test_a_file_in_the_way_of_a_parent_directory(project):
    with pytest.raises(OSError) as caught:
        write_full(project, "src/a.txt/b.txt", NEW)
    assert not isinstance(caught.value, PermissionError)
    assert (project / "src" / "a.txt").read_text() == OLD


# ------------------------------------------------------------------------------------------- modes

@pytest.mark.parametrize("umask, mode, expected", [
    (0o022, None, 0o644), (0o002, None, 0o664), (0o077, None, 0o600),
    (0o022, 0o644, 0o644), (0o002, 0o755, 0o755), (0o022, 0o400, 0o400), (0o002, 0o600, 0o600),
], indirect=["umask"])
def test_modes(project, umask, mode, expected):
    # A new file takes the mode given, or without one what any new file gets; a file there keeps its
    # own, whatever is given.
    (project / "src" / "a.txt").chmod(0o640)
    write_full(project, "src/a.txt", NEW, mode=mode)
    write_full(project, "fresh.txt", NEW, mode=mode)
    assert stat.S_IMODE(os.stat(project / "fresh.txt").st_mode) == expected
    assert stat.S_IMODE(os.stat(project / "src" / "a.txt").st_mode) == 0o640


@pytest.mark.parametrize("before, after", [(0o4755, 0o755), (0o2775, 0o775), (0o6750, 0o750), (0o1644, 0o644)],
                         ids=["set-user-id", "set-group-id", "both", "sticky"])
def test_a_saved_file_loses_its_set_id_and_sticky_bits(project, before, after):
    (project / "src" / "a.txt").chmod(before)
    write_full(project, "src/a.txt", NEW)
    assert stat.S_IMODE(os.stat(project / "src" / "a.txt").st_mode) == after


def test_content_is_written_as_utf8_unchanged(project):
    for content in ("", "a\r\nb\rc\n", "\ufeffbom", "ü" * 5000):
        meta = write_full(project, "src/a.txt", content)
        assert (project / "src" / "a.txt").read_bytes() == content.encode()
        assert (meta["sha256"], meta["size"]) == (sha(content), len(content.encode()))


def test_content_that_is_not_utf8_fails_and_leaves_the_file(project):
    with pytest.raises(OSError, match="^Failed to write file atomically: src/a.txt$") as caught:
        write_full(project, "src/a.txt", "lone \ud800 surrogate")
    assert isinstance(caught.value.__cause__, UnicodeEncodeError)
    assert (project / "src" / "a.txt").read_text() == OLD and entries(project / "src") == ["a.txt"]


@pytest.mark.parametrize("data", [bytes(range(256)) * 8, "caf\u00e9 cr\u00e8me\n".encode("latin-1"),
                                  b"good text, then \xc3( a broken sequence\n", b"ends inside a sequence \xe2\x82"])
def test_a_file_that_is_not_utf8_text_is_never_replaced_by_a_text(project, data):
    target = project / "src" / "bin.dat"
    target.write_bytes(data)
    shown = data.decode("utf-8", errors="replace")
    # Its text as an editor shows it, against either hash or none (an Overwrite), and a text of its own.
    for content, base in ((shown, sha(data)), (shown, sha(shown)), (shown, None), ("a new text\n", None)):
        with pytest.raises(NotUtf8TextError) as caught:
            write_full(project, "src/bin.dat", content, base_sha256=base)
        assert str(caught.value) == "src/bin.dat is not UTF-8 text; writing the text shown would change its bytes"
        assert target.read_bytes() == data and entries(project / "src") == ["a.txt", "bin.dat"]


def test_utf8_text_read_a_piece_at_a_time_is_still_written(project):
    # A character across the boundary of the pieces read, NUL bytes and no line end are UTF-8 text too.
    for data in (("\u20ac" * 30000).encode(), b"nul \x00 bytes\x00", "\ufeffbom".encode()):
        (project / "src" / "a.txt").write_bytes(data)
        write_full(project, "src/a.txt", NEW)
        assert (project / "src" / "a.txt").read_text() == NEW


# --------------------------------------------------------------------------------------- base hash

def test_base_hash_cases(project):
    target = project / "src" / "a.txt"
    before = os.stat(target)
    directory_before = os.stat(project / "src").st_mtime_ns
    with pytest.raises(BaseMismatchError, match="^Base SHA256 mismatch$") as caught:
        write_full(project, "src/a.txt", NEW, base_sha256=sha("something else"))
    assert caught.value.current_meta == {"sha256": sha(OLD), "size": len(OLD), "mtime": before.st_mtime_ns}
    assert target.read_text() == OLD and entries(project / "src") == ["a.txt"]
    assert os.stat(project / "src").st_mtime_ns == directory_before

    write_full(project, "src/a.txt", NEW, base_sha256=sha(OLD))
    assert target.read_text() == NEW
    write_full(project, "src/a.txt", OLD, base_sha256="")  # empty: no check
    assert target.read_text() == OLD
    write_full(project, "src/missing.txt", NEW, base_sha256=sha("anything"))  # nothing to mismatch
    assert (project / "src" / "missing.txt").read_text() == NEW
    with pytest.raises(BaseMismatchError):
        write_full(project, "src/a.txt", NEW, base_sha256=sha(OLD).upper())


def test_file_meta_of_what_is_not_a_regular_file(project):
    os.mkfifo(project / "fifo")
    for path in (project / "src", project / "missing", project / "fifo"):
        assert _get_file_meta(path) == {"sha256": None, "size": 0, "mtime": 0}
    big = os.urandom(3 * 4096 + 17)
    (project / "big.bin").write_bytes(big)
    assert _get_file_meta(project / "big.bin") == {
        "sha256": sha(big), "size": len(big), "mtime": os.stat(project / "big.bin").st_mtime_ns}


# ------------------------------------------------------------------------------ failures and crashes

WRITE_IN_CHILD = """
import errno
from app.apps.code_zov.core_write import write_full
try:
    write_full({root!r}, "a.txt", {content!r}, mode={mode!r})
    report({{"ok": True}})
except Exception as error:
    report({{"error": str(error), "cause": errno.errorcode.get(getattr(error.__cause__, "errno", None))}})
"""


def test_a_read_only_directory():
    base = shared_directory()
    try:
        root = base / "proj"
        root.mkdir()
        (root / "a.txt").write_text(OLD)
        for path in (root, root / "a.txt"):  # the file theirs to write, the folder not
            os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)
        root.chmod(0o555)
        completed = run_script(WRITE_IN_CHILD.format(root=str(root), content=NEW, mode=None), AS_NOBODY)
        assert results(completed) == [{"error": "Failed to write file atomically: a.txt", "cause": "EACCES"}]
        assert (root / "a.txt").read_text() == OLD and entries(root) == ["a.txt"]
    finally:
        shutil.rmtree(base)


def test_a_file_size_limit(project):
    script = "import resource\nresource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n" + WRITE_IN_CHILD.format(
        root=str(project / "src"), content="x" * 10_000, mode=None)
    completed = run_script(script)
    assert results(completed) == [{"error": "Failed to write file atomically: a.txt", "cause": "EFBIG"}]
    assert (project / "src" / "a.txt").read_text() == OLD and entries(project / "src") == ["a.txt"]


@pytest.mark.parametrize("syscalls, when, survives", [
    ("write", 1, OLD),  # the temporary file is created, nothing written yet
    ("fsync", 1, OLD),  # written, not yet on the device
    ("fchmod", 1, OLD),
    ("rename,renameat,renameat2", 1, OLD),
    ("fsync", 2, NEW),  # renamed, the directory not yet synced
])
def test_killed_at_each_step_the_file_is_old_or_new(project, syscalls, when, survives):
    script = WRITE_IN_CHILD.format(root=str(project / "src"), content=NEW * 1000, mode=0o644)
    completed = run_script(script, traced(f"signal=SIGKILL:when={when}", syscalls))
    assert completed.returncode != 0 and results(completed) == []
    content = (project / "src" / "a.txt").read_text()
    assert content == (survives if survives == OLD else NEW * 1000)


# ------------------------------------------------------------------------------------- racing writers

def test_threads_saving_with_one_base_leave_one_winner(project):
    target = project / "src" / "a.txt"
    for round_ in range(10):
        base = sha(target.read_text())
        contents = [f"round {round_} writer {n}\n" * 20_000 for n in range(8)]
        start = threading.Barrier(len(contents))
        outcomes = [None] * len(contents)

        def save(n):
            start.wait()
            try:
                write_full(project, "src/a.txt", contents[n], base_sha256=base)
                outcomes[n] = "saved"
            except BaseMismatchError as error:
                outcomes[n] = error.current_meta["sha256"]

        threads = [threading.Thread(target=save, args=(n,)) for n in range(len(contents))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        winners = [n for n, outcome in enumerate(outcomes) if outcome == "saved"]
        assert len(winners) == 1, outcomes
        assert target.read_text() == contents[winners[0]]
        assert all(outcome in ("saved", sha(contents[winners[0]])) for outcome in outcomes)
        assert entries(project / "src") == ["a.txt"]
    assert core_write._target_locks == {}  # dropped once idle


HELD_WRITE = """
from app.apps.code_zov import core_write, write_temporaries
from app.apps.code_zov.core_write import BaseMismatchError, write_full
try:
    report({{"meta": write_full({root!r}, "a.txt", {content!r}, base_sha256={base!r})}})
except BaseMismatchError as error:
    report({{"mismatch": error.current_meta}})
"""


@pytest.mark.parametrize("replace", [False, True])
def test_a_rewrite_while_the_save_is_held_at_its_fsync_wins(project, replace):
    target = project / "src" / "a.txt"
    child = HeldChild(HELD_WRITE.format(root=str(project / "src"), content=NEW, base=sha(OLD)), "fsync", 1)
    child.wait_held()
    theirs = "theirs\n"
    if replace:
        (project / "src" / "other").write_text(theirs)
        os.rename(project / "src" / "other", target)
    else:
        with open(target, "r+") as file:  # same inode, same size
            file.write(theirs.ljust(len(OLD) - 1) + "\n")
            theirs = theirs.ljust(len(OLD) - 1) + "\n"
    reported = child.resume()
    assert reported == [{"mismatch": {"sha256": sha(theirs), "size": len(theirs),
                                          "mtime": os.stat(target).st_mtime_ns}}]
    assert target.read_text() == theirs and entries(project / "src") == ["a.txt"]


def test_a_rewrite_right_after_the_rename_is_not_taken_as_the_save(project):
    target = project / "src" / "a.txt"
    child = HeldChild(HELD_WRITE.format(root=str(project / "src"), content=NEW, base=sha(OLD)), "fsync", 2)
    child.wait_held()
    assert target.read_text() == NEW
    written_mtime = os.stat(target).st_mtime_ns
    target.write_text("changed at once\n")
    reported = child.resume()
    assert reported == [{"meta": {"sha256": sha(NEW), "size": len(NEW), "mtime": written_mtime}}]


def test_a_link_swapped_in_while_the_save_is_held_does_not_redirect_it(project, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "a.txt").write_text(OLD)
    child = HeldChild(HELD_WRITE.format(root=str(project), content=NEW, base=sha(OLD)).replace('"a.txt"', '"src/a.txt"'),
                      "fsync", 1)
    child.wait_held()
    os.rename(project / "src", project / "moved")
    (project / "src").symlink_to(outside)
    reported = child.resume()
    assert reported == [{"meta": {"sha256": sha(NEW), "size": len(NEW), "mtime": os.stat(project / "moved" / "a.txt").st_mtime_ns}}]
    assert (project / "moved" / "a.txt").read_text() == NEW
    assert (outside / "a.txt").read_text() == OLD and entries(outside) == ["a.txt"]


# ----------------------------------------------------------------------------- leftovers of killed writes

LEFTOVER = re.compile(r"\.a\.txt\.[0-9a-f]{16}\.tmp")
HOUR_NS = 3600 * 10**9

LONG = NEW * 1000
KILLED_AT_FSYNC = traced("signal=SIGKILL:when=1", "fsync")

WRITE = """
from app.apps.code_zov import write_temporaries
from app.apps.code_zov.core_write import write_full
records = {records!r}
if records:
    report({{"removed at start": write_temporaries.keep_records(records)}})
write_full({root!r}, {path!r}, {content!r})
report({{"written": True}})
"""


def write_in_child(root, path="a.txt", records=None, prefix=()):
    return run_script(WRITE.format(root=str(root), path=path, content=LONG, records=records and str(records)), prefix)


def leftovers(folder: Path) -> list[str]:
    return [name for name in os.listdir(folder) if LEFTOVER.fullmatch(name)]


def killed_write(root, path="a.txt", records=None) -> None:
    """A write killed at its fsync, its temporary left last written an hour ago: a later process
    knows its own start only to a clock tick, so a temporary of the moment before may look newer."""
    completed = write_in_child(root, path, records, KILLED_AT_FSYNC)
    assert completed.returncode != 0 and {"written": True} not in results(completed)
    folder = (Path(root) / path).parent
    past = time.time_ns() - HOUR_NS
    for name in leftovers(folder):
        os.utime(folder / name, ns=(past, past))


def make_lookalikes(folder: Path) -> dict[str, str]:
    """Files a user might have made, each with what it is; all last written an hour ago unless said."""
    hex16 = "0123456789abcdef"
    made = {
        f".a.txt.{hex16.upper()}.tmp": "capital digits",
        f".a.txt.{hex16[:-1]}.tmp": "fifteen digits",
        f"a.txt.{hex16}.tmp": "no leading dot",
        f".a.txt.{hex16}.tmp.bak": "another ending",
        f"..{hex16}.tmp": "no name",
        f".owned.{hex16}.tmp": "another owner",
        f".later.{hex16}.tmp": "written after the process started",
    }
    for name in made:
        (folder / name).write_text("the user's\n")
    os.chown(folder / f".owned.{hex16}.tmp", NOBODY.pw_uid, NOBODY.pw_gid)
    (folder / f".dir.{hex16}.tmp").mkdir()
    made[f".dir.{hex16}.tmp"] = "a folder"
    (folder / f".link.{hex16}.tmp").symlink_to("a.txt")
    made[f".link.{hex16}.tmp"] = "a link"
    past = time.time_ns() - HOUR_NS
    for name in made:
        when = time.time_ns() + HOUR_NS if name.startswith(".later.") else past
        os.utime(folder / name, ns=(when, when), follow_symlinks=False)
    return made


def test_the_next_write_into_the_folder_removes_a_killed_writes_temporary_and_nothing_else(project):
    folder = project / "src"
    killed_write(folder)
    assert len(leftovers(folder)) == 1 and (folder / "a.txt").read_text() == OLD
    made = make_lookalikes(folder)
    (folder / "b.txt").write_text(OLD)

    # Another file of the folder, written by a later process.
    completed = write_in_child(folder, "b.txt")
    assert results(completed) == [{"written": True}], completed.stderr
    assert leftovers(folder) == []
    assert sorted(os.listdir(folder)) == sorted([*made, "a.txt", "b.txt"])
    assert (folder / "a.txt").read_text() == OLD and (folder / "b.txt").read_text() == LONG


def stuck_copy(folder: Path) -> str:
    """A killed write's copy whose file is gone: it stays, so every write into the folder lists it."""
    name = ".gone.txt.0123456789abcdef.copy"
    (folder / name).write_text(OLD)
    past = time.time_ns() - HOUR_NS
    os.utime(folder / name, ns=(past, past))
    return name


def test_a_write_leaves_the_temporaries_this_process_is_writing(project, monkeypatch):
    # Even when the clock says they are older than the process (it was set back).
    monkeypatch.setattr(write_temporaries, "_PROCESS_START_NS", time.time_ns() + HOUR_NS)
    folder = project / "src"
    copy = stuck_copy(folder)
    seen = []
    write_synced = core_write._write_synced

    def nested(fd, data, mode):
        if not seen:
            seen.append(leftovers(folder))
            core_write.write_full(project, "src/b.txt", NEW)  # sweeps the folder while a.txt's is open
            seen.append(leftovers(folder))
        return write_synced(fd, data, mode)

    monkeypatch.setattr(core_write, "_write_synced", nested)
    core_write.write_full(project, "src/a.txt", NEW)
    assert len(seen[0]) == 1 and seen[1] == seen[0]
    assert sorted(os.listdir(folder)) == sorted([copy, "a.txt", "b.txt"]) and (folder / "a.txt").read_text() == NEW


def test_a_leftover_that_could_not_be_settled_is_tried_again_at_the_next_write(project):
    folder = project / "src"
    copy = stuck_copy(folder)
    write_full(project, "src/a.txt", NEW)
    assert copy in os.listdir(folder)
    # Its file is back, with other text: the next write into the folder puts the copy's text back.
    (folder / "gone.txt").write_text("half written\n")
    write_full(project, "src/a.txt", NEW + "more\n")
    assert copy not in os.listdir(folder) and (folder / "gone.txt").read_text() == OLD


def record_names(records: Path) -> list[str]:
    return sorted(os.listdir(records)) if records.exists() else []


def test_app_start_cleans_the_folders_of_writes_whose_writer_died(project, tmp_path):
    records = tmp_path / "records"
    deep = project / "deep" / "er"
    deep.mkdir(parents=True)
    (deep / "a.txt").write_text(OLD)
    killed_write(project, "deep/er/a.txt", records)
    assert len(leftovers(deep)) == 1
    [dead] = record_names(records)
    assert json.loads((records / dead).read_text()) == {
        "folder": str(deep), "device": deep.stat().st_dev, "inode": deep.stat().st_ino}
    made = make_lookalikes(deep)

    # A record of a writer that still runs (this test's process), whose folder holds a leftover.
    alive_folder = project / "src"
    killed_write(alive_folder)
    alive = f"{os.getpid()}.{write_temporaries._TICKS}.0123456789abcdef"
    status = alive_folder.stat()
    (records / alive).write_text(json.dumps({"folder": str(alive_folder), "device": status.st_dev,
                                             "inode": status.st_ino}))
    # Records that lead nowhere: unreadable, a folder gone, a folder replaced by another.
    (records / "1.1.0000000000000000").write_text("not a record")
    (records / "999999999.5.0000000000000001").write_text(json.dumps({"folder": str(tmp_path / "gone"),
                                                                      "device": 1, "inode": 2}))
    replaced = tmp_path / "replaced"
    replaced.mkdir()
    killed_write(replaced)
    (records / "999999999.5.0000000000000002").write_text(json.dumps({"folder": str(replaced),
                                                                      "device": status.st_dev, "inode": 1}))

    # The next app start, with no write at all.
    completed = run_script(f"""
from app.apps.code_zov import write_temporaries
report(write_temporaries.keep_records({str(records)!r}))
""")
    assert results(completed) == [1], completed.stderr
    assert leftovers(deep) == [] and sorted(os.listdir(deep)) == sorted([*made, "a.txt"])
    assert record_names(records) == [alive]
    assert len(leftovers(alive_folder)) == 1 and len(leftovers(replaced)) == 1

    # A process records each folder it writes into once, and drops its records when it ends.
    completed = run_script(f"""
import os
from app.apps.code_zov import write_temporaries
from app.apps.code_zov.core_write import write_full
write_temporaries.keep_records({str(records)!r})
for text in ("one", "two"):
    write_full({str(project)!r}, "deep/er/a.txt", text)
write_full({str(project)!r}, "src/a.txt", "three")
report(sorted(name for name in os.listdir({str(records)!r}) if name.startswith(f"{{os.getpid()}}.")))
""")
    [own] = results(completed)
    assert len(own) == 2, completed.stderr
    assert record_names(records) == [alive] and (deep / "a.txt").read_text() == "two"


def test_a_records_folder_that_cannot_be_written_does_not_fail_the_write(project, tmp_path):
    records = tmp_path / "records"
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    completed = run_script(f"""
from pathlib import Path
from app.apps.code_zov import write_temporaries
from app.apps.code_zov.core_write import write_full
write_temporaries.keep_records({str(records)!r})
Path({str(records)!r}).rmdir()
Path({str(records)!r}).symlink_to({str(blocker)!r})
write_full({str(project)!r}, "src/a.txt", "saved\\n")
report("written")
""")
    assert results(completed) == ["written"], completed.stderr
    assert "cannot record the write in progress" in completed.stderr
    assert (project / "src" / "a.txt").read_text() == "saved\n" and leftovers(project / "src") == []
