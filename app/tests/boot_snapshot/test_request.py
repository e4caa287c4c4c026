"""The boot snapshot request on a real loop: one shared build per burst, each window's own overlay."""

import asyncio
import threading

import pytest

from app.apps.code_zov import boot_snapshot_backend as bsb
from app.apps.code_zov.open_state_backend import write_client_document_open
from app.tests.boot_snapshot.support import install_fake_launcher

IDS = [f"client_{n:012d}" for n in range(8)]
SHARED = ("session_state", "ui_prefs", "code_inspector", "code_server")
OWN = ("host_state", "editor_ssot", "explorer_bootstrap", "run_profile_state")


@pytest.fixture
def counted_core(monkeypatch):
    """The real core builder, counted, and held until `release` is set."""
    state = {"calls": 0, "release": threading.Event(), "fail": None}
    state["release"].set()
    real = bsb._build_boot_snapshot_core

    def core():
        state["calls"] += 1
        assert state["release"].wait(30)
        if state["fail"]:
            raise RuntimeError(state["fail"])
        return real()

    monkeypatch.setattr(bsb, "_build_boot_snapshot_core", core)
    return state


def _documents(project):
    docs = []
    for n, client_id in enumerate(IDS):
        doc = project / f"f{n}.py"
        doc.write_text(str(n))
        write_client_document_open(str(project), str(doc), client_id)
        docs.append(str(doc.resolve()))
    return docs


def _request(client_id, **params):
    return bsb.handle_boot_snapshot_request({"clientInstanceId": client_id, **params}, source_name="ui_ipc_rpc")


def test_eight_windows_at_once_share_one_build_and_each_gets_its_own_overlays(domain, active, counted_core):
    docs = _documents(active)

    async def burst():
        return await asyncio.gather(*(_request(client_id) for client_id in IDS))

    answers = domain.run(burst())
    assert counted_core["calls"] == 1
    first = answers[0]["snapshot"]
    assert list(first) == ["host_state", "session_state", "editor_ssot", "ui_prefs", "explorer_bootstrap",
                           "code_inspector", "code_server", "run_profile_state"]
    assert first["code_server"]["installed"] is False
    for n, answer in enumerate(answers):
        snapshot = answer["snapshot"]
        assert answer["ok"] is True
        assert all(snapshot[key] is first[key] for key in SHARED)
        assert snapshot["host_state"]["currentPath"] == docs[n]
        assert snapshot["explorer_bootstrap"]["active_file"] == {"rel": f"f{n}.py", "abs": docs[n]}
        assert snapshot["run_profile_state"]["path"] == docs[n]
        assert n == 0 or all(snapshot[key] is not first[key] for key in OWN)
    assert bsb._boot_snapshot_task is None
    domain.run(_request(IDS[0]))
    assert counted_core["calls"] == 2  # a later request builds again


def test_a_failing_core_fails_every_waiter_and_the_next_request_builds_anew(domain, active, counted_core):
    counted_core["fail"] = "core broke"

    async def burst():
        return await asyncio.gather(*(_request(client_id) for client_id in IDS[:3]), return_exceptions=True)

    failures = domain.run(burst())
    assert [str(f) for f in failures] == ["core broke"] * 3 and counted_core["calls"] == 1
    counted_core["fail"] = None
    assert domain.run(_request(IDS[0]))["ok"] is True and counted_core["calls"] == 2


def test_a_cancelled_waiter_leaves_the_build_to_the_others_and_host_state_does_not_wait(domain, active,
                                                                                      counted_core):
    counted_core["release"].clear()

    async def scenario():
        leaving = asyncio.ensure_future(_request(IDS[0]))
        staying = asyncio.ensure_future(_request(IDS[1]))
        while counted_core["calls"] == 0:
            await asyncio.sleep(0.01)
        task = bsb._boot_snapshot_task
        leaving.cancel()
        await asyncio.gather(leaving, return_exceptions=True)
        still = bsb._boot_snapshot_task is task and not task.done()
        host = await _request(IDS[2], scope="  hostState ")
        counted_core["release"].set()
        return still, host, await staying

    still, host, answer = domain.run(scenario())
    assert still is True
    assert list(host["snapshot"]) == ["host_state"] and "secondaryContent" in host["snapshot"]["host_state"]
    assert answer["ok"] is True and counted_core["calls"] == 1


@pytest.mark.parametrize("scope, host_only", [
    ("hostState", True), (" hostState\t", True), ("hoststate", False), ("HostState", False),
    (None, False), (5, False), ("", False),
])
def test_scope(domain, active, scope, host_only):
    answer = domain.run(_request(IDS[0], scope=scope))
    assert (list(answer["snapshot"]) == ["host_state"]) is host_only


def test_no_identity_fails_before_anything_is_built(domain, counted_core):
    with pytest.raises(ValueError, match="client_identity_required"):
        domain.run(bsb.handle_boot_snapshot_request(None, source_name="ui_ipc_rpc"))
    assert counted_core["calls"] == 0


def test_overlapping_bursts_never_empty_each_others_slot(domain, active, counted_core, monkeypatch):
    hold_overlay = threading.Event()
    real_builder = bsb._editor_snapshot_builder

    def builder(**kw):
        if kw.get("client_instance_id") == IDS[0]:
            assert hold_overlay.wait(30)
        return real_builder(**kw)

    bsb.configure_boot_snapshot_dependencies(editor_snapshot_builder=builder, watcher_availability=lambda: True)

    async def scenario():
        first = asyncio.ensure_future(_request(IDS[0]))
        while bsb._boot_snapshot_task is None or not bsb._boot_snapshot_task.done():
            await asyncio.sleep(0.01)
        counted_core["release"].clear()
        second = asyncio.ensure_future(_request(IDS[1]))
        while counted_core["calls"] < 2:
            await asyncio.sleep(0.01)
        newer = bsb._boot_snapshot_task
        hold_overlay.set()
        await first
        kept = bsb._boot_snapshot_task is newer
        counted_core["release"].set()
        await second
        return kept

    assert domain.run(scenario()) is True
    assert counted_core["calls"] == 2 and bsb._boot_snapshot_task is None


@pytest.mark.parametrize("web_workers, launcher, primed", [(False, True, True), (True, True, False),
                                                           (False, False, False)])
def test_priming_starts_only_with_a_usable_code_server_and_web_workers_off(domain, active, monkeypatch,
                                                                          web_workers, launcher, primed):
    started = []
    monkeypatch.setattr(bsb, "_ensure_backend_runtime_task", started.append)
    if launcher:
        install_fake_launcher("version-late")
    from app.apps.code_zov import stores
    stores.get_preferences_store().update_preferences(ui={"webWorkersEnabled": web_workers})
    answer = domain.run(_request(IDS[0]))
    assert started == ([str(active)] if primed else [])
    assert answer["snapshot"]["code_server"]["installed"] is (launcher and not web_workers)
