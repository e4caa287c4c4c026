"""The user's editor settings: changes merged into the registry's custom settings (null removes a
key), written through to code-server's settings file, and announced to every UI window."""

import asyncio
import json

import pytest

from app.apps.code_zov.host import user_settings_backend as backend
from app.apps.code_zov.ui_ipc import notifications


@pytest.fixture
def announced(monkeypatch):
    sent = []

    async def emit(method, params, **kwargs):
        sent.append((method, params))

    monkeypatch.setattr(notifications, "emit_ui_ipc_rpc_notification", emit)
    return sent


def test_changes_merge_remove_and_reach_the_settings_file(layout, announced):
    async def scenario():
        await backend.handle_user_settings_update({"changes": {"editor.fontSize": 18, "editor.tabSize": 2}},
                                                  source_name="w1")
        answer = await backend.handle_user_settings_update({"changes": {"editor.tabSize": None,
                                                                        "editor.insertSpaces": False}},
                                                           source_name="w2")
        return answer, await backend.handle_user_settings_get({}, source_name="w3")

    answer, read = asyncio.run(scenario())
    assert answer["settings"] == read["settings"] == {"editor.fontSize": 18, "editor.insertSpaces": False}
    written = json.loads(layout.settings_path.read_text())
    assert written["editor.fontSize"] == 18 and "editor.tabSize" not in written
    assert announced == [("ui.userSettings.changed", {"settings": {"editor.fontSize": 18, "editor.tabSize": 2},
                                                      "source_client": "w1"}),
                         ("ui.userSettings.changed", {"settings": answer["settings"], "source_client": "w2"})]


@pytest.mark.parametrize("params, message", [
    ({}, "changes must be an object naming at least one setting"),
    ({"changes": {}}, "changes must be an object naming at least one setting"),
    ({"changes": {" ": 1}}, "not a setting name"),
    ({"changes": {f"k{i}": i for i in range(65)}}, "at most 64 settings"),
])
def test_a_malformed_change_is_refused_and_nothing_is_written(layout, announced, params, message):
    with pytest.raises(ValueError, match=message):
        asyncio.run(backend.handle_user_settings_update(params, source_name="w1"))
    assert not layout.registry_path.exists() and announced == []
