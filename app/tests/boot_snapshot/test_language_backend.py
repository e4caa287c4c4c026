"""The language back-end switch on a real loop with the real stores, intelligence state and a
stand-in launcher in the managed layout."""

import asyncio
import json

import pytest

from app.apps.code_zov import code_server_install_state as cis
from app.apps.code_zov import workbench_adapter_shell_manager
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.apps.code_zov.host import code_server_backend as csb
from app.apps.code_zov.stores import get_preferences_store
from app.tests.boot_snapshot.support import install_fake_launcher

INVALID = {"ok": False, "error": "mode must be 'code-server' or 'web-workers'."}


def _switch(mode):
    return csb.handle_host_language_backend_set_request({"mode": mode}, source_name="ui_ipc_rpc")


def _state_bytes():
    return code_zov_paths().intelligence_state_path.read_bytes()


def test_invalid_modes_are_answered_at_once_while_a_switch_holds_the_lock(domain):
    async def scenario():
        async with csb._mode_switch_lock:
            answers = [await csb.handle_host_language_backend_set_request(data, source_name="x")
                       for data in ({}, {"mode": "Code-Server"}, {"mode": 1}, {"mode": ["web-workers"]},
                                    {"mode": {"a": 1}}, {"mode": None})]
        return answers

    assert domain.run(scenario()) == [INVALID] * 6


def test_switches_run_one_after_another_in_arrival_order(domain, active):
    install_fake_launcher("version-late")
    cis.record_installation(cis.installation_for_layout("standalone"))
    order = []

    async def one(name, mode):
        answer = await _switch(mode)
        order.append(name)
        return answer

    async def scenario():
        first = asyncio.ensure_future(one("first", "code-server"))
        second = asyncio.ensure_future(one("second", "code-server"))
        await asyncio.sleep(0.1)
        invalid = await one("invalid", "neither")
        return invalid, await first, await second

    before = _state_bytes()
    invalid, first, second = domain.run(scenario())
    assert order == ["invalid", "first", "second"] and invalid == INVALID
    assert first == second
    assert _state_bytes() == before


def test_no_launcher_gives_the_installation_failure_and_leaves_the_state(domain, active, tmp_path):
    cis.clear_installation()
    before = _state_bytes()
    answer = domain.run(_switch("code-server"))
    assert answer["ok"] is False and list(answer) == ["ok", "error"]
    assert answer["error"].startswith("Code Server installation failed: ")
    assert str(tmp_path / "data" / "code_server" / "4.130.0") in answer["error"]
    assert _state_bytes() == before


def test_a_priming_failure_answers_with_the_prerequisite_and_keeps_the_flag(domain, active):
    install_fake_launcher()
    cis.record_installation(cis.installation_for_layout("standalone"))
    before = _state_bytes()
    answer = domain.run(_switch("code-server"))
    assert answer["error"] == ("Code Server was installed, but its extension host failed to start: "
                               "Code Server runtime primer is not configured")
    assert answer["data"]["installed"] is True and answer["data"]["version"] == "4.130.0"
    assert _state_bytes() == before


def test_a_failing_step_of_the_web_workers_switch_answers_and_keeps_the_flag(domain, active, monkeypatch):
    async def not_a_boolean():
        return "stopped"

    monkeypatch.setattr(workbench_adapter_shell_manager, "terminate_adapter_shell", not_a_boolean)
    cis.record_installation(cis.installation_for_layout("standalone"))
    before = _state_bytes()
    answer = domain.run(_switch("web-workers"))
    assert answer["ok"] is False
    assert answer["error"].startswith("Failed to switch to Monaco language web workers: terminate_adapter_shell")
    assert _state_bytes() == before


@pytest.mark.parametrize("active_project", [None, ""])
def test_active_project_blank_is_none(active_project):
    from app.apps.code_zov import stores
    stores.get_history_store().set_active_project(active_project)
    assert csb._active_project() is None


def test_the_web_workers_switch_stores_the_flag_and_announces_it_once(domain, bus, active):
    seen = []

    async def record(event):
        seen.append(event)
    domain.call(lambda: bus.subscribe(bus.EventType.PreferencesChanged, record))
    answer = domain.run(_switch("web-workers"))
    domain.run(bus._queue.join())
    assert answer["ok"] is True and answer["data"]["mode"] == "web-workers"
    assert answer["data"]["codeServerStopped"] is False and answer["data"]["ui"]["webWorkersEnabled"] is True
    assert get_preferences_store().get_preferences()["ui"]["webWorkersEnabled"] is True
    assert [(event.source, event.payload["ui"]["webWorkersEnabled"]) for event in seen] == [(csb.SOURCE, True)]


def test_code_server_without_an_active_project_is_recorded_and_announced_without_priming(domain, bus):
    executable = install_fake_launcher()
    seen = []

    async def record(event):
        seen.append(event)
    domain.call(lambda: bus.subscribe(bus.EventType.PreferencesChanged, record))

    to_web = domain.run(_switch("web-workers"))
    assert to_web["ok"] is True and to_web["data"]["code_server"]["installed"] is False
    assert cis.selected_installation() is None
    # With no project there is nothing to prime: no primer is configured, so a priming would fail.
    answer = domain.run(_switch("code-server"))
    domain.run(bus._queue.join())
    assert answer["ok"] is True, answer
    data = answer["data"]
    assert (data["mode"], data["webWorkersEnabled"], data["executable"]) == ("code-server", False, str(executable))
    assert data["ui"]["webWorkersEnabled"] is False
    assert data["code_server"]["installed"] is True and data["code_server"]["version"] == "4.130.0"
    assert get_preferences_store().get_preferences()["ui"]["webWorkersEnabled"] is False
    assert cis.selected_installation() == cis.installation_for_layout("standalone")
    state = json.loads(_state_bytes())
    assert state["codeServerInstallation"] == {"installed": True, "version": "4.130.0", "layout": "standalone"}
    assert [(event.source, event.payload["ui"]["webWorkersEnabled"]) for event in seen] == [
        (csb.SOURCE, True), (csb.SOURCE, False)]
