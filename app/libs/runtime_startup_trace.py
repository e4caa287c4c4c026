"""Timing lines for the phases of a start-up sequence, written to standard error when runtime
debugging is on ("[startup_timing] " followed by JSON)."""

import contextlib
import json
import os
import time
from collections.abc import Iterator
from typing import final

from app.libs.log_lines import log_line

ENABLE_ENV = "ZOV_RUNTIME_DEBUG"
LINE_PREFIX = "[startup_timing] "
_ON = frozenset({"1", "on", "true", "yes"})


def _switched_on() -> bool:
    return os.environ.get(ENABLE_ENV, "").strip().lower() in _ON


@final
class StartupTrace:
    """One measured sequence. Nothing changes after construction, so any thread may use it."""

    __slots__ = ("enabled", "app_id", "started")

    def __init__(self, app_id: str, *, started: float | None = None) -> None:
        self.enabled = _switched_on()
        self.app_id = app_id
        self.started = time.perf_counter() if started is None else started

    def mark(self, phase: str, *, elapsed_ms: float | None = None, outcome: str = "ok") -> None:
        if not self.enabled:
            return
        line = {
            "appId": self.app_id,
            "pid": os.getpid(),
            "phase": phase,
            "unixMs": time.time_ns() // 1_000_000,
            "sinceEntryMs": round((time.perf_counter() - self.started) * 1000, 3),
            "elapsedMs": elapsed_ms,
            "outcome": outcome,
        }
        try:
            log_line(LINE_PREFIX + json.dumps(line), stderr=True)
        except OSError:
            # A diagnostic line is not worth failing the start-up it measures.
            pass

    @contextlib.contextmanager
    def span(self, phase: str) -> Iterator[None]:
        """Marks `phase`.begin, runs the block, then marks `phase`.end with its duration and
        "error" as the outcome when the block failed or was cancelled."""
        if not self.enabled:
            yield
            return
        started = time.perf_counter()
        self.mark(f"{phase}.begin")
        outcome = "error"
        try:
            yield
            outcome = "ok"
        finally:
            elapsed = round((time.perf_counter() - started) * 1000, 3)
            self.mark(f"{phase}.end", elapsed_ms=elapsed, outcome=outcome)
