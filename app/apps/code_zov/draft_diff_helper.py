"""Line diff of an unsaved draft against the file on disk, for review: hunks with their lines marked
as context, removed by the draft or added by it. Results are kept briefly per file and texts."""

import difflib
import threading
import time
from typing import Any, TypedDict

MAX_DIFF_CHARS = 1048576
CACHE_TTL_SECONDS = 2.0
_CACHE_LIMIT = 256
_CONTEXT_LINES = 3


class DraftDiffLine(TypedDict):
    type: str
    text: str


class DraftDiffHunk(TypedDict):
    oldStart: int
    oldLines: int
    newStart: int
    newLines: int
    lines: list[DraftDiffLine]


_lock = threading.Lock()
_cache: dict[tuple[str, str, str], tuple[float, dict[str, Any]]] = {}


def _diff(draft_content: str, disk_content: str) -> dict[str, Any]:
    if len(draft_content) > MAX_DIFF_CHARS or len(disk_content) > MAX_DIFF_CHARS:
        return {"hunks": [], "summary": {"added": 0, "deleted": 0, "tracked": False},
                "error": "File too large for live diff"}
    old, new = disk_content.splitlines(), draft_content.splitlines()
    hunks: list[DraftDiffHunk] = []
    added = deleted = 0
    for group in difflib.SequenceMatcher(None, old, new, autojunk=False).get_grouped_opcodes(_CONTEXT_LINES):
        lines: list[DraftDiffLine] = []
        for tag, i1, i2, j1, j2 in group:
            if tag == "equal":
                lines.extend({"type": "context", "text": text} for text in old[i1:i2])
                continue
            lines.extend({"type": "del-draft", "text": text} for text in old[i1:i2])
            lines.extend({"type": "add-draft", "text": text} for text in new[j1:j2])
            deleted += i2 - i1
            added += j2 - j1
        first, last = group[0], group[-1]
        old_lines, new_lines = last[2] - first[1], last[4] - first[3]
        hunks.append({"oldStart": first[1] + 1 if old_lines else first[1], "oldLines": old_lines,
                      "newStart": first[3] + 1 if new_lines else first[3], "newLines": new_lines, "lines": lines})
    return {"hunks": hunks, "summary": {"added": added, "deleted": deleted, "tracked": False}}


def compute_draft_diff(file_path: str, draft_content: str, disk_content: str) -> dict[str, Any]:
    key = (file_path, draft_content, disk_content)
    now = time.monotonic()
    with _lock:
        kept = _cache.get(key)
        if kept is not None and now - kept[0] < CACHE_TTL_SECONDS:
            return kept[1]
    result = _diff(draft_content, disk_content)
    with _lock:
        if len(_cache) >= _CACHE_LIMIT:
            for stale in [k for k, (at, _) in _cache.items() if now - at >= CACHE_TTL_SECONDS] or list(_cache):
                del _cache[stale]
        _cache[key] = (now, result)
    return result
