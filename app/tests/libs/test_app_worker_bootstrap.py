"""Assembly off the event loop on a real loop, and the bootstrap context of fixture modules."""

import asyncio
import sys
import threading

import pytest

from app.libs.app_worker_bootstrap import assemble_off_loop, bootstrap_context
from app.tests.libs.pipe_support import WAIT


async def spin(turns=20):
    for _ in range(turns):
        await asyncio.sleep(0)


def test_the_loop_serves_other_tasks_while_assemble_runs_on_its_thread():
    async def scenario():
        loop_thread = threading.get_ident()
        release = threading.Event()
        seen = {}

        def assemble():
            seen["thread"] = threading.get_ident()
            assert release.wait(WAIT)  # set only by a task on the loop
            return {"assembled": True}

        async def other():
            await asyncio.sleep(0)
            seen["tasks"] = {task.get_name() for task in asyncio.all_tasks()}
            release.set()

        other_task = asyncio.create_task(other())
        result = await assemble_off_loop(assemble)
        await other_task
        return loop_thread, seen, result

    loop_thread, seen, result = asyncio.run(scenario())
    assert result == {"assembled": True}
    assert seen["thread"] != loop_thread
    assert "app_worker_assembly" in seen["tasks"]


class Gate:
    """An assembly that blocks on its thread until released."""

    def __init__(self):
        self.started = threading.Event()
        self.release = threading.Event()
        self.returned = threading.Event()

    def __call__(self):
        self.started.set()
        assert self.release.wait(WAIT)
        self.returned.set()
        return "value"


def test_a_cancelled_caller_ends_only_after_assemble_returned():
    async def scenario():
        gate = Gate()
        caller = asyncio.create_task(assemble_off_loop(gate))
        await asyncio.to_thread(gate.started.wait, WAIT)
        caller.cancel()
        await spin()
        still_waiting = not caller.done()
        gate.release.set()
        with pytest.raises(asyncio.CancelledError):
            await caller
        return still_waiting, gate.returned.is_set()

    assert asyncio.run(scenario()) == (True, True)


def test_a_second_cancel_ends_the_wait():
    async def scenario():
        gate = Gate()
        caller = asyncio.create_task(assemble_off_loop(gate))
        await asyncio.to_thread(gate.started.wait, WAIT)
        assembly = next(task for task in asyncio.all_tasks() if task.get_name() == "app_worker_assembly")
        caller.cancel()
        await spin()
        caller.cancel()
        await spin()
        ended = caller.cancelled()
        returned = gate.returned.is_set()
        await spin()
        gate.release.set()  # the thread runs to its end unobserved
        await asyncio.to_thread(gate.returned.wait, WAIT)
        return ended, returned, assembly

    ended, returned, assembly = asyncio.run(scenario())
    assert ended and not returned
    assert assembly.cancelled()


def test_a_failure_of_assemble_passes_through_unchanged():
    failure = LookupError("no main module")

    def assemble():
        raise failure

    async def scenario():
        with pytest.raises(LookupError) as raised:
            await assemble_off_loop(assemble)
        return raised.value

    assert asyncio.run(scenario()) is failure


FIXTURES = {
    "zov_boot_fixture_function": "CONTEXT = object()\ndef zov_worker_bootstrap():\n    return CONTEXT\n",
    "zov_boot_fixture_missing": "OTHER = 1\n",
    "zov_boot_fixture_value": "zov_worker_bootstrap = 5\n",
}


@pytest.fixture
def fixture_modules(tmp_path, monkeypatch):
    for name, source in FIXTURES.items():
        (tmp_path / f"{name}.py").write_text(source)
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in FIXTURES:
        sys.modules.pop(name, None)


def test_bootstrap_context_of_fixture_modules(fixture_modules):
    assert bootstrap_context("zov_boot_fixture_function") is sys.modules["zov_boot_fixture_function"].CONTEXT
    for name in ("zov_boot_fixture_missing", "zov_boot_fixture_value"):
        with pytest.raises(TypeError) as raised:
            bootstrap_context(name)
        assert str(raised.value) == f"{name} must export zov_worker_bootstrap"
    with pytest.raises(ModuleNotFoundError):
        bootstrap_context("zov_boot_fixture_absent")
