import asyncio
import contextlib
import importlib
import threading

import pytest

from app.apps.code_zov import terminal_log_io
from app.apps.code_zov.terminal_log_io import open_log
from app.libs.terminal_runtime import screen_parser
from app.libs.terminal_runtime.screen_projection import TerminalScreenProjectionRegistry


def _registry(capacity=None):
    if capacity is None:
        return TerminalScreenProjectionRegistry(log_opener=open_log)
    return TerminalScreenProjectionRegistry(capacity, log_opener=open_log)


@pytest.fixture
def logs(tmp_path):
    def path(shell: str):
        log = tmp_path / f"{shell}.log"
        if not log.exists():
            log.write_bytes(f"output of {shell}\r\n".encode())
        return log
    return path


@pytest.mark.parametrize("capacity,kept", [(None, 5), (0, 1), (-4, 1), (3, 3)])
def test_capacity(capacity, kept):
    assert _registry(capacity).capacity == kept


# Each case: the operations in order, then the shells kept, least recently used first.
@pytest.mark.parametrize("capacity,operations,kept", [
    (5, ["A", "B", "C", "D", "E", "F"], ["B", "C", "D", "E", "F"]),
    # Shells in use (capitals past E) are never dropped, and take no room from the others.
    (2, ["P", "a", "Q", "b", "R", "c", "S"], ["P", "Q", "b", "R", "c", "S"]),
    (1, ["P", "Q", "a", "R", "b"], ["P", "Q", "R", "b"]),
    (2, ["a", "b", "P", "Q", "c"], ["b", "P", "Q", "c"]),
    (5, ["A", "B", "C", "D", "E", "grow A", "F"], ["C", "D", "E", "A", "F"]),
    (5, ["A", "B", "C", "D", "E", "resize A", "F"], ["C", "D", "E", "A", "F"]),
    (1, ["A", "B"], ["B"]),
    (5, ["A", "B", "grow C", "resize C"], ["A", "B"]),
    (5, ["A", "B", "C", "discard B", "discard X"], ["A", "C"]),
    (5, ["A", "B", "A"], ["B", "A"]),
])
def test_recency_and_eviction(logs, capacity, operations, kept):
    registry = _registry(capacity)
    registry.in_use = lambda shell: shell in "PQRS"

    async def scenario():
        for operation in operations:
            verb, _, shell = operation.rpartition(" ")
            if verb == "":
                await registry.checkpoint(shell, logs(shell))
            elif verb == "grow":
                await registry.consume_growth(shell)
            elif verb == "resize":
                await registry.resize(shell, 100, 30)
            else:
                await registry.discard(shell)

    asyncio.run(scenario())
    assert list(registry._states) == kept


def test_an_evicted_or_discarded_shell_has_no_projection(logs):
    registry = _registry(1)

    async def scenario():
        await registry.checkpoint("A", logs("A"))
        await registry.checkpoint("B", logs("B"))
        assert await registry.consume_growth("A") is None
        assert await registry.resize("A", 10, 10) is False
        await registry.discard("B")
        assert await registry.consume_growth("B") is None
        again = await registry.checkpoint("B", logs("B"))
        assert again.output_offset == len(logs("B").read_bytes())

    asyncio.run(scenario())
    assert list(registry._states) == ["B"]


def test_a_new_log_path_replaces_the_projection_and_new_dimensions_do_not(logs, tmp_path):
    registry = _registry()
    other = tmp_path / "other.log"
    other.write_bytes(b"x" * 10)

    async def scenario():
        await registry.checkpoint("A", logs("A"), columns=40, lines=10)
        first = registry._states["A"]
        resized = await registry.checkpoint("A", str(logs("A")), columns=60, lines=12)
        assert registry._states["A"] is first and (resized.columns, resized.lines) == (60, 12)
        moved = await registry.checkpoint("A", other)
        assert registry._states["A"] is not first and moved.output_offset == 10
        assert (moved.columns, moved.lines) == (80, 24)

    asyncio.run(scenario())


