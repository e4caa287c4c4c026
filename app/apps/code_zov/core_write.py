"""Replacing a whole text document on disk, confined to the project root: through a temporary file
in the target's directory, synced, renamed over the target, and the directory synced, so the file
is always either its old or its new version. With a base hash the write is refused when the file on
disk is no longer the version the edit was based on. A file that is not UTF-8 text is never replaced
by a text: shown in an editor, its bytes that did not decode are lost from the text. Also the one
definition of a file's hash.

A save never changes a file's owner, group or mode: a file this user may not write is refused, the
temporary takes the file's mode, owner and group, and where this process may not give it the owner
or group (another user's file, a group it is not in) the text goes into the file itself instead,
after a synced copy of the earlier text is kept beside it; a failed write puts the earlier text
back, and a killed one is put right by the next write into the folder.

Every step after the path's resolution works on a descriptor of the target's directory, reached
from the project root one component at a time without following links: a link swapped in along the
way cannot redirect the write out of the project. Writes to one target are serialised in this
process; a change made by anyone else between the base check and the rename is caught by comparing
the target's status then and just before the rename. The temporary files and copies a killed writer
left in the folder are settled before the write (`write_temporaries`). Inside the worker the steps
in the folder, from the checks of what is there to the folder's sync, are one call of its bridge.
"""

import errno
import hashlib
import os
import stat
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Protocol, TypedDict

from app.apps.code_zov import write_temporaries
from app.apps.code_zov.document_text import NotUtf8TextError, holds_other_bytes
from app.apps.code_zov.regular_files import open_regular_file, read_descriptor
from app.libs.durable_files import NEW_FILE_MODE
from app.libs.log_lines import log_line
from app.libs.resolved_roots import resolve_path, resolved_root

HASH_CHUNK = 4096
_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# What a file's new text keeps of its mode: not set-user-id, set-group-id or sticky, so that a
# program changed by a save does not go on running as its owner or group.
_KEPT_MODE_BITS = 0o777


class FileMeta(TypedDict):
    sha256: str | None  # lower-case hex of the bytes stored; None when no regular file is there
    size: int
    mtime: int  # nanoseconds since the epoch


class BaseMismatchError(Exception):
    """The file on disk is not the base of the edit; `current_meta` is what is there now."""

    def __init__(self, message: str, current_meta: FileMeta) -> None:
        super().__init__(message)
        self.current_meta = current_meta


def _no_file() -> FileMeta:
    return {"sha256": None, "size": 0, "mtime": 0}


# The parts of a file's status that any rewrite changes.
_Identity = tuple[int, int, int, int, int]


def _identity(status: os.stat_result) -> _Identity:
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns)


def _hash_open_file(fd: int) -> FileMeta:
    digest = hashlib.sha256()
    size = 0
    while chunk := os.read(fd, HASH_CHUNK):
        digest.update(chunk)
        size += len(chunk)
    # The descriptor's own status: the path may name another file by now.
    return {"sha256": digest.hexdigest(), "size": size, "mtime": os.fstat(fd).st_mtime_ns}


def _meta_at(path: str | os.PathLike, *, dir_fd: int | None = None,
             follow_symlinks: bool = True) -> tuple[FileMeta, _Identity | None]:
    """The meta of the regular file at `path` and the status it was hashed under; no file (and no
    status) when something else or nothing is there."""
    try:
        fd, status = open_regular_file(path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)
    except FileNotFoundError:
        return _no_file(), None
    except OSError:
        if dir_fd is None and not os.path.isfile(path):
            return _no_file(), None
        raise
    try:
        return _hash_open_file(fd), _identity(status)
    except FileNotFoundError:
        return _no_file(), None
    finally:
        os.close(fd)


def _get_file_meta(path: str | os.PathLike) -> FileMeta:
    """SHA-256, size and modification time of the file at `path`, links followed."""
    return _meta_at(path)[0]


# ---------------------------------------------------------------------------------------------
# Serialising writes of one target within the process. An entry lives while a write holds or
# waits for it.

_target_locks: dict[str, tuple[threading.Lock, list[int]]] = {}
_target_locks_guard = threading.Lock()


