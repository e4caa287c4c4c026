"""Project roots with "~" expanded, made absolute and links followed, each resolved once until the
next project switch: one save asks a dozen places for the same root, and every resolution costs an
`lstat` per path component on the loop. A switch forgets them all, so a root re-pointed since is
followed anew. Paths inside a root are never kept here; their callers resolve them each time, and
below a kept root only the components under it are followed."""

import os
import stat
import threading

_MAX_ROOTS = 64

_lock = threading.Lock()
_roots: dict[str, str] = {}
_forgotten = 0  # counts forgets: a resolution begun before one is not kept


def resolve_path(path: str | os.PathLike) -> str:
    """`path` with "~" expanded, made absolute and links followed as far as it exists. Below a kept
    root the root stands as it was resolved, as the root itself does until the next switch."""
    text = os.path.abspath(os.path.expanduser(os.fspath(path)))
    kept = _kept_root_of(text)
    if kept is None:
        return os.path.realpath(text)
    resolved, names = kept
    for i, name in enumerate(names):
        candidate = os.path.join(resolved, name)
        try:
            mode = os.lstat(candidate).st_mode
        except OSError:
            return os.path.join(candidate, *names[i + 1:])  # as far as it exists
        if stat.S_ISLNK(mode):
            return os.path.realpath(os.path.join(candidate, *names[i + 1:]))
        resolved = candidate
    return resolved


def _kept_root_of(text: str) -> tuple[str, list[str]] | None:
    """The kept root that `text` (absolute and normalised) lies under, as given or as resolved, the
    longest: its resolution and the names below it."""
    with _lock:
        roots = list(_roots.items())
    best: tuple[str, str] | None = None
    for given, resolved in roots:
        for prefix in (given, resolved):
            inside = text == prefix or text.startswith(prefix.rstrip("/") + "/")
            if inside and (best is None or len(prefix) > len(best[0])):
                best = (prefix, resolved)
    if best is None:
        return None
    prefix, resolved = best
    return resolved, [name for name in text[len(prefix):].split("/") if name]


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
