"""The hub on a real domain loop, with the app's socket server over a recording bridge and its two
stores fresh in a temporary home."""

import pytest

from app.apps.code_zov import socketio_runtime
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.native_socketio import NativeSocketServer
from app.apps.code_zov.preferences_store import PreferencesStore
from app.apps.code_zov.ui_ipc import notifications  # noqa: F401 (registers the editor's UI notices, as the app's start does)
from app.tests.worker_core.support import RecordingBridge


@pytest.fixture
def home(tmp_path, monkeypatch):
    for name, folder in (("HOME", "home"), ("ZOV_DATA_HOME", "data"), ("ZOV_CONFIG_HOME", "config"),
                         ("ZOV_CACHE_HOME", "cache")):
        monkeypatch.setenv(name, str(tmp_path / folder))
    (tmp_path / "home").mkdir()
    return tmp_path / "home"


@pytest.fixture
def stores(home, tmp_path, monkeypatch):
    history = HistoryStore(tmp_path / "data" / "history.json")
    preferences = PreferencesStore(tmp_path / "config" / "preferences.json")
    monkeypatch.setattr(state, "_history_store", history)
    monkeypatch.setattr(state, "_preferences_store", preferences)
    return history, preferences


def attach(monkeypatch, bridge):
    server = NativeSocketServer()
    server.attach(bridge)
    monkeypatch.setattr(socketio_runtime, "_server", server)
    return bridge


@pytest.fixture
def bridge(monkeypatch):
    return attach(monkeypatch, RecordingBridge())