@contextmanager
def _serialised(target: str) -> Iterator[None]:
    with _target_locks_guard:
        lock, users = _target_locks.setdefault(target, (threading.Lock(), [0]))
        users[0] += 1
    try:
        with lock:
            yield
    finally:
        with _target_locks_guard:
            users[0] -= 1
            if users[0] == 0:
                del _target_locks[target]


# ---------------------------------------------------------------------------------------------
# The write.

_NOT_REGULAR = "Writing to symlinks or non-regular files is not allowed."


class _Refused(Exception):
    """Why a path is not written; reported as the cause of the caller's "Invalid path" error."""


def _invalid_path(path: str) -> PermissionError:
    return PermissionError(f"Invalid path: {path}")


def _not_writable(path: str) -> PermissionError:
    return PermissionError(f"Permission denied: you may not write {path}")


class _CopyKept(Exception):
    """A write into the file failed and its earlier text could not be put back: it is in `copy`."""

    def __init__(self, copy: str) -> None:
        super().__init__(copy)
        self.copy = copy


def _write_failed(path: str, error: BaseException) -> OSError:
    kept = error.copy if isinstance(error, _CopyKept) else None
    cause = error.__cause__ if kept else error
    if isinstance(cause, OSError) and cause.errno == errno.ENOSPC:
        message = f"Disk full: no room left on the disk to write {path}"
    else:
        message = f"Failed to write file atomically: {path}"
    if kept:
        message += f"; its earlier text is kept in {os.path.join(os.path.dirname(path), kept)}"
    failure = OSError(message)
    failure.__cause__ = cause
    return failure


def _resolve_target(project_root: str | os.PathLike, path: str) -> tuple[Path, Path]:
    """The resolved root and the resolved target inside it. What is at the target is checked later,
    in its folder: every system call gives the interpreter lock up and waits to take it back."""
    root = Path(resolved_root(project_root))
    target = Path(resolve_path(root / path))
    if not target.is_relative_to(root):
        raise _Refused("File path is outside the project root.")
    if target == root:
        raise _Refused(_NOT_REGULAR)
    return root, target


def _open_parent(root: Path, target: Path, path: str) -> int:
    """A descriptor of the target's directory, walked down from the root without following links;
    missing directories, the root's own included, are created."""
    try:
        fd = os.open(root, _DIRECTORY_FLAGS & ~os.O_NOFOLLOW)
    except FileNotFoundError:
        root.mkdir(parents=True, exist_ok=True)
        fd = os.open(root, _DIRECTORY_FLAGS & ~os.O_NOFOLLOW)
    try:
        for name in target.relative_to(root).parts[:-1]:
            try:
                next_fd = os.open(name, _DIRECTORY_FLAGS, dir_fd=fd)
            except FileNotFoundError:
                os.mkdir(name, dir_fd=fd)
                next_fd = os.open(name, _DIRECTORY_FLAGS, dir_fd=fd)
            except OSError:
                if stat.S_ISLNK(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode):
                    raise _invalid_path(path) from _Refused("A link was swapped into the path.")
                raise
            os.close(fd)
            fd = next_fd
    except BaseException:
        os.close(fd)
        raise
    return fd


def _status_at(dir_fd: int, name: str) -> os.stat_result | None:
    try:
        return os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


# What the replacement in the target's folder comes to: (kind, sha256, size, mtime, chmod errno).
# "written" (mtime, and the chmod's errno when the mode could not be set), "base_mismatch" (the meta
# of what is there), "in_place" (the owner or group cannot be given; nothing written),
# "not_regular", "not_writable".
_Replaced = tuple[str, str | None, int, int, int]


def _check_base(dir_fd: int, name: str, base_sha256: str,
                hashed: _Identity | None) -> tuple[_Replaced | None, _Identity | None]:
    """The mismatch when the target's content is not the base, and the status it was checked
    under. `hashed`: the status under which it last matched (None: not yet checked); the target is
    hashed again only when that changed."""
    if hashed is not None:
        status = _status_at(dir_fd, name)
        if status is not None and _identity(status) == hashed:
            return None, hashed
    meta, now = _meta_at(name, dir_fd=dir_fd, follow_symlinks=False)
    if meta["sha256"] and meta["sha256"] != base_sha256:
        return ("base_mismatch", meta["sha256"], meta["size"], meta["mtime"], 0), now
    return None, now


