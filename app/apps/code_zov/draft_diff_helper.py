"""Line diff of an unsaved draft against the file's text on disk: one hunk per change, no context,
kept for two seconds per file and pair of texts.

Lines are matched the Ratcliff/Obershelp way with every line taking part, so a text of many equal
lines costs work that grows with the square of their count. The matcher counts its steps and gives
up past a budget with the same refusal as an oversized text, since callers run it on the app's loop."""

import threading
import time
from bisect import bisect_left
from typing import Any, TypedDict

JsonObject = dict[str, Any]

CACHE_TTL_SECONDS = 2.0
MAX_DIFF_CHARS = 1048576
# About a second of matching at most; a megabyte of ordinary source with twenty edits takes under a million.
MAX_MATCH_STEPS = 10_000_000
RARE_LINE_LIMIT = 8
TOO_LARGE = "File too large for live diff"


class DraftDiffLine(TypedDict):
    type: str
    text: str


class DraftDiffHunk(TypedDict):
    oldStart: int
    oldLines: int
    newStart: int
    newLines: int
    lines: list[DraftDiffLine]


class DraftDiffCacheEntry:
    __slots__ = ("timestamp", "value")

    def __init__(self, timestamp: float, value: JsonObject) -> None:
        self.timestamp = timestamp
        self.value = value


class _OverBudget(Exception):
    pass


_lock = threading.Lock()
_DRAFT_CACHE: dict[str, DraftDiffCacheEntry] = {}


def _draft_diff_payload(*, hunks: list[Any] | None = None, added: int = 0, deleted: int = 0,
                        error: str | None = None) -> JsonObject:
    payload: JsonObject = {"hunks": list(hunks) if hunks else [],
                           "summary": {"added": added, "deleted": deleted, "tracked": False}}
    if error is not None:
        payload["error"] = error
    return payload


def _cache_key(file_path: str, draft_content: str, disk_content: str) -> str:
    return f"{file_path}:{hash(draft_content) & 0xFFFFFFFFFFFFFFFF}:{hash(disk_content) & 0xFFFFFFFFFFFFFFFF}"


class _Matcher:
    """Matching blocks of two line lists: the longest common run first, then both sides of it.

    A run that holds a rare line (one found at most `RARE_LINE_LIMIT` times in the window of the new
    lines) is found from that line by extending both ways, once per diagonal. Runs made only of
    frequent lines are searched pair by pair, and only in stretches of frequent lines at least as long
    as the best run so far; that search is what a text of many equal lines makes expensive."""

    def __init__(self, old: list[str], new: list[str], budget: int) -> None:
        self.old, self.new, self.budget = old, new, budget
        self.positions: dict[str, list[int]] = {}
        for index, line in enumerate(new):
            self.positions.setdefault(line, []).append(index)

    def _charge(self, steps: int) -> None:
        self.budget -= steps
        if self.budget < 0:
            raise _OverBudget

    def _window_range(self, line: str, blo: int, bhi: int) -> tuple[list[int], int, int]:
        """The positions of `line` among the new lines, and the slice of them inside [blo, bhi)."""
        found = self.positions.get(line)
        if not found:
            return [], 0, 0
        return found, bisect_left(found, blo), bisect_left(found, bhi)

    def _longest(self, alo: int, ahi: int, blo: int, bhi: int) -> tuple[int, int, int]:
        old, new = self.old, self.new
        best_i, best_j, best_size = alo, blo, 0
        covered: dict[int, int] = {}  # diagonal i - j -> the end of the run already extended on it
        frequent: list[tuple[int, int]] = []  # stretches [start, end) of old lines that are frequent
        stretch_start = None
        self._charge(ahi - alo)
        for i in range(alo, ahi):
            found, first, stop = self._window_range(old[i], blo, bhi)
            if stop - first > RARE_LINE_LIMIT:
                if stretch_start is None:
                    stretch_start = i
                continue
            if stretch_start is not None:
                frequent.append((stretch_start, i))
                stretch_start = None
            self._charge(stop - first)
            for j in found[first:stop]:
                if covered.get(i - j, alo) > i:
                    continue
                start_i, start_j = i, j
                while start_i > alo and start_j > blo and old[start_i - 1] == new[start_j - 1]:
                    start_i, start_j = start_i - 1, start_j - 1
                end_i, end_j = i + 1, j + 1
                while end_i < ahi and end_j < bhi and old[end_i] == new[end_j]:
                    end_i, end_j = end_i + 1, end_j + 1
                self._charge(end_i - start_i)
                covered[i - j] = end_i
                size = end_i - start_i
                if size > best_size or (size == best_size and (start_i, start_j) < (best_i, best_j)):
                    best_i, best_j, best_size = start_i, start_j, size
        if stretch_start is not None:
            frequent.append((stretch_start, ahi))
        for start, end in frequent:
            if end - start < max(best_size, 1):
                continue
            i, j, size = self._longest_frequent(start, end, blo, bhi)
            if size > best_size or (size and size == best_size and (i, j) < (best_i, best_j)):
                best_i, best_j, best_size = i, j, size
        return best_i, best_j, best_size

    def _longest_frequent(self, alo: int, ahi: int, blo: int, bhi: int) -> tuple[int, int, int]:
        """Pair by pair: the length of the run ending at each pair, from the row before."""
        rows = [self._window_range(self.old[i], blo, bhi) for i in range(alo, ahi)]
        # Charged before any pair is visited, so a text of many equal lines is refused at once.
        self._charge(sum(stop - first for _found, first, stop in rows))
        best_i, best_j, best_size = alo, blo, 0
        run_ends: dict[int, int] = {}
        for i, (found, first, stop) in zip(range(alo, ahi), rows):
            next_ends: dict[int, int] = {}
            get = run_ends.get
            for j in found[first:stop]:
                size = next_ends[j] = get(j - 1, 0) + 1
                if size > best_size:
                    best_i, best_j, best_size = i - size + 1, j - size + 1, size
            run_ends = next_ends
        return best_i, best_j, best_size

    def blocks(self) -> list[tuple[int, int, int]]:
        found: list[tuple[int, int, int]] = []
        windows = [(0, len(self.old), 0, len(self.new))]
        while windows:
            alo, ahi, blo, bhi = windows.pop()
            i, j, size = self._longest(alo, ahi, blo, bhi)
            if not size:
                continue
            found.append((i, j, size))
            if alo < i and blo < j:
                windows.append((alo, i, blo, j))
            if i + size < ahi and j + size < bhi:
                windows.append((i + size, ahi, j + size, bhi))
        found.sort()
        joined: list[tuple[int, int, int]] = []
        for i, j, size in found:
            if joined and joined[-1][0] + joined[-1][2] == i and joined[-1][1] + joined[-1][2] == j:
                last = joined.pop()
                joined.append((last[0], last[1], last[2] + size))
            else:
                joined.append((i, j, size))
        joined.append((len(self.old), len(self.new), 0))
        return joined


