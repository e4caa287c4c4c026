"""Preference updates from an editor window and from the UI host, announced through the app's socket
server over a recording bridge: one payload to every editor window and every UI host window."""

import asyncio
import gc
import json

import pytest

from app.apps.code_zov import socketio_gateway, socketio_runtime  # noqa: F401 (the server is set before the tests replace it)
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.host.editor_preferences_backend import handle_host_editor_preference_request
from app.apps.code_zov.monaco_editor import editor_preferences_backend as backend
from app.apps.code_zov.monaco_editor.editor_backend_services.outcomes import EditorServiceError
from app.apps.code_zov.native_socketio import NativeSocketServer
from app.apps.code_zov.preferences_store import PreferencesStore
from app.tests.editor_hub.support import FailingNamespaceBridge
from app.tests.libs.pipe_support import WAIT
from app.tests.worker_core.support import RecordingBridge

PAYLOAD_KEYS = ["project_path", "key", "value", "view_state", "preferences", "source_client"]


@pytest.fixture
def project(tmp_path, monkeypatch):
    for name, folder in (("HOME", "home"), ("ZOV_DATA_HOME", "data"), ("ZOV_CONFIG_HOME", "config")):
        monkeypatch.setenv(name, str(tmp_path / folder))
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    history = HistoryStore(tmp_path / "data" / "history.json")
    history.set_active_project(str(tmp_path / "link"))
    preferences = PreferencesStore(tmp_path / "config" / "preferences.json")
    monkeypatch.setattr(backend, "_history_store", history)
    monkeypatch.setattr(backend, "_preferences_store", preferences)
    # The view state reads the process-wide stores; they are pointed at the same files.
    from app.apps.code_zov import stores
    monkeypatch.setattr(stores, "_history_store", history, raising=False)
    monkeypatch.setattr(stores, "_preferences_store", preferences, raising=False)
    from app.apps.code_zov.monaco_editor.editor_backend import state as editor_model
    monkeypatch.setattr(editor_model, "_history_store", history)
    monkeypatch.setattr(editor_model, "_preferences_store", preferences)
    return real, preferences


def attach(monkeypatch, bridge):
    server = NativeSocketServer()
    server.attach(bridge)
    monkeypatch.setattr(socketio_runtime, "_server", server)
    return bridge


def emits(bridge, count):
    """The first `count` emits, waited for: the deliveries run after the update returned."""
    with bridge._changed:
        assert bridge._changed.wait_for(lambda: len(bridge.ops) >= count, WAIT), bridge.ops
    return [(op["namespace"], op["room"], op["event"], op["data"]) for op in bridge.ops if op["op"] == "emit"]


def run_update(domain, data, **kwargs):
    async def update():
        answer = await backend.handle_editor_preference_update_request(data, **kwargs)
        gc.collect()  # the unawaited deliveries are kept by the socket server, not by this frame
        return answer
    return domain.run(update())


@pytest.mark.parametrize("data, source_client, expected_source", [
    ({"key": "readOnly", "value": True, "hostui_client_id": "B"}, "A", "A"),
    ({"key": "readOnly", "value": True, "hostui_client_id": "B"}, None, "B"),
    ({"key": "readOnly", "value": True}, None, None),
    ({"key": "readOnly", "value": True}, "", ""),
])
def test_one_payload_to_every_editor_then_every_ui_host(domain, monkeypatch, project, data, source_client,
                                                        expected_source):
    real, preferences = project
    bridge = attach(monkeypatch, RecordingBridge())
    original = dict(data)
    answer = run_update(domain, data, source_client=source_client)
    assert data == original
    (editor, ui) = emits(bridge, 2)
    assert editor[:3] == ("/rpc/editor", "code_zov", "rpc") and editor[3]["method"] == "editor.prefs.changed"
    assert ui[:3] == ("/ui_ipc", "ui_ipc", "rpc.notify") and ui[3]["method"] == "ui.preferences.changed"
    params = editor[3]["params"]
    assert params == ui[3]["params"] and list(params) == PAYLOAD_KEYS
    assert params["project_path"] == str(real) and params["source_client"] == expected_source
    assert params["value"] is True and params["view_state"] == answer["data"] and answer["ok"] is True
    assert params["view_state"]["readOnly"] is True
    assert params["preferences"] == json.loads(json.dumps(preferences.get_preferences(str(real))))


def test_a_failing_ui_side_still_tells_the_editors(domain, monkeypatch, project):
    bridge = attach(monkeypatch, FailingNamespaceBridge("/ui_ipc"))
    answer = run_update(domain, {"key": "theme", "value": "nord"}, source_client="A")
    assert answer["ok"] is True and answer["data"]["theme"] == "nord"
    emitted = emits(bridge, 1)
    assert [(namespace, data["method"]) for namespace, _, _, data in emitted] == [("/rpc/editor", "editor.prefs.changed")]


def test_a_refused_update_announces_nothing(domain, monkeypatch, project):
    bridge = attach(monkeypatch, RecordingBridge())
    with pytest.raises(EditorServiceError):
        run_update(domain, {"key": "nope", "value": 1})
    domain.run(asyncio.sleep(0.05))
    assert not bridge.ops


@pytest.mark.parametrize("data, expected_source", [
    ({"key": "readOnly", "value": True, "hostui_client_id": "", "source_client": "S"}, "S"),
    ({"key": "readOnly", "value": True, "hostui_client_id": 3, "source_client": "S"}, "ui-1"),
    ({"key": "readOnly", "value": True}, "ui-1"),
    ({"key": "readOnly", "value": True, "hostui_client_id": "H"}, "H"),
])
def test_the_host_entry_names_the_client(domain, monkeypatch, project, data, expected_source):
    bridge = attach(monkeypatch, RecordingBridge())
    answer = domain.run(handle_host_editor_preference_request(data, source_name="ui-1"))
    assert answer["ok"] is True
    (editor, _) = emits(bridge, 2)
    assert editor[3]["params"]["source_client"] == expected_source


def test_the_host_entry_checks_its_arguments(domain):
    with pytest.raises(TypeError):
        domain.run(handle_host_editor_preference_request([], source_name="x"))
    with pytest.raises(TypeError):
        domain.run(handle_host_editor_preference_request({}, source_name=None))