def _create_temporary(dir_fd: int, temp_name: str, mode: int | None) -> int:
    """A new temporary file, a descriptor for writing: owner-only until `mode` is given it, or with the
    mode every new file of the user's gets when there is none to give."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    return os.open(temp_name, flags, 0o600 if mode is not None else NEW_FILE_MODE, dir_fd=dir_fd)


def _take_owner_and_group(fd: int, of: os.stat_result) -> bool:
    """Gives the new file open as `fd` the owner and group of `of`; False when this process may not
    (only a privileged one gives a file away, and a group only to its members)."""
    status = os.fstat(fd)
    uid = -1 if status.st_uid == of.st_uid else of.st_uid
    gid = -1 if status.st_gid == of.st_gid else of.st_gid
    if uid == gid == -1:
        return True
    try:
        os.fchown(fd, uid, gid)
    except OSError as error:
        if error.errno in (errno.EPERM, errno.EINVAL):  # EINVAL: an id this user namespace does not map
            return False
        raise
    return True


def _write_synced(fd: int, data: bytes, mode: int | None) -> tuple[int, int]:
    """Writes all of `data`, syncs it and sets `mode`; the file's modification time, and the error
    number of a failed chmod (0: none)."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    os.fsync(fd)
    chmod_errno = 0
    if mode is not None:
        try:
            os.fchmod(fd, mode)
        except OSError as error:
            chmod_errno = error.errno or errno.EIO
    return os.fstat(fd).st_mtime_ns, chmod_errno


def _remove(dir_fd: int, name: str) -> None:
    try:
        os.unlink(name, dir_fd=dir_fd)
    except FileNotFoundError:
        pass


class NativeWrites(Protocol):
    def document_replace(self, dir_fd: int, name: str, temp_name: str, data: bytes, base_sha256: str | None,
                         new_mode: int | None) -> _Replaced: ...


_native: NativeWrites | None = None


def configure_native(bridge: NativeWrites) -> None:
    """Inside the worker the replacement is the bridge's, all its system calls in one call: each
    one made here gives the interpreter lock up and waits to take it back."""
    global _native
    if _native is not None:
        raise RuntimeError("native document writes already configured")
    _native = bridge


def write_full(project_root: str | os.PathLike, path: str, content: str, *, base_sha256: str | None = None,
               mode: int | None = None) -> FileMeta:
    """Replaces the file at `path` (relative to the root, or absolute inside it) with `content`.
    `mode`: the permission bits of a new file (an existing file keeps its own, without set-user-id,
    set-group-id and sticky); without it a new file gets what every new file of the user's gets, 0666
    less the umask. Returns the meta of
    the bytes written: a change made on disk after the write is not this write's. PermissionError
    "Invalid path: ..." for a path outside the root, a link or anything but a regular file, and
    "Permission denied: ..." for a file this user may not write; NotUtf8TextError for a file that is
    not UTF-8 text; BaseMismatchError when the file is not at `base_sha256`; OSError "Disk full: ..."
    or "Failed to write file atomically: ..." when writing fails (the target keeps its old content)."""
    try:
        root, target = _resolve_target(project_root, path)
    except Exception as error:
        raise _invalid_path(path) from error
    name = target.name
    with _serialised(str(target)):
        dir_fd = _open_parent(root, target, path)
        try:
            folder = os.fstat(dir_fd)
            write_temporaries.remove_leftovers(dir_fd, folder)
            # A text never replaces bytes that are not UTF-8 text: those that did not decode would be lost.
            if holds_other_bytes(name, dir_fd=dir_fd):
                raise NotUtf8TextError(path)
            try:
                data = content.encode("utf-8")
            except UnicodeEncodeError as error:
                raise _write_failed(path, error)
            temp_name = write_temporaries.temporary_name(name)
            copy_name = write_temporaries.copy_name(name, data)
            with write_temporaries.writing(str(target.parent), folder, temp_name, copy_name):
                replace = _native.document_replace if _native is not None else _replace_in_folder
                try:
                    kind, sha256, size, mtime, chmod_errno = replace(dir_fd, name, temp_name, data, base_sha256, mode)
                except Exception as error:
                    raise _write_failed(path, error)
                if kind == "not_regular":
                    raise _invalid_path(path) from _Refused(_NOT_REGULAR)
                if kind == "not_writable":
                    raise _not_writable(path)
                if kind == "base_mismatch":
                    raise BaseMismatchError("Base SHA256 mismatch", {"sha256": sha256, "size": size, "mtime": mtime})
                if chmod_errno:
                    failed = OSError(chmod_errno, os.strerror(chmod_errno))
                    log_line(f"[SAVE] Warning: Failed to chmod temp file: {failed}", stderr=True)
                if kind == "in_place":
                    try:
                        mtime = _write_in_place(dir_fd, name, copy_name, data, base_sha256)
                    except BaseMismatchError:
                        raise
                    except Exception as error:
                        raise _write_failed(path, error)
                return {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data), "mtime": mtime}
        finally:
            os.close(dir_fd)


