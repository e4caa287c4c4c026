"""A file saved outside the editors (Review, a run's drafts) told to every editor window as an editor's
save is: the `FileSaved` fact on the real bus, through the app's socket server over a recording bridge."""

import pytest

from app.apps.code_zov.monaco_editor.editor_ws import saves_elsewhere
from app.apps.code_zov.monaco_editor.editor_ws import state as hub_state
from app.tests.editor_hub.support import sent

PROJECT = "/w/proj"
PATH = PROJECT + "/src/a.py"
SHA = "a" * 64


@pytest.fixture(autouse=True)
def no_saves_recorded(monkeypatch):
    monkeypatch.setattr(hub_state, "_LAST_SAVE_SHA", {})


def saved(bus, source="review_save", generation=None, **fields):
    payload = {"path": PATH, "relativePath": "src/a.py", "sha256": SHA, "documentRevision": 4, **fields}
    return bus.build_event(bus.EventType.FileSaved, project_root=PROJECT, project_generation=generation,
                           source=source, payload={"fileSaved": payload})


def test_a_save_outside_the_editors_reaches_every_editor_window_and_the_ui(domain, bus, bridge):
    domain.run(saves_elsewhere._handle_file_saved(saved(bus, source="run_profile_save")))
    state = {"path": PATH, "state": "clean", "unsaved": False, "reason": "save", "content_sha256": SHA,
             "base_sha256": SHA, "source_client": "run_profile_save", "document_revision": 4}
    assert sent(bridge) == [("/rpc/editor", "code_zov", "rpc", "editor.cache.state", state),
                            ("/ui_ipc", "ui_ipc", "rpc.notify", "ui.editor.cache.state", state)]
    # The watcher's report of the text written is the save's echo.
    assert hub_state._LAST_SAVE_SHA == {PATH: SHA}


@pytest.mark.parametrize("source, fields", [
    ("editor_save", {}),  # the editor's own save told the windows already
    ("review_save", {"sha256": ""}),
    ("review_save", {"sha256": None}),
    ("review_save", {"path": ""}),
    ("review_save", {"path": 3}),
])
def test_what_is_not_told(domain, bus, bridge, source, fields):
    domain.run(saves_elsewhere._handle_file_saved(saved(bus, source=source, **fields)))
    assert sent(bridge) == [] and hub_state._LAST_SAVE_SHA == {}


def test_a_save_of_an_earlier_project_generation_is_not_told(domain, bus, bridge):
    current = domain.call(bus.next_project_generation, PROJECT)
    domain.run(saves_elsewhere._handle_file_saved(saved(bus, generation=current - 1)))
    assert sent(bridge) == []
    domain.run(saves_elsewhere._handle_file_saved(saved(bus, generation=current)))
    assert [method for *_, method, _ in sent(bridge)] == ["editor.cache.state", "ui.editor.cache.state"]


def test_registration_subscribes_once(bus, monkeypatch):
    monkeypatch.setattr(saves_elsewhere, "_registered", False)
    saves_elsewhere.register_saves_elsewhere_handlers()
    saves_elsewhere.register_saves_elsewhere_handlers()
    assert bus._handlers[bus.EventType.FileSaved].count(saves_elsewhere._handle_file_saved) == 1
