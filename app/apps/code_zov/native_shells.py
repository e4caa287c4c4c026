"""The app's only road to the worker's native shells: `ShellRecord`, one `ShellManager` over the
worker's bridge, shellspec starts (`Orchestrator`) and standard-output readers (`OutputReader`).

Bridge calls that may block run on worker threads and are awaited. Those that never wait run on
the loop thread: `shell_unsubscribe`, output reads of what is ready (the loop waits for the
output's descriptor instead), and small writes to a pipe with room for them. Calls that create or
remove something in the worker run as tasks of their own behind a shield: a cancelled caller waits
for them, undoes what they produced, then sees its cancellation. Bridge failures pass unchanged, as
runtime errors carrying the worker's text.
"""

import asyncio
import dataclasses
import os
from collections.abc import Mapping
from typing import Any, Protocol, final

OpaqueValue = Any


@dataclasses.dataclass(slots=True)
class ShellRecord:
    """One shell as the worker reported it at that moment; nothing keeps it up to date."""

    id: str
    label: str
    pid: int | None
    status: str
    env_overrides: OpaqueValue
    command: OpaqueValue
    stdout_log: str = ""
    exit_code: int | None = None
    backend: str = "pipe"

    def __post_init__(self) -> None:
        for name in ("id", "label", "status", "stdout_log", "backend"):
            if not isinstance(getattr(self, name), str):
                raise TypeError(f"ShellRecord.{name} must be text")
        for name in ("pid", "exit_code"):
            value = getattr(self, name)
            if value is not None and not _is_int(value):
                raise TypeError(f"ShellRecord.{name} must be an integer or null")


class NativeShellBridge(Protocol):
    def shell_get(self, shell_id: str, /) -> OpaqueValue: ...
    def shell_find(self, label: str, /) -> OpaqueValue: ...
    def shell_list(self) -> OpaqueValue: ...
    def shell_spawn(self, path: str, entry: str, ctx: Mapping[str, str], label: str, spec_id: str,
                    wait_ready: bool, /) -> OpaqueValue: ...
    def shell_live(self, shell_id: str, /) -> bool: ...
    def shell_prompt(self, shell_id: str, /) -> tuple[bool, bool] | None: ...
    def shell_terminate(self, shell_id: str, /) -> None: ...
    def shell_write(self, shell_id: str, data: bytes, /) -> None: ...
    def shell_write_now(self, shell_id: str, data: bytes, /) -> bool: ...
    def shell_subscribe(self, shell_id: str, /) -> int: ...
    def shell_unsubscribe(self, token: int, /) -> None: ...
    def shell_release(self, token: int, /) -> None: ...
    def shell_read_now(self, token: int, /) -> bytes | None: ...
    def shell_read_fd(self, token: int, /) -> int: ...
    def shell_spawn_terminal(self, path: str, entry: str, ctx: Mapping[str, str], label: str, subgroups: list[str],
                             cols: int, rows: int, /) -> OpaqueValue: ...
    def shell_resize(self, shell_id: str, cols: int, rows: int, /) -> None: ...
    def shell_remove(self, shell_id: str, /) -> bool: ...


@dataclasses.dataclass(frozen=True, slots=True)
class PromptState:
    """What the marks of a terminal shell's prompt tell: whether any came (its hooks run), and
    whether a command typed now gets a line of its own (see velmor's PromptMarks)."""

    marked: bool
    free: bool


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _record(value: OpaqueValue) -> ShellRecord | None:
    """The record of one bridge record map; malformed maps are refused, never repaired."""
    if value is None:
        return None
    if not isinstance(value, Mapping):
        raise TypeError("native shell record must be a map")
    shell_id, label, status, pid = (value.get(key) for key in ("id", "label", "status", "pid"))
    if not (isinstance(shell_id, str) and isinstance(label, str) and isinstance(status, str) and _is_int(pid)):
        raise TypeError("invalid native shell identity")
    stdout_log = value.get("stdout_log", "")
    exit_code = value.get("exit_code")
    backend = value.get("backend", "pipe")
    if not (isinstance(stdout_log, str) and isinstance(backend, str) and (exit_code is None or _is_int(exit_code))):
        raise TypeError("invalid native shell output metadata")
    return ShellRecord(shell_id, label, pid, status, value.get("env_overrides"), value.get("command"),
                       stdout_log, exit_code, backend)


def _text(name: str, value: Any) -> None:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be text, not {type(value).__name__}")


def _flag(name: str, value: Any) -> None:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be a boolean, not {type(value).__name__}")


def _integer(name: str, value: Any) -> None:
    if not _is_int(value):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")


async def _shielded(task: "asyncio.Task[Any]", undo: Any) -> Any:
    """The task's result; when the caller is cancelled meanwhile, waits for the task, hands its
    result to `undo` (awaited) and re-raises the cancellation. The task's error wins over it."""
    try:
        return await asyncio.shield(task)
    except asyncio.CancelledError:
        result = await task
        await undo(result)
        raise


