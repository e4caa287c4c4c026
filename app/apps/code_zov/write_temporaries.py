"""The temporary files of whole-file writes: their names, and the removal of those a killed writer
left behind.

A write's temporary file sits beside its target as ".<name>.<16 hex digits>.tmp" until it is
renamed over the target; a process killed in between leaves it there. A write into the file itself
(where a rename would change the file's owner or group) first keeps a synced copy of the earlier
text beside it, ".<name>.<the first 16 hex digits of the new text's SHA-256>.copy", removed once
the new text is on disk. A leftover is a regular file of either name, owned by this user, last
written before this process started, and not one this process is writing now: before the first
write into each folder, and again while one there could not be settled, the leftovers of the
write's folder are settled. A temporary is removed. A copy is removed when its file holds the new
text or the copy's; otherwise the write was cut short, and the copy's text is first written back,
so the file is whole again, as after a cut rename. A copy whose file is gone, or cannot be written
back, stays. So that a folder nobody writes to again is cleaned too, each folder a process writes
into is recorded, once, by a small file in a records folder (when one is kept), naming the folder,
before its first temporary there; at app start the folders of records whose writer is gone are
cleaned and the records dropped. One record a folder, not one a write: a write's system calls each
give the interpreter lock up.
"""

import atexit
import errno
import hashlib
import json
import os
import re
import secrets
import stat
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

from app.apps.code_zov.regular_files import NotRegularFileError, open_regular_file, read_descriptor
from app.libs.log_lines import log_line
from app.libs.private_files import make_private_directories

_TEMPORARY = re.compile(r"\.(.+)\.[0-9a-f]{16}\.tmp", re.DOTALL)
_COPY = re.compile(r"\.(.+)\.([0-9a-f]{16})\.copy", re.DOTALL)
_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
_RECORD_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def _start_ticks(pid: int | str) -> int | None:
    """The process's start time in clock ticks since boot (field 22 of its stat); None when no such
    process runs."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            data = file.read()
        return int(data.rsplit(b")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def _wall_time_ns(ticks: int | None) -> int:
    if ticks is None:
        return time.time_ns()
    since_boot_ns = ticks * 1_000_000_000 // os.sysconf("SC_CLK_TCK")
    return time.time_ns() - (time.clock_gettime_ns(time.CLOCK_BOOTTIME) - since_boot_ns)


_PID = os.getpid()
_TICKS = _start_ticks("self")
_PROCESS_START_NS = _wall_time_ns(_TICKS)

_writing: set[str] = set()  # this process's temporaries, by name
_writing_guard = threading.Lock()
_records: Path | None = None
# By device and inode: the folders with no leftover left, and this process's record of each folder
# it writes into.
_settled: set[tuple[int, int]] = set()
_recorded: dict[tuple[int, int], str] = {}
_guard = threading.Lock()


def temporary_name(name: str) -> str:
    return f".{name}.{secrets.token_hex(8)}.tmp"


def copy_name(name: str, new_text: bytes) -> str:
    return f".{name}.{hashlib.sha256(new_text).hexdigest()[:16]}.copy"


def _is_leftover(name: str, status: os.stat_result) -> bool:
    if not (_TEMPORARY.fullmatch(name) or _COPY.fullmatch(name)) or not stat.S_ISREG(status.st_mode):
        return False
    if status.st_uid != os.geteuid() or status.st_mtime_ns >= _PROCESS_START_NS:
        return False
    with _writing_guard:
        return name not in _writing


def overwrite(fd: int, data: bytes) -> None:
    """Makes the file open as `fd` hold exactly `data`, synced."""
    view, offset = memoryview(data), 0
    while offset < len(view):
        offset += os.pwrite(fd, view[offset:], offset)
    os.ftruncate(fd, len(data))
    os.fsync(fd)


def keep_copy(dir_fd: int, name: str, data: bytes) -> None:
    """A new owner-only file `name` holding `data`, it and its entry synced."""
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=dir_fd)
    try:
        try:
            overwrite(fd, data)
        finally:
            os.close(fd)
        os.fsync(dir_fd)
    except BaseException:
        os.unlink(name, dir_fd=dir_fd)
        raise


def open_in_place(dir_fd: int, name: str) -> int:
    """The regular file `name` of the folder, open for reading and writing (links not followed)."""
    fd = os.open(name, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise NotRegularFileError(errno.EINVAL, "not a regular file", name)
    return fd


def _settle_copy(dir_fd: int, name: str, target: str, new_digest: str) -> bool:
    """Removes the copy `name` of `target`'s earlier text once the file is whole; whether it went."""
    fd, _ = open_regular_file(name, dir_fd=dir_fd, follow_symlinks=False)
    try:
        earlier = read_descriptor(fd)
    finally:
        os.close(fd)
    try:
        fd, _ = open_regular_file(target, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return False  # the copy is all there is of the file now
    try:
        now = read_descriptor(fd)
    finally:
        os.close(fd)
    if now != earlier and not hashlib.sha256(now).hexdigest().startswith(new_digest):
        fd = open_in_place(dir_fd, target)
        try:
            overwrite(fd, earlier)
        finally:
            os.close(fd)
    os.unlink(name, dir_fd=dir_fd)
    return True


def _settle(dir_fd: int, name: str) -> bool:
    if copy := _COPY.fullmatch(name):
        return _settle_copy(dir_fd, name, copy.group(1), copy.group(2))
    os.unlink(name, dir_fd=dir_fd)
    return True


def remove_leftovers(dir_fd: int, status: os.stat_result) -> int:
    """Settles the leftovers of the folder open as `dir_fd` (`status`: its own); how many went. Never
    fails: what cannot be listed, written back or removed stays, and is tried again at the folder's
    next write. A folder left with none is not listed again in this process: a leftover is older than
    the process, so none can appear later, and listing gives the interpreter lock up at every name."""
    folder = (status.st_dev, status.st_ino)
    with _guard:
        if folder in _settled:
            return 0
    try:
        with os.scandir(dir_fd) as entries:
            names = [entry.name for entry in entries
                     if entry.name.startswith(".") and entry.name.endswith((".tmp", ".copy"))]
    except OSError:
        return 0
    removed = left = 0
    for name in names:
        try:
            if _is_leftover(name, os.stat(name, dir_fd=dir_fd, follow_symlinks=False)):
                if _settle(dir_fd, name):
                    removed += 1
                else:
                    left += 1
        except OSError:
            left += 1
    if not left:
        with _guard:
            _settled.add(folder)
    return removed


def _record_folder(folder: str, status: os.stat_result) -> None:
    """Records, once while this process runs, that it writes into `folder` (`status`: its own)."""
    key = (status.st_dev, status.st_ino)
    with _guard:
        if _records is None or key in _recorded:
            return
    record = f"{_PID}.{_TICKS}.{secrets.token_hex(8)}"
    data = json.dumps({"folder": folder, "device": status.st_dev, "inode": status.st_ino}).encode()
    try:
        fd = os.open(_records / record, _RECORD_FLAGS, 0o600)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)
    except OSError as error:
        # The write goes on: its leftover, if any, is removed by the next write into its folder.
        log_line(f"[SAVE] Warning: cannot record the write in progress: {error}", stderr=True)
        return
    with _guard:
        _recorded[key] = record


