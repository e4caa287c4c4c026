"""The project service and the state payload on real folders: a fresh history store made the
process-wide one, sidecars under the test's data home, and the explorer root put back afterwards."""

import pytest

from app.apps.code_zov import stores
from app.apps.code_zov.explorer import project_root_state
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.preferences_store import PreferencesStore


@pytest.fixture
def home(tmp_path, monkeypatch):
    for name, folder in (("HOME", "home"), ("ZOV_DATA_HOME", "data"), ("ZOV_CONFIG_HOME", "config")):
        monkeypatch.setenv(name, str(tmp_path / folder))
    (tmp_path / "home").mkdir()
    monkeypatch.setattr(project_root_state, "_project_root", project_root_state.get_project_root())
    return tmp_path / "home"


@pytest.fixture
def history(home, tmp_path, monkeypatch):
    store = HistoryStore(tmp_path / "data" / "history.json")
    monkeypatch.setattr(stores, "_history_store", store)
    return store


@pytest.fixture
def preferences(home, tmp_path, monkeypatch):
    store = PreferencesStore(tmp_path / "config" / "preferences.json")
    monkeypatch.setattr(stores, "_preferences_store", store)
    return store
