"""Replacing a whole text document on disk, confined to the project root: through a temporary file
in the target's directory, synced, renamed over the target, and the directory synced, so the file
is always either its old or its new version. With a base hash the write is refused when the file on
disk is no longer the version the edit was based on. Also the one definition of a file's hash.

Every step after the path's resolution works on a descriptor of the target's directory, reached
from the project root one component at a time without following links: a link swapped in along the
way cannot redirect the write out of the project. Writes to one target are serialised in this
process; a change made by anyone else between the base check and the rename is caught by comparing
the target's status then and just before the rename. The temporary files a killed writer left in the
folder are removed before each write (`write_temporaries`).
"""

import hashlib
import os
import stat
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import TypedDict

from app.apps.code_zov import write_temporaries
from app.apps.code_zov.regular_files import open_regular_file
from app.libs.log_lines import log_line

HASH_CHUNK = 4096
_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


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

class _Refused(Exception):
    """Why a path is not written; reported as the cause of the caller's "Invalid path" error."""


def _invalid_path(path: str) -> PermissionError:
    return PermissionError(f"Invalid path: {path}")


def _resolve_target(project_root: str | os.PathLike, path: str) -> tuple[Path, Path]:
    """The resolved root and the resolved target inside it."""
    root = Path(project_root).resolve(strict=False)
    target = (Path(project_root) / path).resolve(strict=False)
    if not target.is_relative_to(root):
        raise _Refused("File path is outside the project root.")
    if target.is_symlink() or (os.path.lexists(target) and not target.is_file()):
        raise _Refused("Writing to symlinks or non-regular files is not allowed.")
    return root, target


def _open_parent(root: Path, target: Path, path: str) -> int:
    """A descriptor of the target's directory, walked down from the root without following links;
    missing directories, the root's own included, are created."""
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


def _check_base(dir_fd: int, name: str, base_sha256: str, hashed: _Identity | None) -> _Identity | None:
    """Refuses when the target's content is not the base. `hashed`: the status under which it
    last matched (None: not yet checked); the target is hashed again only when that changed.
    Returns the status checked."""
    status = _status_at(dir_fd, name)
    now = None if status is None else _identity(status)
    if hashed is not None and now == hashed:
        return hashed
    meta, now = _meta_at(name, dir_fd=dir_fd, follow_symlinks=False)
    if meta["sha256"] and meta["sha256"] != base_sha256:
        raise BaseMismatchError("Base SHA256 mismatch", meta)
    return now


def _create_temporary(dir_fd: int, temp_name: str) -> int:
    """A new, owner-only temporary file: a descriptor for writing."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    return os.open(temp_name, flags, 0o600, dir_fd=dir_fd)


def _write_synced(fd: int, data: bytes, mode: int | None) -> int:
    """Writes all of `data`, syncs it and sets `mode`; the file's modification time."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    os.fsync(fd)
    if mode is not None:
        try:
            os.fchmod(fd, mode)
        except OSError as error:
            log_line(f"[SAVE] Warning: Failed to chmod temp file: {error}", stderr=True)
    return os.fstat(fd).st_mtime_ns


def _remove(dir_fd: int, name: str) -> None:
    try:
        os.unlink(name, dir_fd=dir_fd)
    except FileNotFoundError:
        pass


def write_full(project_root: str | os.PathLike, path: str, content: str, *, base_sha256: str | None = None,
               mode: int | None = None) -> FileMeta:
    """Replaces the file at `path` (relative to the root, or absolute inside it) with `content`.
    Returns the meta of the bytes written: a change made on disk after the rename is not this
    write's. PermissionError "Invalid path: ..." for a path outside the root, a link or anything but
    a regular file; BaseMismatchError when the file is not at `base_sha256`; OSError "Failed to
    write file atomically: ..." when writing fails (the target keeps its old content)."""
    try:
        root, target = _resolve_target(project_root, path)
    except Exception as error:
        raise _invalid_path(path) from error
    name = target.name
    with _serialised(str(target)):
        dir_fd = _open_parent(root, target, path)
        try:
            existing = _status_at(dir_fd, name)
            if existing is not None and not stat.S_ISREG(existing.st_mode):
                raise _invalid_path(path) from _Refused("Writing to symlinks or non-regular files is not allowed.")
            hashed = _check_base(dir_fd, name, base_sha256, None) if base_sha256 else None
            write_temporaries.remove_leftovers(dir_fd)
            temp_name = write_temporaries.temporary_name(name)
            with write_temporaries.writing(dir_fd, str(target.parent), temp_name):
                return _replace(dir_fd, name, temp_name, path, content, base_sha256, hashed, mode)
        finally:
            os.close(dir_fd)


def _replace(dir_fd: int, name: str, temp_name: str, path: str, content: str, base_sha256: str | None,
             hashed: _Identity | None, mode: int | None) -> FileMeta:
    created = False
    try:
        data = content.encode("utf-8")
        fd = _create_temporary(dir_fd, temp_name)
        created = True
        try:
            mtime = _write_synced(fd, data, mode)
        finally:
            os.close(fd)
        if base_sha256:
            _check_base(dir_fd, name, base_sha256, hashed)
        os.rename(temp_name, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
        created = False
        os.fsync(dir_fd)
    except BaseException as error:
        if created:
            _remove(dir_fd, temp_name)  # a failure here is what the caller gets
        if isinstance(error, BaseMismatchError) or not isinstance(error, Exception):
            raise
        raise OSError(f"Failed to write file atomically: {path}") from error
    return {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data), "mtime": mtime}
