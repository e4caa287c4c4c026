"""Replacing a state file whole: the new content goes to a temporary file in the same directory, is
flushed to disk, and is moved over the target, and the directory is flushed, so that the target
always holds either its old or its new content, also after a crash. The target is then the user's
alone (0600), as every file of the app's own is; a file the app keeps in the user's project instead
gets the modes a project file gets.

Inside the worker each replacement of the app's own files is one call of its bridge (installed once
by the app's start), which gives the interpreter lock up once rather than at each of the write's dozen
system calls; without it, and for the project's files, the steps are taken here, with the same results."""

import errno
import os
import secrets
import stat
from pathlib import Path
from typing import Any, Protocol

from app.libs.private_files import PRIVATE_FILE_MODE

# What a new file of the user's is made with: the umask (and a folder's default ACL) takes off the rest.
NEW_FILE_MODE = 0o666
# Names tried for a temporary file before giving up, as the C library's mkstemp does.
_TEMPORARY_ATTEMPTS = 10_000


class NativeReplace(Protocol):
    def persistence_write(self, path: Any, payload: bytes, temporary_path: Any, temporary_prefix: str | None,
                          temporary_suffix: str) -> None: ...


_native: NativeReplace | None = None


def configure_native(bridge: NativeReplace) -> None:
    global _native
    if _native is not None:
        raise RuntimeError("native file replacement already configured")
    _native = bridge


def replace_file(path: str | os.PathLike, data: bytes, temp_path: str | os.PathLike | None = None) -> None:
    """Writes `data` as the whole content of `path` through `temp_path` (default: the target's name
    with ".tmp" appended). A leftover temporary file is removed whether or not the write succeeded;
    a failure is raised after that, and the target keeps its previous content."""
    target = Path(path)
    temp = Path(temp_path) if temp_path is not None else target.with_name(target.name + ".tmp")
    if _native is not None:
        _native.persistence_write(target, data, temp, None, "")
    else:
        _replace_through(target, data, temp)


def replace_file_unique(path: str | os.PathLike, data: bytes, prefix: str | None, suffix: str = "") -> None:
    """Like `replace_file`, through a new file of its own (mode 0600, created exclusively) named
    `prefix` (the target's name and a dot when None or empty), a random part and `suffix`, so that
    concurrent writers never share a temporary file."""
    if _native is not None:
        _native.persistence_write(path, data, None, prefix, suffix)
    else:
        _replace_unique(path, data, prefix or os.path.basename(os.fspath(path)) + ".", suffix)


def replace_project_file(path: str | os.PathLike, data: bytes, prefix: str | None = None) -> None:
    """Like `replace_file_unique`, for a file the app keeps in the user's project: a regular file there
    keeps its mode, and a new one gets the mode every new file of the user's gets (0666 less the
    umask), so that whoever shares the checkout reads it as the rest of the project."""
    target = Path(path)
    _replace_unique(target, data, prefix or target.name + ".", "", mode=_regular_file_mode(target))


def _regular_file_mode(path: Path) -> int | None:
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    return stat.S_IMODE(status.st_mode) if stat.S_ISREG(status.st_mode) else None


# The steps themselves, for where there is no bridge (the tests' bridge calls them too).
def _replace_through(target: Path, data: bytes, temp: Path) -> None:
    try:
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, PRIVATE_FILE_MODE)
        # Exactly 0600, also for a temporary file a killed writer left with another mode.
        _write_synced_and_close(fd, data, PRIVATE_FILE_MODE)
        _move_into_place(temp, target)
    finally:
        remove_quietly(temp)


def _replace_unique(path: str | os.PathLike, data: bytes, prefix: str, suffix: str,
                    mode: int | None = PRIVATE_FILE_MODE) -> None:
    """`mode`: the target's; None for the mode a new file gets."""
    target = Path(path)
    fd, name = _create_unique(target.parent, prefix, suffix, NEW_FILE_MODE if mode is None else PRIVATE_FILE_MODE)
    try:
        _write_synced_and_close(fd, data, mode)
        _move_into_place(name, target)
    finally:
        remove_quietly(name)


def _create_unique(directory: Path, prefix: str, suffix: str, mode: int) -> tuple[int, Path]:
    """A new file of its own in `directory`, made exclusively (never through a link) with `mode`."""
    for _ in range(_TEMPORARY_ATTEMPTS):
        name = directory / f"{prefix}{secrets.token_hex(4)}{suffix}"
        try:
            return os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode), name
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "No usable temporary file name found", str(directory))


def _write_synced_and_close(fd: int, data: bytes, mode: int | None) -> None:
    try:
        if mode is not None:
            os.fchmod(fd, mode)
        view = memoryview(data)
        while view:
            written = os.write(fd, view)
            view = view[written:]
        os.fsync(fd)
    finally:
        os.close(fd)


def _move_into_place(temp: Path, target: Path) -> None:
    os.replace(temp, target)
    _sync_directory(target.parent)


def remove_quietly(path: str | os.PathLike) -> None:
    """Removes a leftover temporary file. One that is gone is no error, and one that cannot be
    removed (something else took its name) must not hide the failure that left it."""
    try:
        os.unlink(path)
    except OSError:
        pass


def _sync_directory(directory: Path) -> None:
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