def _diff(draft_content: str, disk_content: str) -> JsonObject:
    old, new = disk_content.splitlines(), draft_content.splitlines()
    try:
        blocks = _Matcher(old, new, MAX_MATCH_STEPS).blocks() if old and new else [(len(old), len(new), 0)]
    except _OverBudget:
        return _draft_diff_payload(error=TOO_LARGE)
    hunks: list[DraftDiffHunk] = []
    added = deleted = 0
    i = j = 0
    for block_i, block_j, size in blocks:
        if i < block_i or j < block_j:
            lines: list[DraftDiffLine] = [{"type": "del-draft", "text": text} for text in old[i:block_i]]
            lines.extend({"type": "add-draft", "text": text} for text in new[j:block_j])
            hunks.append({"oldStart": i + 1, "oldLines": block_i - i, "newStart": j + 1, "newLines": block_j - j,
                          "lines": lines})
            deleted += block_i - i
            added += block_j - j
        i, j = block_i + size, block_j + size
    return _draft_diff_payload(hunks=hunks, added=added, deleted=deleted)


def _sweep(now: float) -> None:
    """Drops entries that can no longer be served, so superseded texts do not live as long as the worker."""
    for key in [key for key, entry in _DRAFT_CACHE.items() if now - entry.timestamp >= CACHE_TTL_SECONDS]:
        del _DRAFT_CACHE[key]


def compute_draft_diff(file_path: str, draft_content: str, disk_content: str) -> JsonObject:
    key = _cache_key(file_path, draft_content, disk_content)
    started = time.time()
    with _lock:
        entry = _DRAFT_CACHE.get(key)
        if entry is not None and started - entry.timestamp < CACHE_TTL_SECONDS:
            return entry.value
    if len(draft_content) > MAX_DIFF_CHARS or len(disk_content) > MAX_DIFF_CHARS:
        return _draft_diff_payload(error=TOO_LARGE)
    payload = _diff(draft_content, disk_content)
    if "error" in payload:
        return payload
    with _lock:
        _sweep(time.time())
        _DRAFT_CACHE[key] = DraftDiffCacheEntry(started, payload)
    return payload
