"""The host back ends on real folders: the product's homes under the test's folder, fresh
process-wide stores, the explorer root put back afterwards, the fact bus on a domain loop, a git
service peer on the real pipe runtime, and the UI namespaces over a recording bridge."""

import pytest

from app.apps.code_zov import stores
from app.apps.code_zov.explorer import project_root_state
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.preferences_store import PreferencesStore
from app.libs import pipe_runtime
from app.tests.git_client.support import GitPeer, install_transport
from app.tests.ui_ipc.support import UiSockets
from app.tests.worker_core.support import home_env


@pytest.fixture
def home(tmp_path, monkeypatch):
    for name, value in home_env(tmp_path).items():
        monkeypatch.setenv(name, value)
    (tmp_path / "home").mkdir()
    monkeypatch.setattr(project_root_state, "_project_root", project_root_state.get_project_root())
    return tmp_path / "home"


@pytest.fixture
def history(home, tmp_path, monkeypatch):
    """The process-wide stores made fresh, also where modules took them when they were loaded."""
    from app.apps.code_zov.monaco_editor import editor_preferences_backend
    from app.apps.code_zov.monaco_editor.editor_backend_services import save_service
    from app.apps.code_zov.monaco_editor.editor_ws import state

    store = HistoryStore(tmp_path / "data" / "history.json")
    preferences = PreferencesStore(tmp_path / "config" / "preferences.json")
    for module in (stores, state, save_service, editor_preferences_backend):
        monkeypatch.setattr(module, "_history_store", store)
    for module in (stores, state, editor_preferences_backend):
        monkeypatch.setattr(module, "_preferences_store", preferences)
    return store


@pytest.fixture
def git_peer():
    transport = install_transport()
    peer = GitPeer(transport)
    yield peer
    peer.stop()
    pipe_runtime.close_transport("test over")


@pytest.fixture
def sockets(domain, monkeypatch):
    return UiSockets(domain, monkeypatch)


@pytest.fixture
def app_env(history, domain, bus, git_peer, sockets):
    """Everything a request handler reaches: stores, loop, bus, git service and socket server."""
    return history
