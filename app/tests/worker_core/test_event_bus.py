"""The fact bus on a real domain loop: the event model, serial dispatch, cross-thread publishing,
the shutdown drain, contained handler failures, the high-water mark and the metrics lines."""

import asyncio
import functools
import importlib
import json
import logging
import os
import threading
import time

import pytest

from app.apps.code_zov.worker_services import event_bus as bus_module
from app.tests.worker_core.support import WAIT, Loop

BUS_LOGGER = "app.apps.code_zov.worker_services.event_bus"
METRICS_ENV = ("CODE_ZOV_EVENT_METRICS", "CODE_ZOV_EVENT_METRICS_INTERVAL_S",
               "CODE_ZOV_EVENT_METRICS_SLOW_HANDLER_MS", "CODE_ZOV_EVENT_METRICS_SLOW_QUEUE_MS")


def fresh_bus(monkeypatch, **env):
    """The bus module reloaded, so its process-wide state and switches start anew."""
    for name in METRICS_ENV:
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    return importlib.reload(bus_module)


@pytest.fixture
def domain():
    loop = Loop()
    yield loop
    loop.stop()


@pytest.fixture
def bus(monkeypatch, domain):
    module = fresh_bus(monkeypatch)
    yield module
    if module._queue is not None:
        domain.run(module.stop_worker_event_loop())


def fact(bus, name="FileSaved", **payload):
    return bus.build_event(name, source="test", payload=payload)


def bind(bus, domain):
    domain.call(lambda: bus.set_worker_event_loop(domain.loop))


class Log:
    """Handlers that record what they saw, in order."""

    def __init__(self):
        self.seen = []

    def handler(self, tag):
        async def handle(event):
            self.seen.append((tag, event.payload.get("n")))
        handle.__name__ = f"handle_{tag}"
        return handle


# ------------------------------------------------------------------------------------------- model

def test_normalisation_follows_links_and_home(bus, tmp_path, monkeypatch):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    for written in ("~/link", str(tmp_path / "link") + "/", "link/./", "real/../link", "~/link/missing/x"):
        expected = os.path.realpath(os.path.expanduser(written))
        assert bus._normalize_project_root(written) == expected
    assert bus._normalize_project_root("~/link") == str(real)