def _replace_in_folder(dir_fd: int, name: str, temp_name: str, data: bytes, base_sha256: str | None,
                       new_mode: int | None) -> _Replaced:
    """The bridge's `document_replace` where there is no bridge: in the folder open as `dir_fd`,
    what is at `name` checked, then `data` through the new file `temp_name`, renamed over it."""
    existing = _status_at(dir_fd, name)
    mode = new_mode
    if existing is not None:
        if not stat.S_ISREG(existing.st_mode):
            return "not_regular", None, 0, 0, 0
        if not os.access(name, os.W_OK, dir_fd=dir_fd, effective_ids=True, follow_symlinks=False):
            return "not_writable", None, 0, 0, 0
        mode = stat.S_IMODE(existing.st_mode) & _KEPT_MODE_BITS
    hashed = None
    if base_sha256:
        mismatch, hashed = _check_base(dir_fd, name, base_sha256, None)
        if mismatch:
            return mismatch
    fd = _create_temporary(dir_fd, temp_name, mode)
    placed = False
    try:
        try:
            if existing is not None and not _take_owner_and_group(fd, existing):
                return "in_place", None, 0, 0, 0
            mtime, chmod_errno = _write_synced(fd, data, mode)
        finally:
            os.close(fd)
        if base_sha256:
            mismatch, hashed = _check_base(dir_fd, name, base_sha256, hashed)
            if mismatch:
                return mismatch
        os.rename(temp_name, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
        placed = True
        os.fsync(dir_fd)
    finally:
        if not placed:
            _remove(dir_fd, temp_name)  # a failure here is what the caller gets
    return "written", None, 0, mtime, chmod_errno


def _write_in_place(dir_fd: int, name: str, copy_name: str, data: bytes, base_sha256: str | None) -> int:
    """Writes `data` into the file itself, its earlier text kept as `copy_name` until the new text is
    on disk and put back when the write fails; the file's modification time."""
    fd = write_temporaries.open_in_place(dir_fd, name)
    try:
        earlier = read_descriptor(fd)
        if base_sha256 and hashlib.sha256(earlier).hexdigest() != base_sha256:
            raise BaseMismatchError("Base SHA256 mismatch", {
                "sha256": hashlib.sha256(earlier).hexdigest(), "size": len(earlier),
                "mtime": os.fstat(fd).st_mtime_ns})
        write_temporaries.keep_copy(dir_fd, copy_name, earlier)
        try:
            write_temporaries.overwrite(fd, data)
        except Exception as error:
            try:
                write_temporaries.overwrite(fd, earlier)
            except OSError:
                raise _CopyKept(copy_name) from error
            _remove(dir_fd, copy_name)
            raise
        mtime = os.fstat(fd).st_mtime_ns
    finally:
        os.close(fd)
    _remove(dir_fd, copy_name)
    return mtime
