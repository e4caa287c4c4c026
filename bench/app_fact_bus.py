#!/usr/bin/python3
"""The app's fact bus: facts per second and publish-to-handler latency (p50, p99) for `publish` (on
the loop) and `publish_threadsafe` (from another thread), with metrics off and on, each beside a bare
loop doing the same hand-off without the bus (`call_soon` on the loop, `call_soon_threadsafe` from a
thread). Ratios above 1 mean the bus costs that many times the bare hand-off.

Run from the repository root: /usr/bin/python3 bench/app_fact_bus.py [facts]
"""

import asyncio
import importlib
import io
import os
import sys
import threading
import time
from contextlib import redirect_stdout
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

FACTS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000


class DomainLoop:
    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result()

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()
        self.loop.close()


def summary(seconds, latencies_ns):
    latencies = sorted(latencies_ns)
    return {
        "rate": len(latencies) / seconds,
        "p50": latencies[len(latencies) // 2] / 1000,
        "p99": latencies[int(len(latencies) * 0.99)] / 1000,
    }


def bare_on_loop(domain):
    latencies, done = [], threading.Event()

    def handle(stamp):
        latencies.append(time.perf_counter_ns() - stamp)
        if len(latencies) == FACTS:
            done.set()

    async def publish_all():
        loop = asyncio.get_running_loop()
        for _ in range(FACTS):
            loop.call_soon(handle, time.perf_counter_ns())

    started = time.perf_counter()
    domain.run(publish_all())
    done.wait()
    return summary(time.perf_counter() - started, latencies)


def bare_threadsafe(domain):
    latencies, done = [], threading.Event()

    def handle(stamp):
        latencies.append(time.perf_counter_ns() - stamp)
        if len(latencies) == FACTS:
            done.set()

    started = time.perf_counter()
    for _ in range(FACTS):
        domain.loop.call_soon_threadsafe(handle, time.perf_counter_ns())
    done.wait()
    return summary(time.perf_counter() - started, latencies)


def load_bus(metrics):
    os.environ["CODE_ZOV_EVENT_METRICS"] = "1" if metrics else "0"
    os.environ["CODE_ZOV_EVENT_METRICS_INTERVAL_S"] = "3600"
    # Counting and timing are measured; a line per fact that waited in a full queue is not.
    os.environ["CODE_ZOV_EVENT_METRICS_SLOW_QUEUE_MS"] = "1e9"
    os.environ["CODE_ZOV_EVENT_METRICS_SLOW_HANDLER_MS"] = "1e9"
    from app.apps.code_zov.worker_services import event_bus

    return importlib.reload(event_bus)


def bus_run(domain, metrics, threadsafe):
    bus = load_bus(metrics)
    latencies, done = [], threading.Event()

    async def handle(event):
        latencies.append(time.perf_counter_ns() - event.payload["t"])
        if len(latencies) == FACTS:
            done.set()

    bus.subscribe("WorkspaceFilesChanged", handle)
    domain.run(_bind(bus))
    started = time.perf_counter()
    if threadsafe:
        for _ in range(FACTS):
            while not bus.publish_threadsafe(bus.build_event("WorkspaceFilesChanged", source="bench",
                                                             payload={"t": time.perf_counter_ns()})):
                time.sleep(0.0005)  # above the high-water mark: let the dispatcher catch up
    else:
        async def publish_all():
            for _ in range(FACTS):
                await bus.publish(bus.build_event("WorkspaceFilesChanged", source="bench",
                                                  payload={"t": time.perf_counter_ns()}))

        domain.run(publish_all())
    done.wait()
    elapsed = time.perf_counter() - started
    with redirect_stdout(io.StringIO()):  # metrics lines are not part of the report
        domain.run(bus.stop_worker_event_loop())
    return summary(elapsed, latencies)


async def _bind(bus):
    bus.set_worker_event_loop(asyncio.get_running_loop())


def main():
    domain = DomainLoop()
    try:
        print(f"{FACTS} facts per run; latency in microseconds; ratio = bus / bare (rate: bare / bus)")
        print(f"{'path':<34}{'facts/s':>12}{'p50':>10}{'p99':>10}{'rate x':>9}{'p50 x':>8}{'p99 x':>8}")
        bases = {False: bare_on_loop(domain), True: bare_threadsafe(domain)}
        for threadsafe, name in ((False, "call_soon (bare)"), (True, "call_soon_threadsafe (bare)")):
            row(name, bases[threadsafe], bases[threadsafe])
        for threadsafe in (False, True):
            for metrics in (False, True):
                result = bus_run(domain, metrics, threadsafe)
                name = f"{'publish_threadsafe' if threadsafe else 'publish'}, metrics {'on' if metrics else 'off'}"
                row(name, result, bases[threadsafe])
    finally:
        domain.close()


def row(name, result, base):
    print(f"{name:<34}{result['rate']:>12.0f}{result['p50']:>10.1f}{result['p99']:>10.1f}"
          f"{base['rate'] / result['rate']:>9.2f}{result['p50'] / max(base['p50'], 1e-9):>8.2f}"
          f"{result['p99'] / max(base['p99'], 1e-9):>8.2f}")


if __name__ == "__main__":
    main()
