"""The start-up of code intelligence: the bootstrap gate held while code-server is primed and the
adapter state published when it opens; the workbench adapter started beside a serving code-server
only when an installed extension is active."""

import asyncio

import pytest

from app.apps.code_zov import intelligence_bootstrap_gate as gate
from app.apps.code_zov import intelligence_startup as startup
from app.apps.code_zov import workbench_adapter_shell_manager as supervisor
from app.apps.code_zov.workbench_adapter_shell_manager import state
from app.tests.extensions.support import grammar_files, grammar_manifest


@pytest.fixture
def recorded(layout, monkeypatch, tmp_path):
    calls = []
    project = str(tmp_path / "proj")

    async def ensure_code_server(root, installation):
        calls.append(("code-server", root, gate.application_is_ready()))

    async def publish():
        calls.append(("published", gate.application_is_ready()))

    async def ensure_adapter(root, http, socket):
        calls.append(("adapter", root, http, socket.endswith("code_server.sock")))

    monkeypatch.setattr(startup, "ensure_code_server_shell", ensure_code_server)
    monkeypatch.setattr(startup, "serving_project", lambda: project)
    monkeypatch.setattr(supervisor, "publish_current_adapter_state", publish)
    monkeypatch.setattr(supervisor, "ensure_workbench_adapter_shell", ensure_adapter)
    # The adapter state the start-up marks is the process's: later tests find it as it was.
    monkeypatch.setattr(state, "_adapter_state", dict(state._adapter_state))
    yield calls, project
    gate.reset_application()


async def prime_and_settle(project):
    await startup.prime_intelligence_runtime(project)
    await asyncio.gather(*startup._adapter_starts)


def test_the_gate_is_held_while_code_server_comes_up_and_no_adapter_starts_without_an_extension(recorded):
    calls, project = recorded
    asyncio.run(prime_and_settle(project))
    assert calls == [("code-server", project, False), ("published", True)]
    assert gate.application_is_ready()


def test_an_active_installed_extension_brings_the_adapter_up_beside_code_server(recorded, layout):
    calls, project = recorded
    layout.user("P.conf", manifest=grammar_manifest("conf", "conf", publisher="P"), files=grammar_files("conf"))
    from app.apps.code_zov import extension_registry
    extension_registry.ensure_registry_and_gate()
    asyncio.run(prime_and_settle(project))
    assert calls[-1] == ("adapter", project, "http://localhost", True)
    calls.clear()
    extension_registry.toggle_extension("P.conf", False)
    asyncio.run(prime_and_settle(project))
    assert [call[0] for call in calls] == ["code-server", "published"]