def test_project_generations(bus, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    project, other = tmp_path / "p", tmp_path / "q"
    project.mkdir()
    other.mkdir()
    assert bus.current_project_generation() is None and bus.current_project_generation(project) is None
    assert bus.next_project_generation("~/p") == 1
    assert [bus.current_project_generation(root) for root in (None, project, f"{project}/", f"{project}/.", other)] == [
        1, 1, 1, 1, None]
    stale = bus.build_event("OpenStateChanged", source="t", project_root=project,
                            project_generation=bus.current_project_generation(project))
    assert bus.next_project_generation(project) == 2
    assert stale.project_generation != bus.current_project_generation(stale.project_root)


def test_build_event_defaults_and_copies(bus, monkeypatch, tmp_path):
    bus.next_project_generation(tmp_path)
    payload = {"a": 1}
    event = bus.build_event("FileSaved", source="save", payload=payload)
    payload["a"] = 2
    assert (event.type, event.project_root, event.project_generation, event.correlation_id, event.payload) == (
        "FileSaved", None, None, None, {"a": 1})
    assert abs(event.emitted_at_ms - time.time() * 1000) < 60_000
    monkeypatch.chdir(tmp_path)
    assert bus.build_event("X", source="s", project_root="rel").project_root == str(tmp_path / "rel")
    assert [f.name for f in bus.WorkerEvent.__dataclass_fields__.values()] == [
        "type", "project_root", "project_generation", "emitted_at_ms", "source", "correlation_id", "payload"]
    for bad in (dict(event_type=1, source="s"), dict(event_type="X", source=None),
                dict(event_type="X", source="s", project_generation="1"),
                dict(event_type="X", source="s", payload=[1]), dict(event_type="X", source="s", correlation_id=5)):
        event_type = bad.pop("event_type")
        with pytest.raises(TypeError):
            bus.build_event(event_type, **bad)
    assert len(bus.EventType) == 27 and list(bus.EventType)[0] == "AdapterActiveDocumentChanged"
    assert f"{bus.EventType.FileSaved}" == "FileSaved"


def test_payload_accessors(bus):
    event = bus.build_event("X", source="s", payload={"l": ["a", 1, None, "b", {}], "s": "text",
                                                      "o": {"k": [1], 2: "skipped"}})
    assert bus.event_payload_list(event, "l") == ["a", "b"]
    assert [bus.event_payload_list(event, key) for key in ("s", "o", "missing")] == [[], [], []]
    copied = bus.event_payload_object(event, "o")
    assert copied == {"k": [1]}
    copied["new"] = 1
    assert "new" not in event.payload["o"]
    assert [bus.event_payload_object(event, key) for key in ("l", "s", "missing")] == [{}, {}, {}]


# ---------------------------------------------------------------------------------------- dispatch

def test_inline_before_binding_then_queued_and_serial(bus, domain):
    log = Log()
    bus.subscribe("FileSaved", log.handler("a"))
    slow_started = []

    async def slow(event):
        slow_started.append(event.payload["n"])
        await asyncio.sleep(0.01)
        log.seen.append(("slow-end", event.payload["n"]))

    bus.subscribe("FileSaved", slow)

    async def publish_direct():
        await bus.publish(fact(bus, n=0))
        return list(log.seen)

    assert domain.run(publish_direct()) == [("a", 0), ("slow-end", 0)]
    log.seen.clear()
    bind(bus, domain)

    async def publish_queued():
        for n in (1, 2, 3):
            await bus.publish(fact(bus, n=n))
        return list(log.seen)

    assert domain.run(publish_queued()) == []  # queued: no handler ran yet
    domain.run(bus._queue.join())
    assert log.seen == [("a", 1), ("slow-end", 1), ("a", 2), ("slow-end", 2), ("a", 3), ("slow-end", 3)]


def test_subscriptions_are_unique_and_snapshotted(bus, domain):
    log = Log()
    first, late = log.handler("first"), log.handler("late")
    added = log.handler("added")

    async def changer(event):
        if event.payload["n"] == 1:
            bus.unsubscribe("FileSaved", late)
            bus.subscribe("FileSaved", added)

    bus.subscribe("FileSaved", first)
    bus.subscribe("FileSaved", first)
    bus.subscribe("FileSaved", changer)
    bus.subscribe("FileSaved", late)
    bus.unsubscribe("FileSaved", log.handler("never"))
    bus.unsubscribe("Missing", first)
    bind(bus, domain)

    async def two():
        await bus.publish(fact(bus, n=1))
        await bus.publish(fact(bus, n=2))
        await bus._queue.join()

    domain.run(two())
    assert log.seen == [("first", 1), ("late", 1), ("first", 2), ("added", 2)]


def test_threads_publish_in_order_without_loss(bus, domain):
    received = []

    async def record(event):
        received.append((event.payload["t"], event.payload["n"]))

    bus.subscribe("WorkspaceFilesChanged", record)
    bind(bus, domain)
    refused = []

    def publisher(t):
        for n in range(10_000):
            if not bus.publish_threadsafe(bus.build_event("WorkspaceFilesChanged", source="t", payload={"t": t, "n": n})):
                refused.append((t, n))

    threads = [threading.Thread(target=publisher, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    domain.settle()
    domain.run(bus._queue.join())
    assert refused == []
    assert len(received) == 40_000
    for t in range(4):
        assert [n for tt, n in received if tt == t] == list(range(10_000))


def test_publish_threadsafe_refusals(bus, domain):
    assert bus.publish_threadsafe(fact(bus)) is False  # unbound
    bind(bus, domain)
    domain.run(bus.stop_worker_event_loop())
    assert bus.publish_threadsafe(fact(bus)) is False  # stopped


def test_nothing_is_delivered_after_a_stop_and_a_rebind(bus, domain):
    log = Log()
    bus.subscribe("FileSaved", log.handler("h"))
    bind(bus, domain)

    async def publish_then_stop():
        assert bus.publish_threadsafe(fact(bus, n=1))  # its callback runs during the stop's drain
        await bus.stop_worker_event_loop()
        await bus.publish(fact(bus, n=2))  # dropped: stopped
        bus.set_worker_event_loop(asyncio.get_running_loop())
        await bus.publish(fact(bus, n=3))
        await bus._queue.join()

    domain.run(publish_then_stop())
    assert log.seen == [("h", 3)]


def test_a_stop_before_binding_drops_facts(bus, domain):
    log = Log()
    bus.subscribe("FileSaved", log.handler("h"))

    async def run():
        await bus.stop_worker_event_loop()
        await bus.stop_worker_event_loop()
        await bus.publish(fact(bus, n=1))

    domain.run(run())
    assert log.seen == []


def test_the_drain_delivers_what_is_queued(bus, domain, caplog):
    log = Log()

    async def slowish(event):
        await asyncio.sleep(0.01)
        log.seen.append(("slow", event.payload["n"]))
        await bus.publish(fact(bus, n=99))  # published during the drain: dropped

    bus.subscribe("FileSaved", slowish)
    bind(bus, domain)

    async def run():
        for n in range(3):
            await bus.publish(fact(bus, n=n))
        await bus.stop_worker_event_loop()

    with caplog.at_level(logging.WARNING, logger=BUS_LOGGER):
        domain.run(run())
    assert log.seen == [("slow", 0), ("slow", 1), ("slow", 2)]
    assert not caplog.records
    assert (bus._loop, bus._queue, bus._dispatcher_task) == (None, None, None)


def test_the_drain_gives_up_after_two_seconds(bus, domain, caplog):
    cancelled = threading.Event()

    async def stuck(event):
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancelled.set()
            raise

    bus.subscribe("FileSaved", stuck)
    bind(bus, domain)

    async def run():
        await bus.publish(fact(bus))
        await bus.publish(fact(bus))
        started = time.monotonic()
        await bus.stop_worker_event_loop()
        return time.monotonic() - started

    with caplog.at_level(logging.WARNING, logger=BUS_LOGGER):
        took = domain.run(run())
    assert took >= bus.SHUTDOWN_DRAIN_SECONDS
    assert [r.getMessage() for r in caplog.records] == ["[code_zov] fact-bus shutdown drain timed out"]
    assert cancelled.is_set()


def test_handler_failures_are_contained(bus, domain, caplog):
    log = Log()
    done = []

    async def fails(event):
        raise ValueError("bad value")

    async def awaits_cancelled(event):
        victim = asyncio.ensure_future(asyncio.sleep(3600))
        asyncio.get_running_loop().call_soon(victim.cancel)  # cancelled elsewhere
        await victim

    def plain(event):
        done.append(event.payload["n"])

    bus.subscribe("FileSaved", fails)
    bus.subscribe("FileSaved", awaits_cancelled)
    bus.subscribe("FileSaved", plain)
    bus.subscribe("FileSaved", functools.partial(log.handler("partial")))
    bus.subscribe("FileSaved", log.handler("last"))
    bind(bus, domain)

    async def run():
        for n in (1, 2):
            await bus.publish(fact(bus, n=n))
        await bus._queue.join()

    with caplog.at_level(logging.WARNING, logger=BUS_LOGGER):
        domain.run(run())
    assert done == [1, 2]
    assert log.seen == [("partial", 1), ("last", 1), ("partial", 2), ("last", 2)]
    lines = [r.getMessage() for r in caplog.records]
    assert lines[:3] == ["[event_bus] handler failed type=FileSaved handler=fails error=bad value",
                         "[event_bus] handler failed type=FileSaved handler=awaits_cancelled error=",
                         "[event_bus] handler failed type=FileSaved handler=plain error=object NoneType can't be used in 'await' expression"]
    assert len(lines) == 6 and lines[3:] == lines[:3]
    assert bus._dispatcher_task is not None and not bus._dispatcher_task.done()


def test_cancelling_a_delivery_stops_its_remaining_handlers(bus, domain):
    log = Log()
    entered = threading.Event()

    async def waits(event):
        entered.set()
        await asyncio.sleep(3600)

    bus.subscribe("FileSaved", waits)
    bus.subscribe("FileSaved", log.handler("second"))
    bus.subscribe("FileSaved", log.handler("third"))

    async def run():
        task = asyncio.ensure_future(bus.publish(fact(bus, n=1)))  # direct: delivered in this task
        await asyncio.sleep(0.01)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return "cancelled"

    assert domain.run(run()) == "cancelled"
    assert entered.is_set() and log.seen == []


def test_the_high_water_mark_holds_publishers_back_without_deadlock(bus, domain, monkeypatch):
    monkeypatch.setattr(bus, "FACT_QUEUE_HIGH_WATER", 4)
    log = Log()

    async def gatekeeper(event):
        if event.payload["n"] == 0:
            await gate.wait()
            for n in (100, 101):  # inside the dispatcher: never waits, even above the mark
                await bus.publish(fact(bus, n=n))
        log.seen.append(("h", event.payload["n"]))

    bus.subscribe("FileSaved", gatekeeper)
    bind(bus, domain)
    gate = domain.run(_event())

    async def fill():
        for n in range(5):
            await bus.publish(fact(bus, n=n))
        await asyncio.sleep(0.01)  # fact 0 is taken and held by the gate; four wait behind it

    domain.run(fill())
    assert bus._backlog == 4
    assert bus.publish_threadsafe(fact(bus, n=50)) is False
    waiting = asyncio.run_coroutine_threadsafe(bus.publish(fact(bus, n=5)), domain.loop)
    domain.settle()
    assert not waiting.done()
    domain.loop.call_soon_threadsafe(gate.set)
    waiting.result(WAIT)
    domain.run(bus._queue.join())
    assert sorted(n for _, n in log.seen) == [0, 1, 2, 3, 4, 5, 100, 101]
    assert log.seen[0] == ("h", 0)


async def _event():
    return asyncio.Event()


# ----------------------------------------------------------------------------------------- metrics

def metric_lines(text):
    lines = [line for line in text.splitlines() if line.startswith("{")]
    for line in lines:
        assert line == json.dumps(json.loads(line), sort_keys=True)
    return [json.loads(line) for line in lines]


SWITCHES = [
    ({}, (False, 30.0, 25.0, 50.0)),
    ({"CODE_ZOV_EVENT_METRICS": "0"}, (False, 30.0, 25.0, 50.0)),
    ({"CODE_ZOV_EVENT_METRICS": "no"}, (False, 30.0, 25.0, 50.0)),
    ({"CODE_ZOV_EVENT_METRICS": " TRUE ", "CODE_ZOV_EVENT_METRICS_INTERVAL_S": "0.5"}, (True, 0.5, 25.0, 50.0)),
    ({"CODE_ZOV_EVENT_METRICS": "on", "CODE_ZOV_EVENT_METRICS_INTERVAL_S": "x",
      "CODE_ZOV_EVENT_METRICS_SLOW_HANDLER_MS": "0", "CODE_ZOV_EVENT_METRICS_SLOW_QUEUE_MS": "-1"},
     (True, 30.0, 25.0, 50.0)),
    ({"CODE_ZOV_EVENT_METRICS_INTERVAL_S": "nan", "CODE_ZOV_EVENT_METRICS_SLOW_HANDLER_MS": " 7 "},
     (False, 30.0, 7.0, 50.0)),
    ({"CODE_ZOV_EVENT_METRICS_INTERVAL_S": "inf"}, (False, float("inf"), 25.0, 50.0)),
]


@pytest.mark.parametrize("env, expected", SWITCHES)
def test_metrics_switches(monkeypatch, env, expected):
    bus = fresh_bus(monkeypatch, **env)
    assert (bus._metrics_enabled, bus._metrics_interval_s, bus._metrics_slow_handler_ms,
            bus._metrics_slow_queue_ms) == expected


def test_slow_handler_threshold_lines(monkeypatch, capsys):
    bus = fresh_bus(monkeypatch, CODE_ZOV_EVENT_METRICS="1")
    bus._metrics_record_handler_duration(event_type="FileSaved", handler_name="h", duration_ms=25.0)
    assert metric_lines(capsys.readouterr().out) == []
    bus._metrics_record_handler_duration(event_type="FileSaved", handler_name="h", duration_ms=25.001)
    [line] = metric_lines(capsys.readouterr().out)
    assert list(line) == ["duration_ms", "event_type", "handler", "kind", "system", "ts_ms"]
    assert (line["duration_ms"], line["kind"], line["system"], line["event_type"]) == (
        25.001, "slow_handler", "code_zov.event_bus", "FileSaved")
    assert bus._metrics_slow_handlers_by_type == {"FileSaved": 1} and bus._metrics_max_handler_ms == 25.001


def test_slow_queue_threshold(monkeypatch, capsys):
    bus = fresh_bus(monkeypatch, CODE_ZOV_EVENT_METRICS="1")
    now = bus._now_ms()
    monkeypatch.setattr(bus, "_now_ms", lambda: now)
    for waited in (50, 51):
        event = bus.build_event("FileSaved", source="src", project_root="/p", project_generation=3,
                                correlation_id="c")
        bus._metrics_enqueue_ms_by_event_id[id(event)] = now - waited
        bus._metrics_record_dequeued(event, 2)
    [line] = metric_lines(capsys.readouterr().out)
    assert line == {"correlation_id": "c", "event_type": "FileSaved", "kind": "slow_queue", "latency_ms": 51.0,
                    "project_generation": 3, "project_root": "/p", "queue_depth": 2, "source": "src",
                    "system": "code_zov.event_bus", "ts_ms": now}
    assert bus._metrics_max_queue_latency_ms == 51.0


def test_summaries_count_an_interval_and_start_again(monkeypatch, capsys, domain):
    bus = fresh_bus(monkeypatch, CODE_ZOV_EVENT_METRICS="1", CODE_ZOV_EVENT_METRICS_INTERVAL_S="3600")
    bus._metrics_emit_summary()
    assert metric_lines(capsys.readouterr().out) == []  # nothing counted: no line

    async def handler(event):
        pass

    bus.subscribe("FileSaved", handler)
    try:
        bind(bus, domain)
        assert bus._metrics_summary_task is not None

        async def one():
            await bus.publish(fact(bus))
            await bus._queue.join()
            bus.record_stale_drop("open_state_events:projector", "OpenStateChanged")
            bus._metrics_emit_summary()
            bus._metrics_emit_summary()

        domain.run(one())
    finally:
        domain.run(bus.stop_worker_event_loop())
    [summary] = metric_lines(capsys.readouterr().out)
    assert list(summary) == ["coalesced", "delivered", "handler_errors", "interval_s", "kind", "max_handler_ms",
                             "max_queue_depth", "max_queue_latency_ms", "published", "queue_depth", "slow_handlers",
                             "slow_queue", "stale_drops", "stale_drops_by_source", "system", "ts_ms"]
    assert (summary["published"], summary["delivered"], summary["handler_errors"], summary["coalesced"]) == (
        {"FileSaved": 1}, {"FileSaved": 1}, {}, {})
    assert summary["stale_drops"] == {"OpenStateChanged": 1}
    assert summary["stale_drops_by_source"] == {"open_state_events:projector:OpenStateChanged": 1}
    assert summary["max_queue_depth"] >= 1 and summary["interval_s"] == 3600.0 and summary["queue_depth"] == 0
    assert not bus._metrics_published_by_type and bus._metrics_max_queue_depth == 0


def test_metrics_counters_with_failures_and_direct_delivery(monkeypatch, domain, capsys):
    bus = fresh_bus(monkeypatch, CODE_ZOV_EVENT_METRICS="1")
    durations = []
    original = bus._metrics_record_handler_duration
    monkeypatch.setattr(bus, "_metrics_record_handler_duration",
                        lambda **kw: (durations.append(kw["handler_name"]), original(**kw)))

    async def fails(event):
        raise RuntimeError("no")

    async def fine(event):
        pass

    bus.subscribe("FileSaved", fails)
    bus.subscribe("FileSaved", fine)
    domain.run(bus.publish(fact(bus)))  # direct: no queue bound
    assert durations == ["fails", "fine"]
    assert bus._metrics_handler_errors_by_type == {"FileSaved": 1}
    assert bus._metrics_published_by_type == bus._metrics_delivered_by_type == {"FileSaved": 1}
    assert bus._metrics_max_queue_latency_ms == 0.0


def test_stale_drops_and_coalescing_cost_nothing_when_off(monkeypatch):
    bus = fresh_bus(monkeypatch)
    bus.record_stale_drop("s", "FileSaved")
    bus.record_coalesced_event("l", "FileSaved")
    assert not bus._metrics_stale_drops_by_type and not bus._metrics_coalesced_by_label
    bus = fresh_bus(monkeypatch, CODE_ZOV_EVENT_METRICS="yes")
    bus.record_coalesced_event("l", "FileSaved")
    assert bus._metrics_coalesced_by_label == {"l:FileSaved": 1}