def _drop_record(record: str) -> None:
    if _records is None:
        return
    try:
        os.unlink(_records / record)
    except FileNotFoundError:
        pass


def _drop_own_records() -> None:
    with _guard:
        records = list(_recorded.values())
        _recorded.clear()
    for record in records:
        _drop_record(record)


@contextmanager
def writing(folder: str, status: os.stat_result, *names: str) -> Iterator[None]:
    """Marks the temporaries `names` in `folder` (`status`: the folder's own) as being written by
    this process, from before their creation until they are renamed or removed."""
    with _writing_guard:
        _writing.update(names)
    _record_folder(folder, status)
    try:
        yield
    finally:
        with _writing_guard:
            _writing.difference_update(names)


def _writer_gone(record: str) -> bool:
    pid, _, rest = record.partition(".")
    ticks, _, _ = rest.partition(".")
    return not (pid.isdigit() and ticks.isdigit() and _start_ticks(pid) == int(ticks))


def _clean_recorded_folder(record: Path) -> int:
    entry = json.loads(record.read_bytes())
    fd = os.open(entry["folder"], _DIRECTORY_FLAGS)
    try:
        status = os.fstat(fd)
        if (status.st_dev, status.st_ino) != (entry["device"], entry["inode"]):
            return 0  # another folder by now
        return remove_leftovers(fd, status)
    finally:
        os.close(fd)


def keep_records(folder: str | os.PathLike) -> int:
    """Records under `folder` every folder this process writes into from now on, and cleans the
    folders of the records there whose writer is gone (their records dropped); how many leftovers
    went. A process that ends normally drops its own records; one killed leaves them."""
    global _records
    records = Path(folder)
    make_private_directories(records)
    with _guard:
        _records = records
    atexit.register(_drop_own_records)
    removed = 0
    for record in sorted(records.iterdir()):
        if not _writer_gone(record.name):
            continue
        try:
            removed += _clean_recorded_folder(record)
        except (OSError, ValueError, KeyError, TypeError):
            pass  # the folder is gone or the record unreadable: nothing to clean
        _drop_record(record.name)
    return removed
