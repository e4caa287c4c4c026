"""Project roots with "~" expanded, made absolute and links followed, each resolved once until the
next project switch: one save asks a dozen places for the same root, and every resolution costs an
`lstat` per path component on the loop. A switch forgets them all, so a root re-pointed since is
followed anew. Paths inside a root are never kept here; their callers resolve them each time."""

import os
import threading

_MAX_ROOTS = 64

_lock = threading.Lock()
_roots: dict[str, str] = {}
_forgotten = 0  # counts forgets: a resolution begun before one is not kept


def resolve_path(path: str | os.PathLike) -> str:
    """`path` with "~" expanded, made absolute and links followed as far as it exists."""
    return os.path.realpath(os.path.abspath(os.path.expanduser(os.fspath(path))))


def resolved_root(root: str | os.PathLike) -> str:
    """`resolve_path(root)`, kept until `forget_resolved_roots`; a relative root depends on the
    working directory, so it is resolved every time."""
    text = os.path.expanduser(os.fspath(root))  # "~" follows $HOME, which may change
    if not os.path.isabs(text):
        return resolve_path(text)
    with _lock:
        found, began = _roots.get(text), _forgotten
    if found is not None:
        return found
    resolved = resolve_path(text)
    with _lock:
        if began == _forgotten:
            if len(_roots) >= _MAX_ROOTS:
                _roots.clear()
            _roots[text] = resolved
    return resolved


def forget_resolved_roots() -> None:
    global _forgotten
    with _lock:
        _forgotten += 1
        _roots.clear()


def relative_inside(root: str, path: str) -> str | None:
    """`path` relative to `root` with "/" separators ("." for the root itself), or None when it lies
    outside; whole components count, so "/w/app2" is not inside "/w/app". Both must be resolved
    already: nothing is resolved here."""
    try:
        if os.path.commonpath([root, path]) != root:
            return None
    except ValueError:  # one absolute and one relative, or nothing to compare
        return None
    return os.path.relpath(path, root).replace(os.sep, "/")
