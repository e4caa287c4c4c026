"""The core event hub: listeners subscribe to one file on behalf of one editor client and receive
its core events: a full snapshot when they subscribe ("replace_full"), save acknowledgements
("save_ack"), diff invalidations ("diff_changed") and git status pushes ("git_status").

After the app acknowledges a save made for a client, "replace_full" events of that file are
withheld from that client's subscriptions for `SUPPRESSION_WINDOW` seconds, so its own write does
not come back to it as an outside change. Paths are keyed resolved under the current project root.

One lock guards the maps. Callbacks run on the dispatching thread after the lock is released, so a
callback may call back into the hub.
"""

import threading
import time
import uuid
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from app.apps.code_zov.core_write import FileMeta, _get_file_meta
from app.apps.code_zov.explorer.services.file_ops import get_project_root
from app.apps.code_zov.regular_files import read_regular_file
from app.libs.resolved_roots import resolved_root

JsonObject = dict[str, Any]
CoreEvent = JsonObject
CoreCallback = Callable[[CoreEvent], None]

SUPPRESSION_WINDOW = 1.8  # seconds
GIT_STATUS_KEY = "git_status"  # git status events are keyed by this literal, not by a file

_subscribers: dict[str, dict[str, CoreCallback]] = {}
_token_to_client_id: dict[str, str] = {}
_suppression_windows: dict[tuple[str, str], float] = {}  # (path, client id) -> wall-clock deadline
_lock = threading.Lock()
_wall_clock: Callable[[], float] = time.time


def _current_project_root() -> Path | None:
    try:
        return Path(resolved_root(get_project_root()))
    except Exception:
        return None


def _norm_path(p: str) -> str:
    path = Path(p)
    if not path.is_absolute():
        root = _current_project_root()
        if root is not None:
            path = root / path
    try:
        return str(path.resolve(strict=False))
    except Exception:
        return str(path.absolute())


def _key(path: str) -> str:
    return path if path == GIT_STATUS_KEY else _norm_path(path)


def _is_under_project(path: str | Path) -> bool:
    root = _current_project_root()
    if root is None:
        return True
    return Path(path).resolve(strict=False).is_relative_to(root)


def _json_object(value: Any) -> JsonObject:
    if not isinstance(value, Mapping):
        return {}
    return {str(key): item for key, item in value.items()}


def _file_meta(path: str) -> JsonObject:
    meta: FileMeta = _get_file_meta(path)
    return _json_object(meta)


def _deliver(callbacks: list[CoreCallback], event: CoreEvent) -> None:
    for callback in callbacks:
        try:
            callback(event)
        except Exception:
            pass  # one listener's failure is its own; the others and the producer go on


def _emit_event(event: CoreEvent) -> None:
    raw = event.get("path")
    if not raw:
        return
    path = str(raw)
    event["path"] = path if path == GIT_STATUS_KEY else _norm_path(path)
    _dispatch(event)


def _dispatch(event: CoreEvent) -> None:
    """Delivers `event`, whose path is its key already."""
    path = event["path"]
    now = _wall_clock()
    with _lock:
        for window in [window for window, deadline in _suppression_windows.items() if deadline < now]:
            del _suppression_windows[window]
        subscribers = _subscribers.get(path, {})
        if event.get("type") == "replace_full":
            callbacks = [callback for token, callback in subscribers.items()
                         if not (client_id := _token_to_client_id.get(token, ""))
                         or (path, client_id) not in _suppression_windows]
        else:
            callbacks = list(subscribers.values())
    _deliver(callbacks, event)


def _language(path: str) -> str:
    if path.endswith(".py"):
        return "python"
    if path.endswith(".js"):
        return "javascript"
    return "plaintext"


def _send_snapshot(path: str, key: str, on_event: CoreCallback) -> None:
    if key == GIT_STATUS_KEY:
        return
    if not _is_under_project(key):
        raise PermissionError("Path traversal detected")
    if Path(key).is_symlink():
        raise PermissionError("Symlinks not supported")
    meta = _file_meta(key)
    # Not blocking: a FIFO at the path is no document and must not hold the caller.
    text = read_regular_file(key).decode("utf-8", errors="replace")
    content = text.replace("\r\n", "\n").replace("\r", "\n")
    on_event({"type": "replace_full", "path": key, "content": content, "language": _language(path),
              "sha256": str(meta.get("sha256") or "")})


def subscribe(path: str, client_id: str, on_event: CoreCallback) -> str:
    """Registers `on_event` for the file and sends it the file's snapshot (when the file can be
    read inside the project); the token ends the subscription."""
    token = str(uuid.uuid4())
    key = _key(path)
    with _lock:
        _subscribers.setdefault(key, {})[token] = on_event
        _token_to_client_id[token] = client_id
    try:
        _send_snapshot(path, key, on_event)
    except Exception:
        pass  # no snapshot; the subscription stands
    return token


def unsubscribe(token: str) -> None:
    with _lock:
        path = next((path for path, subscribers in _subscribers.items() if token in subscribers), None)
        if path is not None:
            del _subscribers[path][token]
            if not _subscribers[path]:
                del _subscribers[path]
        _token_to_client_id.pop(token, None)


def push_save_ack(path: str, op_id: str, client_id: str, meta: FileMeta | Mapping[str, Any], *,
                  resolved: bool = False) -> None:
    """Acknowledges a save made for `client_id` and withholds outside-change snapshots of the file
    from that client for `SUPPRESSION_WINDOW` seconds. With `resolved` the path is the caller's
    resolved absolute path, the key as it is."""
    key = path if resolved else _norm_path(path)
    with _lock:
        _suppression_windows[(key, client_id)] = _wall_clock() + SUPPRESSION_WINDOW
    _dispatch({"type": "save_ack", "path": key, "op_id": op_id, "client_id": client_id, "meta": meta})


def push_git_status(status: Mapping[str, Any]) -> None:
    _dispatch({"type": "git_status", "path": GIT_STATUS_KEY, **status})


def emit_diff_changed(path: str, sha256: str, *, resolved: bool = False) -> None:
    """`resolved` as for `push_save_ack`."""
    _dispatch({"type": "diff_changed", "path": path if resolved else _norm_path(path), "sha256": sha256})
