"""The host's draft discard on a real domain loop with the real hub, history store and sidecars:
target paths, the clean-state event to every editor, the disk content sent again to the windows that
show the file, and the refusals that change nothing."""

import hashlib

import pytest

from app.apps.code_zov.host import draft_backend
from app.apps.code_zov.open_state_backend import write_client_document_open
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.tests.editor_hub.support import A, sent


@pytest.fixture
def project(stores, tmp_path, home):
    root = tmp_path / "proj"
    (root / "src").mkdir(parents=True)
    (root / "src" / "f.py").write_text("disk\n")
    ProjectSidecar.load_or_create(str(root)).save()
    write_client_document_open(str(root), str(root / "src" / "f.py"), A)
    stores[0].set_active_project(str(root))
    return root


def store_draft(stores, project, rel, content="draft\n"):
    stores[0].upsert_cached_document(str(project), str(project / rel), content,
                                     base_sha256=hashlib.sha256(b"disk\n").hexdigest(), run_id="r", shell_id="s",
                                     shell_run_id="sr", launcher_pid=1, worker_pid=2)


def discard(domain, data, source="ui_ipc_rpc"):
    return domain.run(draft_backend.handle_host_draft_discard_request(data, source_name=source))


@pytest.mark.parametrize("key", ["path", "abs", "file", "rel"])
def test_a_draft_is_discarded_announced_and_the_disk_sent_again(domain, bridge, project, stores, notified, key):
    store_draft(stores, project, "src/f.py")
    reply = discard(domain, {key: " src/f.py ", "requestId": "r9", "source": "toolbar"})
    path = str(project / "src" / "f.py")
    revision = stores[0].get_document_revision(str(project), path)
    assert reply == {"ok": True, "data": {"path": path, "project": str(project), "cleared": True, "reloaded": True,
                                          "request_id": "r9", "document_revision": revision}}
    assert stores[0].get_cached_document(str(project), path) is None
    assert notified == [str(project)]
    events = [(room, method, params) for ns, room, _e, method, params in sent(bridge) if ns == "/rpc/editor"]
    (room, method, params), (open_room, open_method, opened) = events
    assert (room, method) == ("code_zov", "editor.cache.state")
    assert {k: params[k] for k in ("path", "state", "unsaved", "reason", "document_revision")} == {
        "path": path, "state": "clean", "unsaved": False, "reason": "discard_external", "document_revision": revision}
    assert (open_room, open_method) == ("code_zov:client:" + A, "editor.file.opened")
    assert opened["content"] == "disk\n" and opened["source"] == "toolbar" and opened["request_id"] == "r9"


def test_a_file_without_a_draft_changes_nothing(domain, bridge, project, stores, notified):
    path = str(project / "src" / "f.py")
    revision = stores[0].get_document_revision(str(project), path)
    reply = discard(domain, {"path": path, "requestId": "   "}, source="client_x")
    assert reply["data"]["cleared"] is False and reply["data"]["reloaded"] is False
    assert reply["data"]["document_revision"] == revision
    assert reply["data"]["request_id"].startswith("host_draft_discard_")
    assert reply["data"]["request_id"][len("host_draft_discard_"):].isdigit()
    assert notified == [] and sent(bridge) == []


def test_a_draft_of_a_file_no_window_shows_is_not_reloaded(domain, bridge, project, stores, notified):
    (project / "other.py").write_text("o\n")
    store_draft(stores, project, "other.py")
    reply = discard(domain, {"path": "other.py"})
    assert reply["data"]["cleared"] is True and reply["data"]["reloaded"] is False
    assert [method for *_rest, method, _p in sent(bridge) if _rest[0] == "/rpc/editor"] == ["editor.cache.state"]


@pytest.mark.parametrize("data, error, text", [
    ({}, ValueError, "path is required"),
    ({"path": "   ", "rel": 5}, ValueError, "path is required"),
    ({"path": "../elsewhere.py"}, PermissionError, "path is outside active project root"),
    ({"path": "/etc/hosts"}, PermissionError, "path is outside active project root"),
])
def test_refusals_change_nothing(domain, bridge, project, stores, notified, data, error, text):
    store_draft(stores, project, "src/f.py")
    with pytest.raises(error) as raised:
        discard(domain, data)
    assert str(raised.value) == text
    assert stores[0].get_cached_document(str(project), str(project / "src" / "f.py")) is not None
    assert sent(bridge) == [] and notified == []


def test_the_project_root_itself_is_inside(domain, bridge, project):
    assert discard(domain, {"path": str(project)})["data"]["path"] == str(project)


def test_the_project_from_the_request(domain, bridge, project, home, stores):
    other = home / "other"
    other.mkdir()
    (other / "x.py").write_text("x\n")
    assert discard(domain, {"project": "~/other", "path": "x.py"})["data"]["project"] == str(other)
    # A project that is not text is ignored and the active one applies.
    assert discard(domain, {"project": 7, "path": "src/f.py"})["data"]["project"] == str(project)