# Once the output's descriptor is readable with nothing to read, its end is on the way: the reader
# looks again after this long.
END_STEP_SECONDS = 0.1


@final
class OutputReader:
    """A subscription to one shell's standard output: `get` gives the next chunk, `close` ends the
    subscription and frees the worker's reader once and for all.

    The loop watches the output's descriptor and reads what is ready when it is readable and a
    `get` waits; the descriptor stays watched from one `get` to the next, and is let go when it
    becomes readable with nobody waiting or a chunk not yet taken, so nothing is read ahead."""

    __slots__ = ("bridge", "token", "fd", "loop", "fresh", "chunk", "failure", "waiting", "watching", "closed",
                 "closing")

    def __init__(self, bridge: NativeShellBridge, token: int) -> None:
        self.bridge = bridge
        self.token = token
        self.fd = bridge.shell_read_fd(token)
        self.loop: asyncio.AbstractEventLoop | None = None
        # The first `get` reads before it waits: bytes a readiness probe kept are not signalled.
        self.fresh = True
        self.chunk: bytes | None = None
        self.failure: BaseException | None = None
        self.waiting: asyncio.Future[None] | None = None
        self.watching = False
        self.closed = False
        self.closing: asyncio.Task[None] | None = None

    async def get(self) -> bytes:
        if self.closed:
            raise RuntimeError("native output reader closed")
        self.loop = asyncio.get_running_loop()
        if self.fresh:
            self.fresh = False
            self._read()
        while self.chunk is None and self.failure is None:
            # A cancelled wait loses nothing: a chunk read meanwhile stays for the next `get`.
            self.waiting = self.loop.create_future()
            self._watch()
            try:
                await self.waiting
            finally:
                self.waiting = None
        chunk, failure = self.chunk, self.failure
        self.chunk = self.failure = None
        if failure is not None:
            raise failure
        return chunk

    def _read(self) -> None:
        try:
            chunk = self.bridge.shell_read_now(self.token)
            if chunk is not None and not isinstance(chunk, bytes):
                raise TypeError("native output chunk must be bytes")
        except Exception as error:
            self.failure = error
        else:
            self.chunk = chunk

    def _readable(self) -> None:
        waiter = self.waiting
        if waiter is None or waiter.done():
            self._unwatch()
            return
        self._read()
        if self.chunk is None and self.failure is None:
            # Readable with nothing to read: the output has ended before the worker saw the shell end.
            self._unwatch()
            self.loop.call_later(END_STEP_SECONDS, self._watch)
            return
        waiter.set_result(None)

    def _watch(self) -> None:
        if not self.watching and not self.closed and self.waiting is not None:
            self.loop.add_reader(self.fd, self._readable)
            self.watching = True

    def _unwatch(self) -> None:
        if self.watching:
            self.watching = False
            self.loop.remove_reader(self.fd)

    async def close(self) -> None:
        if self.closing is None:
            self.closing = asyncio.get_running_loop().create_task(self._close())
        await asyncio.shield(self.closing)

    async def _close(self) -> None:
        self.closed = True
        self.bridge.shell_unsubscribe(self.token)
        # Let go before the release closes the descriptor, whose number may then name another one.
        self._unwatch()
        waiter = self.waiting
        if waiter is not None and not waiter.done():
            # The waiting `get` meets the worker's refusal of a closed reader.
            self._read()
            waiter.set_result(None)
        await asyncio.to_thread(self.bridge.shell_release, self.token)


