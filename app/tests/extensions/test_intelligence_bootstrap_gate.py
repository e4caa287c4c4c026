import asyncio

import pytest

from app.apps.code_zov import intelligence_bootstrap_gate as gate
from app.tests.worker_core.support import Loop

ALREADY = "Intelligence bootstrap is already active"


@pytest.fixture
def loop():
    gate.reset_application()
    domain = Loop()
    yield domain
    domain.stop()
    gate.reset_application()


def _on(loop, function):
    return loop.call(function)


# Each row: the operations from an open gate, then the readiness and whether a new waiter returns at once.
@pytest.mark.parametrize("operations, ready", [
    ((), True),
    (("hold",), False),
    (("hold", "release"), True),
    (("hold", "release", "release"), True),
    (("release",), True),
    (("reset",), True),
    (("hold", "reset"), True),
    (("hold", "release", "reset", "hold"), False),
])
def test_states(loop, operations, ready):
    calls = {"hold": gate.hold_application, "release": gate.release_application, "reset": gate.reset_application}
    for name in operations:
        _on(loop, calls[name])
    assert _on(loop, gate.application_is_ready) is ready

    async def waits():
        waiter = asyncio.ensure_future(gate.wait_for_application())
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        finished = waiter.done()
        waiter.cancel()
        return finished
    assert loop.run(waits()) is ready


@pytest.mark.parametrize("before", [("hold",), ("hold", "release")])
def test_a_second_hold_fails_and_changes_nothing(loop, before):
    for name in before:
        _on(loop, getattr(gate, name + "_application"))
    ready = _on(loop, gate.application_is_ready)
    with pytest.raises(RuntimeError, match=ALREADY):
        _on(loop, gate.hold_application)
    assert _on(loop, gate.application_is_ready) is ready


def test_waiters_resume_at_the_release(loop):
    async def scenario():
        gate.hold_application()
        waiters = [asyncio.ensure_future(gate.wait_for_application()) for _ in range(2)]
        await asyncio.sleep(0)
        pending = [not waiter.done() for waiter in waiters]
        gate.release_application()
        await asyncio.wait_for(asyncio.gather(*waiters), 5)
        return pending, gate.application_is_ready()
    assert loop.run(scenario()) == ([True, True], True)


def test_a_waiter_keeps_its_event_but_resumes_when_the_gate_is_reset(loop):
    async def scenario():
        gate.hold_application()
        early = asyncio.ensure_future(gate.wait_for_application())
        await asyncio.sleep(0)
        gate.reset_application()
        gate.hold_application()  # a later hold does not make the earlier waiter wait on the new event
        await asyncio.wait_for(early, 5)
        late = asyncio.ensure_future(gate.wait_for_application())
        await asyncio.sleep(0)
        held = not late.done()
        gate.release_application()
        await asyncio.wait_for(late, 5)
        return held
    assert loop.run(scenario()) is True

