"""The app's own files and folders under the cache, config, data and runtime roots are the user's
alone: folders 0700, files 0600. Folders are made here; files are written owner-only by
`durable_files`; what an earlier version left open to others is narrowed once at start."""

import os
import stat

PRIVATE_FILE_MODE = 0o600
PRIVATE_DIR_MODE = 0o700


def make_private_directories(directory: str | os.PathLike) -> None:
    """Makes `directory` and every missing folder above it with mode 0700, as `os.makedirs` with
    `exist_ok` would; folders already there stay as they are."""
    path = os.path.abspath(os.fspath(directory))
    if os.path.isdir(path):
        return
    parent = os.path.dirname(path)
    if parent != path:
        make_private_directories(parent)
    try:
        os.mkdir(path, PRIVATE_DIR_MODE)
    except FileExistsError:
        if not os.path.isdir(path):
            raise


def private_opener(path: str | os.PathLike, flags: int) -> int:
    """An `opener` for `open` whose new file is 0600."""
    return os.open(path, flags | os.O_CLOEXEC, PRIVATE_FILE_MODE)


def narrow_to_owner(*roots: str | os.PathLike) -> int:
    """Takes the group and other permission bits off each root folder and everything below it that
    this user owns, following no link. A folder already closed to others hides what it holds and is
    not walked, so only the first start after an earlier version walks a whole tree; what cannot be
    opened or changed is passed over. How many entries changed. Blocking."""
    return sum(_narrow_folder(os.fspath(root), None, 0) for root in roots)


# Deeper than any tree the app keeps (node packages included); a descriptor is open per level.
_MAX_DEPTH = 128


def _open_to_others(status: os.stat_result) -> bool:
    return status.st_uid == os.geteuid() and bool(status.st_mode & 0o077)


def _owner_only(status: os.stat_result) -> int:
    return stat.S_IMODE(status.st_mode) & ~0o077


def _narrow_folder(name: str, dir_fd: int | None, depth: int) -> int:
    try:
        fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
    except OSError:
        return 0  # not there, not a folder, or a link
    changed = 0
    try:
        status = os.fstat(fd)
        if not _open_to_others(status):
            return 0
        os.fchmod(fd, _owner_only(status))
        changed = 1
        with os.scandir(fd) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    changed += _narrow_folder(entry.name, fd, depth + 1) if depth < _MAX_DEPTH else 0
                elif not entry.is_symlink():
                    changed += _narrow_file(entry.name, fd)
    except OSError:
        pass
    finally:
        os.close(fd)
    return changed


def _narrow_file(name: str, dir_fd: int) -> int:
    try:
        status = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
        if stat.S_ISLNK(status.st_mode) or not _open_to_others(status):
            return 0
        # Not following: a link that took the name meanwhile is refused.
        os.chmod(name, _owner_only(status), dir_fd=dir_fd, follow_symlinks=False)
        return 1
    except (OSError, ValueError):
        return 0