def test_a_failed_construction_leaves_the_registry_as_it_was(logs, tmp_path, monkeypatch):
    registry = _registry()

    async def scenario():
        await registry.checkpoint("A", logs("A"))
        await registry.checkpoint("B", logs("B"))
        before = dict(registry._states)

        def refuse(*args):
            raise MemoryError("no screen")

        monkeypatch.setattr(screen_parser, "create_screen", refuse)
        with pytest.raises(MemoryError):
            await registry.checkpoint("A", tmp_path / "elsewhere.log")
        with pytest.raises(MemoryError):
            await registry.checkpoint("C", logs("C"))
        assert registry._states == before and list(registry._states) == list(before)
        assert not registry._lock.locked()

    asyncio.run(scenario())


def test_two_checkpoints_of_a_new_shell_build_one_projection(logs, monkeypatch):
    registry = _registry()
    built = []
    real = screen_parser.create_screen

    def counting(*args):
        built.append(args)
        return real(*args)

    monkeypatch.setattr(screen_parser, "create_screen", counting)

    async def scenario():
        return await asyncio.gather(registry.checkpoint("A", logs("A")), registry.checkpoint("A", logs("A")))

    first, second = asyncio.run(scenario())
    assert len(built) == 1 and first == second


def test_a_slow_projection_does_not_hold_the_registry(logs):
    release = threading.Event()
    entered = threading.Event()
    slow_path = logs("slow")

    @contextlib.contextmanager
    def opener(path):
        if path == slow_path:
            entered.set()
            release.wait(60)
        with open_log(path) as reader:
            yield reader

    registry = TerminalScreenProjectionRegistry(log_opener=opener)

    async def scenario():
        slow = asyncio.create_task(registry.checkpoint("slow", slow_path))
        await asyncio.to_thread(entered.wait, 60)
        fast = await registry.checkpoint("fast", logs("fast"))
        assert fast.output_offset > 0 and await registry.consume_growth("fast") is not None
        await registry.discard("fast")
        assert not slow.done()
        release.set()
        return await slow

    assert asyncio.run(scenario()).output_offset == len(slow_path.read_bytes())


# The code app's registry.


def test_the_code_app_registry(logs):
    module = importlib.import_module("app.apps.code_zov.terminal_screen_projection")
    assert module.terminal_screen_projections.capacity == 5
    assert module.terminal_screen_projections.log_opener is open_log
    assert module.TerminalScreenProjectionRegistry(0).capacity == 1
    assert module.TerminalScreenProjectionRegistry(capacity=7).capacity == 7
    assert issubclass(module.TerminalScreenProjectionRegistry, module.SharedProjectionRegistry)
    assert (module.DEFAULT_COLUMNS, module.DEFAULT_LINES, module.MAX_HISTORY_LINES,
            module.MAX_PROJECTIONS) == (80, 24, 5000, 5)
    from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections

    assert terminal_screen_projections is module.terminal_screen_projections
    registry = module.TerminalScreenProjectionRegistry()

    async def scenario():
        checkpoint = await registry.checkpoint("A", logs("A"))
        with open(logs("A"), "ab") as f:
            f.write(b"more")
        growth = await registry.consume_growth("A")
        return checkpoint, growth

    checkpoint, growth = asyncio.run(scenario())
    assert isinstance(checkpoint, module.TerminalScreenCheckpoint)
    assert [d.data for d in growth.deltas] == [b"more"]


def test_the_native_reader_serves_a_registry_made_before_it(logs, monkeypatch):
    from app.apps.code_zov.terminal_screen_projection import TerminalScreenProjectionRegistry as AppRegistry

    monkeypatch.setattr(terminal_log_io, "_native", None)
    registry = AppRegistry()

    class Bridge:
        def __init__(self):
            self.opened = []

        def terminal_log_open(self, path):
            self.opened.append(path)
            return terminal_log_io._ReferenceReader(path)

    async def scenario():
        await registry.checkpoint("A", logs("A"))
        bridge = Bridge()
        terminal_log_io.configure_native(bridge)
        with open(logs("A"), "ab") as f:
            f.write(b"native")
        growth = await registry.consume_growth("A")
        return bridge, growth

    bridge, growth = asyncio.run(scenario())
    assert bridge.opened == [str(logs("A"))]
    assert [d.data for d in growth.deltas] == [b"native"]