@final
class ShellManager:
    """Awaitable forms of the bridge's shell operations; no state of its own."""

    __slots__ = ("bridge",)

    def __init__(self, bridge: NativeShellBridge) -> None:
        self.bridge = bridge

    async def get_shell(self, shell_id: str) -> ShellRecord | None:
        _text("shell_id", shell_id)
        return _record(await asyncio.to_thread(self.bridge.shell_get, shell_id))

    async def list_shells(self) -> list[ShellRecord]:
        value = await asyncio.to_thread(self.bridge.shell_list)
        if not isinstance(value, list):
            raise TypeError("native shell list must be an array")
        records = []
        for item in value:
            record = _record(item)
            if record is None:
                raise TypeError("native shell list contains null")
            records.append(record)
        return records

    async def find_shell_by_label(self, label: str, *, status: str | None = None) -> ShellRecord | None:
        _text("label", label)
        if status is not None and status != "running":
            raise ValueError("intelligence lookup supports running shells only")
        return _record(await asyncio.to_thread(self.bridge.shell_find, label))

    async def get_shell_capabilities(self, record: ShellRecord) -> dict[str, Any]:
        if not isinstance(record, ShellRecord):
            raise TypeError("record must be a ShellRecord")
        live = await asyncio.to_thread(self.bridge.shell_live, record.id)
        if not isinstance(live, bool):
            raise TypeError("native shell liveness must be a boolean")
        return {"backend": record.backend, "stdin_write": live,
                "stdout_subscribe_bytes": live and record.backend == "pipe"}

    async def prompt_state(self, shell_id: str) -> PromptState | None:
        """None for a shell that is not a terminal's, or not known."""
        _text("shell_id", shell_id)
        value = await asyncio.to_thread(self.bridge.shell_prompt, shell_id)
        if value is None:
            return None
        if not (isinstance(value, tuple) and len(value) == 2 and all(isinstance(flag, bool) for flag in value)):
            raise TypeError("native prompt state must be a pair of booleans")
        return PromptState(*value)

    async def terminate_shell(self, shell_id: str, *, force: bool = False) -> None:
        _text("shell_id", shell_id)
        _flag("force", force)
        await asyncio.to_thread(self.bridge.shell_terminate, shell_id)

    async def write_bytes(self, shell_id: str, data: bytes) -> None:
        _text("shell_id", shell_id)
        if not isinstance(data, bytes):
            raise TypeError(f"data must be bytes, not {type(data).__name__}")
        if not self.bridge.shell_write_now(shell_id, data):
            await asyncio.to_thread(self.bridge.shell_write, shell_id, data)

    async def write_to_pty(self, shell_id: str, data: str) -> None:
        _text("shell_id", shell_id)
        _text("data", data)
        await self.write_bytes(shell_id, data.encode("utf-8"))

    async def resize_pty(self, shell_id: str, cols: int, rows: int) -> None:
        _text("shell_id", shell_id)
        _integer("cols", cols)
        _integer("rows", rows)
        await asyncio.to_thread(self.bridge.shell_resize, shell_id, cols, rows)

    async def remove_shell(self, shell_id: str, *, force: bool = False) -> bool:
        _text("shell_id", shell_id)
        _flag("force", force)
        task = asyncio.get_running_loop().create_task(asyncio.to_thread(self.bridge.shell_remove, shell_id))

        async def nothing(_: Any) -> None:
            return None

        removed = await _shielded(task, nothing)
        if not isinstance(removed, bool):
            raise TypeError("native shell removal must answer a boolean")
        return removed

    async def describe(self, record: ShellRecord) -> dict[str, Any]:
        return {"id": record.id, "label": record.label, "pid": record.pid, "status": record.status,
                "stdout_log": record.stdout_log, "exit_code": record.exit_code}

    async def spawn_terminal(self, path: str | os.PathLike, entry: str, ctx: Mapping[str, str], label: str,
                             subgroups: list[str], *, cols: int, rows: int) -> ShellRecord:
        _integer("cols", cols)
        _integer("rows", rows)
        task = asyncio.get_running_loop().create_task(asyncio.to_thread(
            self.bridge.shell_spawn_terminal, os.fspath(path), entry, ctx, label, subgroups, cols, rows))

        async def remove(value: OpaqueValue) -> None:
            record = _record(value)
            if record is not None:
                await self.remove_shell(record.id)

        record = _record(await _shielded(task, remove))
        if record is None:
            raise RuntimeError("native terminal spawn returned no record")
        return record

    async def subscribe_output_bytes(self, shell_id: str) -> OutputReader:
        _text("shell_id", shell_id)
        allocation = asyncio.get_running_loop().create_task(asyncio.to_thread(self.bridge.shell_subscribe, shell_id))

        async def release(token: int) -> None:
            await OutputReader(self.bridge, token).close()

        return OutputReader(self.bridge, await _shielded(allocation, release))

    async def unsubscribe_output_bytes(self, shell_id: str, queue: OutputReader) -> None:
        await queue.close()


@final
class Orchestrator:
    """Starts service shells from shellspec references ("document#entry")."""

    __slots__ = ("manager",)

    def __init__(self, manager: ShellManager) -> None:
        self.manager = manager

    async def start_from_ref(self, ref: str, *, base_dir: str | os.PathLike, ctx: Mapping[str, str], label: str,
                             record_spec_id: str, wait_ready: bool) -> ShellRecord:
        filename, hash_mark, entry = ref.partition("#")
        if not hash_mark:
            raise ValueError(f"shellspec reference needs document#entry: {ref!r}")
        if any(not isinstance(value, str) for value in ctx.values()):
            raise TypeError("native shellspec context values must be strings")
        path = os.fspath(os.path.join(base_dir, filename))
        spawn = asyncio.get_running_loop().create_task(asyncio.to_thread(
            self.manager.bridge.shell_spawn, path, entry, ctx, label, record_spec_id, wait_ready))

        async def terminate(value: OpaqueValue) -> None:
            record = _record(value)
            if record is not None:
                await self.manager.terminate_shell(record.id)

        record = _record(await _shielded(spawn, terminate))
        if record is None:
            raise RuntimeError("native spawn returned no shell")
        return record


_manager: ShellManager | None = None


def configure_native(bridge: Any) -> None:
    global _manager
    if _manager is not None:
        raise RuntimeError("native intelligence manager already configured")
    _manager = ShellManager(bridge)


async def get_manager() -> ShellManager:
    if _manager is None:
        raise RuntimeError("native intelligence manager not configured")
    return _manager
