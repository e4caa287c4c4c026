"""A scripted bridge for what a real worker cannot pin: when a blocking call returns. Each call is
recorded; a call named in `gates` blocks until the test opens its gate. `PipedOutput` plays a shell's
output for the bridge's reads."""

import asyncio
import collections
import os
import threading
from collections.abc import Callable
from typing import Any

from app.tests.libs.pipe_support import WAIT, DomainLoop


class ScriptedBridge:
    def __init__(self, **answers: Any) -> None:
        self.calls: list[tuple] = []
        self.answers = answers  # name -> value, exception, or callable of the arguments
        self.gates: dict[str, threading.Event] = {}
        self.entered: dict[str, threading.Event] = {}
        self._lock = threading.Lock()

    def gate(self, name: str) -> threading.Event:
        self.entered[name] = threading.Event()
        self.gates[name] = threading.Event()
        return self.gates[name]

    def wait_entered(self, name: str) -> None:
        assert self.entered[name].wait(WAIT), f"{name} was never called"

    def count(self, name: str) -> int:
        with self._lock:
            return sum(1 for call in self.calls if call[0] == name)

    def __getattr__(self, name: str) -> Callable:
        if not (name.startswith("shell_") or name.startswith("zez_") or name == "terminal_log_open"):
            raise AttributeError(name)

        def call(*args: Any) -> Any:
            with self._lock:
                self.calls.append((name, *args))
            if name in self.gates:
                self.entered[name].set()
                assert self.gates[name].wait(WAIT)
            answer = self.answers.get(name)
            if isinstance(answer, BaseException):
                raise answer
            if callable(answer):
                return answer(*args)
            return answer

        return call


class PipedOutput:
    """A shell's output as the worker's reads without waiting see it: one item per read (bytes, or an
    error to raise), none when nothing is left, and a descriptor that is readable while any is."""

    def __init__(self, *items: Any) -> None:
        self.read_end, self.write_end = os.pipe()
        os.set_blocking(self.read_end, False)
        self.items: collections.deque = collections.deque()
        self.lock = threading.Lock()
        for item in items:
            self.put(item)

    def put(self, item: Any) -> None:
        with self.lock:
            self.items.append(item)
            os.write(self.write_end, b"x")

    def fd(self, token: int) -> int:
        return self.read_end

    def read_now(self, token: int) -> Any:
        with self.lock:
            if not self.items:
                return None
            os.read(self.read_end, 1)
            item = self.items.popleft()
        if isinstance(item, BaseException):
            raise item
        return item

    def close(self) -> None:
        os.close(self.read_end)
        os.close(self.write_end)


def run(domain: DomainLoop, coroutine) -> "asyncio.Future":
    """Schedules the coroutine as a task on the domain loop; its concurrent future."""
    async def start():
        return asyncio.get_running_loop().create_task(coroutine)

    task = asyncio.run_coroutine_threadsafe(start(), domain.loop).result(WAIT)
    return task


def cancel(domain: DomainLoop, task: "asyncio.Task") -> None:
    domain.loop.call_soon_threadsafe(task.cancel)


def outcome(domain: DomainLoop, task: "asyncio.Task") -> Any:
    """Waits for the task; its result, or its exception as a value."""
    async def wait():
        try:
            return await task
        except BaseException as error:  # noqa: BLE001 - the outcome is what the test looks at
            return error

    return asyncio.run_coroutine_threadsafe(wait(), domain.loop).result(WAIT)
