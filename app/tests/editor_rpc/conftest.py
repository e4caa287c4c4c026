"""The editor channel in process: the real namespace over the app's socket server and a recording
bridge, the real hub, stores fresh in a temporary home with an active project, on a domain loop."""

import pytest

from app.apps.code_zov import socketio_gateway, socketio_runtime  # noqa: F401 (the gateway sets its server first)
from app.apps.code_zov import stores
from app.apps.code_zov.explorer import project_root_state
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.monaco_editor import editor_client_registry, editor_preferences_backend
from app.apps.code_zov.monaco_editor.editor_backend_services import save_service
from app.apps.code_zov.monaco_editor.editor_rpc_socketio import EditorRpcSocketIONamespace
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.native_socketio import NativeSocketServer
from app.apps.code_zov.preferences_store import PreferencesStore
from app.apps.code_zov.ui_ipc.ui_ipc_ws import UIIPCNamespace
from app.tests.editor_rpc.channel import Channel
from app.tests.worker_core.support import RecordingBridge


@pytest.fixture
def project(tmp_path, monkeypatch):
    for name, folder in (("HOME", "home"), ("ZOV_DATA_HOME", "data"), ("ZOV_CONFIG_HOME", "config"),
                         ("ZOV_CACHE_HOME", "cache")):
        monkeypatch.setenv(name, str(tmp_path / folder))
    (tmp_path / "home").mkdir()
    root = tmp_path / "proj"
    root.mkdir()
    history = HistoryStore(tmp_path / "data" / "history.json")
    history.touch_project(str(root))
    history.set_active_project(str(root))
    preferences = PreferencesStore(tmp_path / "config" / "preferences.json")
    for module in (state, stores, editor_preferences_backend):
        monkeypatch.setattr(module, "_history_store", history)
        monkeypatch.setattr(module, "_preferences_store", preferences)
    monkeypatch.setattr(save_service, "_history_store", history)
    monkeypatch.setattr(project_root_state, "_project_root", root)
    return root


@pytest.fixture
def channel(project, domain, bus, monkeypatch):
    server = NativeSocketServer()
    bridge = RecordingBridge()
    server.attach(bridge)
    server.register_namespace(EditorRpcSocketIONamespace("/rpc/editor"))
    server.register_namespace(UIIPCNamespace("/ui_ipc"))
    monkeypatch.setattr(socketio_runtime, "_server", server)
    monkeypatch.setattr(editor_client_registry, "_IDENTITY_BY_SID", {})
    return Channel(server, bridge, domain, project)
