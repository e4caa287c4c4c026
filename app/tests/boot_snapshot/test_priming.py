"""The background priming of the code-server runtime, on a real loop with the real preferences store."""

import asyncio
import logging

import pytest

from app.apps.code_zov import boot_snapshot_backend as bsb
from app.apps.code_zov import stores
from app.apps.code_zov.code_server_runtime_hooks import prime_code_server_runtime, set_code_server_runtime_primer

WARNING = "[boot_snapshot] backend runtime prime failed: "


def _warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == bsb.__name__ and r.levelno == logging.WARNING]


def test_one_task_per_project_key_while_it_runs_and_a_new_one_after(domain):
    calls = []

    async def scenario():
        release = asyncio.Event()

        async def primer(root):
            calls.append(root)
            await release.wait()

        set_code_server_runtime_primer(primer)
        for key in ("/p", "/p", "/q", "", None):
            bsb._ensure_backend_runtime_task(key)
        running = [t for t in asyncio.all_tasks() if t.get_name() == "code_zov_boot_prepare"]
        keys = sorted(bsb._boot_prepare_tasks)
        first = bsb._boot_prepare_tasks["/p"]
        await asyncio.sleep(0)
        release.set()
        await asyncio.gather(*running)
        left = dict(bsb._boot_prepare_tasks)
        bsb._ensure_backend_runtime_task("/p")
        second = bsb._boot_prepare_tasks["/p"]
        await second
        return len(running), keys, left, first is not second

    assert domain.run(scenario()) == (2, ["/p", "/q"], {}, True)
    assert sorted(calls) == ["/p", "/p", "/q"]


def test_a_cancelled_priming_logs_nothing_and_leaves_no_entry(domain, caplog):
    async def scenario():
        started = asyncio.Event()

        async def primer(root):
            started.set()
            await asyncio.Event().wait()

        set_code_server_runtime_primer(primer)
        bsb._ensure_backend_runtime_task("/p")
        await started.wait()
        await bsb.cancel_backend_runtime_prepare_tasks()
        await bsb.cancel_backend_runtime_prepare_tasks()  # nothing left: returns at once
        return dict(bsb._boot_prepare_tasks)

    assert domain.run(scenario()) == {}
    assert _warnings(caplog) == []


@pytest.mark.parametrize("primer, message", [
    (None, "Code Server runtime primer is not configured"),
    ("boom", "boom"),
])
def test_a_failed_priming_is_one_warning_and_no_failure(domain, caplog, primer, message):
    async def failing(root):
        raise RuntimeError(primer)

    async def scenario():
        if primer is not None:
            set_code_server_runtime_primer(failing)
        bsb._ensure_backend_runtime_task("/p")
        await bsb._boot_prepare_tasks["/p"]
        return dict(bsb._boot_prepare_tasks)

    assert domain.run(scenario()) == {}
    assert _warnings(caplog) == [WARNING + message]


def test_web_workers_chosen_between_decision_and_start_prime_nothing(domain, caplog):
    calls = []

    async def primer(root):
        calls.append(root)

    async def scenario():
        set_code_server_runtime_primer(primer)
        bsb._ensure_backend_runtime_task("/p")
        stores.get_preferences_store().update_preferences(ui={"webWorkersEnabled": True})
        await bsb._boot_prepare_tasks["/p"]
        return dict(bsb._boot_prepare_tasks)

    assert domain.run(scenario()) == {}
    assert calls == [] and _warnings(caplog) == []


def test_the_hook_refuses_a_root_that_is_no_text_and_uses_the_latest_primer(domain):
    calls = []

    async def first(root):
        calls.append(("first", root))

    async def second(root):
        calls.append(("second", root))

    async def scenario():
        set_code_server_runtime_primer(first)
        set_code_server_runtime_primer(second)
        await prime_code_server_runtime("/p")
        with pytest.raises(TypeError):
            await prime_code_server_runtime(b"/p")

    domain.run(scenario())
    assert calls == [("second", "/p")]
