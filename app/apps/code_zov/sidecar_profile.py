"""An opt-in profiler of the app's start-up path: while runtime debugging is on, callers record
operations, and each named phase writes, once, one "[sidecar_profile] " JSON line to standard error
summarising what was recorded since the previous line."""

import json
import os
import threading
from dataclasses import dataclass

from app.libs.log_lines import log_line

ENABLED = os.environ.get("ZOV_RUNTIME_DEBUG", "").lower() in ("1", "true", "yes")
_MAX_OPERATIONS = 24
LINE_PREFIX = "[sidecar_profile] "


@dataclass(slots=True)
class _Sample:
    count: int = 0
    total_ns: int = 0
    max_ns: int = 0
    chars: int = 0


_samples: dict[str, _Sample] = {}
_emitted: set[str] = set()
_lock = threading.Lock()


def _require(value: object, kind: type, name: str) -> None:
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise TypeError(f"{name} must be {kind.__name__}, not {type(value).__name__}")


def record(operation: str, elapsed_ns: int = 0, *, chars: int = 0) -> None:
    _require(operation, str, "operation")
    _require(elapsed_ns, int, "elapsed_ns")
    _require(chars, int, "chars")
    if not ENABLED:
        return
    with _lock:
        sample = _samples.get(operation)
        if sample is None:
            if len(_samples) >= _MAX_OPERATIONS:
                return
            sample = _samples[operation] = _Sample()
        sample.count += 1
        sample.total_ns += max(elapsed_ns, 0)
        sample.max_ns = max(sample.max_ns, elapsed_ns)
        sample.chars += max(chars, 0)


def emit_window(phase: str) -> None:
    _require(phase, str, "phase")
    if not ENABLED:
        return
    with _lock:
        if phase in _emitted:
            return
        _emitted.add(phase)
        window = dict(_samples)
        _samples.clear()
    operations = {
        name: {
            "count": sample.count,
            "total_ms": round(sample.total_ns / 1_000_000, 3),
            "max_ms": round(sample.max_ns / 1_000_000, 3),
            "chars": sample.chars,
        }
        for name, sample in sorted(window.items())
    }
    line = json.dumps({"phase": phase, "operations": operations}, separators=(",", ":"), ensure_ascii=True)
    log_line(LINE_PREFIX + line, stderr=True)
