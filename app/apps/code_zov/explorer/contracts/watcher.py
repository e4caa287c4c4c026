"""The explorer's file-watcher configuration, as a project's sidecar stores it under "watcher" and as
the explorer is sent it: the mode, whether watchexec can run here, and the polling interval. Where
watchexec can run it is the default: it reports a change at once, and only its reports reach the
editors that show the changed file; where it cannot, the page polls."""

from collections.abc import Mapping
from typing import Any

WATCHER_MODES = ("poll", "watchexec", "off")
DEFAULT_POLL_INTERVAL_MS = 1500
MIN_POLL_INTERVAL_MS = 100
MAX_POLL_INTERVAL_MS = 60_000


def _mode(raw: Mapping[str, Any], watchexec_available: bool) -> str:
    mode = raw.get("mode")
    if mode in WATCHER_MODES:
        return mode
    return "watchexec" if watchexec_available else "poll"


def _poll_interval_ms(raw: Mapping[str, Any]) -> int:
    interval = raw.get("poll_interval_ms")
    if isinstance(interval, bool) or not isinstance(interval, int):
        return DEFAULT_POLL_INTERVAL_MS
    # A stored interval of 0 would have watchexec spin.
    return min(max(interval, MIN_POLL_INTERVAL_MS), MAX_POLL_INTERVAL_MS)


def build_watcher_config_payload(raw: Any, *, watchexec_available: bool) -> dict[str, Any]:
    """Unknown or malformed stored settings fall back to the defaults, member by member."""
    settings = raw if isinstance(raw, Mapping) else {}
    return {"mode": _mode(settings, bool(watchexec_available)), "watchexec_available": bool(watchexec_available),
            "poll_interval_ms": _poll_interval_ms(settings)}
