"""Latency measurements as single JSON lines on standard output (which the worker points at standard
error) when CODE_ZOV_DIAGNOSTICS_LATENCY_METRICS is on: plain events, and open traces that follow one
document open across its stages. Switched off, every operation costs one flag test."""

import collections
import json
import os
import time
from dataclasses import dataclass
from typing import Any, final

from app.libs.log_lines import log_line

METRICS_ENV = "CODE_ZOV_DIAGNOSTICS_LATENCY_METRICS"
METRICS_SYSTEM = "code_zov.diagnostics_latency"


@dataclass(frozen=True, slots=True)
class OpenTrace:
    started_ns: int
    path: str
    source: str


@dataclass(frozen=True, slots=True)
class EngineIoQueueSample:
    sockets: int
    queued_packets: int
    max_queue_depth: int


def _switched_on() -> bool:
    return os.environ.get(METRICS_ENV, "").strip().lower() in ("1", "on", "true", "yes")


def elapsed_ms(started_ns: int) -> float:
    if started_ns <= 0:
        return 0.0
    return round((time.perf_counter_ns() - started_ns) / 1_000_000, 3)


@final
class DiagnosticsLatencyMetrics:
    """Not locked: its callers are coroutines on the domain loop."""

    __slots__ = ("enabled", "max_open_traces", "_open_traces")

    def __init__(self, *, enabled: bool, max_open_traces: int = 128) -> None:
        self.enabled = enabled
        self.max_open_traces = max(1, max_open_traces)
        self._open_traces: collections.OrderedDict[str, OpenTrace] = collections.OrderedDict()

    def record(self, kind: str, fields: dict[str, Any] | None = None) -> None:
        if not self.enabled:
            return
        line: dict[str, Any] = {"system": METRICS_SYSTEM, "kind": kind, "ts_ms": int(time.time() * 1000)}
        if fields:
            line.update(fields)
        log_line(json.dumps(line, sort_keys=True, separators=(",", ":"), ensure_ascii=True, default=str))

    def begin_open(self, request_id: str, path: str, source: str) -> None:
        if not self.enabled or not request_id:
            return
        self._open_traces[request_id] = OpenTrace(time.perf_counter_ns(), path, source)
        self._open_traces.move_to_end(request_id)
        while len(self._open_traces) > self.max_open_traces:
            self._open_traces.popitem(last=False)
        self.record("open_stage", {"request_id": request_id, "path": path, "source": source,
                                   "stage": "backend_received", "total_ms": 0.0})

    def record_open_stage(self, request_id: str, stage: str, *, duration_ms: float | None = None,
                          fields: dict[str, Any] | None = None) -> None:
        if not self.enabled or not request_id:
            return
        line: dict[str, Any] = {"request_id": request_id, "stage": stage}
        trace = self._open_traces.get(request_id)
        if trace is not None:
            line.update(path=trace.path, source=trace.source, total_ms=elapsed_ms(trace.started_ns))
            self._open_traces.move_to_end(request_id)
        if duration_ms is not None:
            line["duration_ms"] = round(duration_ms, 3)
        if fields:
            line.update(fields)
        self.record("open_stage", line)

    def finish_open(self, request_id: str, stage: str, *, duration_ms: float | None = None,
                    fields: dict[str, Any] | None = None) -> None:
        self.record_open_stage(request_id, stage, duration_ms=duration_ms, fields=fields)
        self._open_traces.pop(request_id, None)

    @property
    def open_trace_count(self) -> int:
        return len(self._open_traces)


_METRICS = DiagnosticsLatencyMetrics(enabled=_switched_on())


def diagnostics_latency_metrics_enabled() -> bool:
    return _METRICS.enabled


def record_latency_event(kind: str, fields: dict[str, Any] | None = None) -> None:
    _METRICS.record(kind, fields)


def begin_open_trace(request_id: str, path: str, source: str) -> None:
    _METRICS.begin_open(request_id, path, source)


def record_open_stage(request_id: str, stage: str, *, duration_ms: float | None = None,
                      fields: dict[str, Any] | None = None) -> None:
    _METRICS.record_open_stage(request_id, stage, duration_ms=duration_ms, fields=fields)


def finish_open_trace(request_id: str, stage: str, *, duration_ms: float | None = None,
                      fields: dict[str, Any] | None = None) -> None:
    _METRICS.finish_open(request_id, stage, duration_ms=duration_ms, fields=fields)


def sample_engineio_queues(owner: Any) -> EngineIoQueueSample:
    server = getattr(owner, "server", owner)
    sockets = getattr(getattr(server, "eio", None), "sockets", None)
    if not isinstance(sockets, dict):
        return EngineIoQueueSample(0, 0, 0)
    queued = deepest = 0
    for socket in sockets.values():
        qsize = getattr(getattr(socket, "queue", None), "qsize", None)
        if not callable(qsize):
            continue
        try:
            depth = qsize()
        except Exception:
            continue
        if not isinstance(depth, int) or isinstance(depth, bool):
            continue
        queued += depth
        deepest = max(deepest, depth)
    return EngineIoQueueSample(len(sockets), queued, deepest)
