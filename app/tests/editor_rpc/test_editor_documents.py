"""Open, mirror and save over the editor channel in process, on real files of the active project,
with the real hub, history store and fact bus."""

import asyncio
import hashlib
import os
import threading

import pytest

from app.apps.code_zov.monaco_editor.editor_backend_services import save_service
from app.apps.code_zov.worker_services.event_bus import EventType
from app.tests.editor_rpc.channel import A, B


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def file(project):
    path = project / "main.py"
    path.write_bytes(b"print('a')\n")
    return path


def test_open_goes_to_the_clients_windows_and_the_answer_to_the_requester(channel, file):
    channel.connect("a1", A)
    channel.connect("a2", A)
    channel.connect("b1", B)
    answer = channel.request("a1", "editor.open", {"path": str(file), "line": "3"})["result"]
    assert answer["content"] == "print('a')\n" and answer["base_sha256"] == sha(file.read_bytes())
    assert answer["content_sha256"] == answer["base_sha256"] and answer["line"] == 3
    assert answer["source_client"] == A and answer["request_id"].startswith("rpc_open_")
    for sid in ("a1", "a2"):
        assert [p["path"] for p in channel.notified(sid, "editor.file.opened")] == [str(file)]
    assert channel.notified("b1", "editor.file.opened") == []
    assert [d for d in channel.to("a2") if "result" in d] == []


@pytest.mark.parametrize("name, content", [("image.png", b"\x89PNG\r\n"), ("big.txt", b"x" * 384_001)])
def test_refused_documents_are_invalid_params(channel, project, name, content):
    (project / name).write_bytes(content)
    channel.connect("a1", A)
    channel.rpc("a1", {"jsonrpc": "2.0", "id": 41, "method": "editor.open", "params": {"path": str(project / name)}})
    answer = channel.to("a1")[-1]
    assert answer["id"] is None and answer["error"]["code"] == -32602
    assert answer["error"]["message"].startswith("editor_document_rejected:")


def test_a_mirrored_draft_is_restored_on_the_next_open(channel, file):
    channel.connect("a1", A)
    channel.connect("b1", B)
    base = sha(file.read_bytes())
    assert channel.request("a1", "editor.mirror.publish", {"path": str(file), "content": "draft", "base_sha256": base})[
        "result"] == {"ok": True}
    mirrored = channel.notified("b1", "editor.mirror.updated")
    assert mirrored and mirrored[0]["content"] == "draft" and mirrored[0]["source_client"] == A
    assert channel.notified("b1", "editor.cache.state")[-1]["state"] == "mid_session"
    reopened = channel.request("a1", "editor.open", {"path": str(file)})["result"]
    assert reopened["content"] == "draft" and reopened["has_draft"] is True and reopened["base_sha256"] == base


def test_a_draft_edited_back_to_the_disk_s_text_is_dropped(channel, file, project):
    from app.apps.code_zov.stores import get_history_store
    channel.connect("a1", A)
    channel.connect("b1", B)
    base = sha(file.read_bytes())
    channel.request("a1", "editor.mirror.publish", {"path": str(file), "content": "draft", "base_sha256": base})
    assert [d["file_path"] for d in get_history_store().list_project_drafts(str(project))] == [str(file)]
    channel.request("a1", "editor.mirror.publish", {"path": str(file), "content": "print('a')\n", "base_sha256": base})
    assert get_history_store().list_project_drafts(str(project)) == []
    assert channel.notified("b1", "editor.cache.state")[-1]["state"] == "clean"
    reopened = channel.request("a1", "editor.open", {"path": str(file)})["result"]
    assert reopened["content"] == "print('a')\n" and reopened["has_draft"] is False


def test_save_writes_answers_and_announces(channel, file, bus):
    seen = []

    async def saved(event):
        seen.append(event)
    bus.subscribe(EventType.FileSaved, saved)
    channel.connect("a1", A)
    channel.connect("u1", A, namespace="/ui_ipc")
    opened = channel.request("a1", "editor.open", {"path": str(file)})["result"]
    answer = channel.request("a1", "editor.save", {"path": str(file), "content": "new\n",
                                                  "base_sha256": opened["base_sha256"]})["result"]
    assert file.read_bytes() == b"new\n"
    assert answer["ok"] is True and list(answer["data"]) == ["sha256", "size", "mtime", "path", "document_revision"]
    assert answer["data"]["sha256"] == sha(b"new\n") and answer["data"]["path"] == str(file)
    assert channel.notified("u1", "ui.editor.cache.state", "/ui_ipc")[-1]["reason"] == "save"
    channel.settle()
    assert [event.payload["fileSaved"]["relativePath"] for event in seen] == ["main.py"]


@pytest.mark.parametrize("params, error", [
    ({"content": "x"}, "missing_path"),
    ({"path": "{p}/main.py"}, "invalid_content"),
    ({"path": "{p}/../outside.txt", "content": "x"}, "outside_project"),
    ({"path": "{t}/outside.txt", "content": "x"}, "outside_project"),
    ({"path": "{p}/link/outside.txt", "content": "x"}, "outside_project"),
    ({"path": "{t}/proj2/f.txt", "content": "x"}, "outside_project"),
])
def test_refused_saves_write_nothing(channel, project, file, params, error):
    (project.parent / "outside.txt").write_text("outside")
    (project.parent / "proj2").mkdir()
    (project / "link").symlink_to(project.parent)
    params = {key: value.format(p=project, t=project.parent) for key, value in params.items()}
    channel.connect("a1", A)
    before = sorted(str(p) for p in project.parent.rglob("*"))
    assert channel.request("a1", "editor.save", params)["result"] == {"ok": False, "error": error}
    assert (project.parent / "outside.txt").read_text() == "outside" and file.read_bytes() == b"print('a')\n"
    assert sorted(str(p) for p in project.parent.rglob("*")) == before
    if error == "outside_project":
        channel.request("a1", "editor.mirror.publish", {**params, "content": "m"})
        assert channel.notified("a1", "editor.mirror.updated") == []


def test_a_save_no_longer_follows_the_project_root_once_known(channel, project, file, monkeypatch):
    channel.connect("a1", A)
    base = channel.request("a1", "editor.save", {"path": str(file), "content": "one\n"})["result"]["data"]["sha256"]
    root, real = os.path.realpath(project), os.path.realpath
    followed = []

    def recording(path, *args, **kwargs):
        resolved = real(path, *args, **kwargs)
        if resolved == root:
            followed.append(path)
        return resolved
    monkeypatch.setattr(os.path, "realpath", recording)
    answer = channel.request("a1", "editor.save", {"path": str(file), "content": "two\n", "base_sha256": base})
    assert answer["result"]["ok"] is True and file.read_text() == "two\n"
    assert followed == []


def test_an_empty_text_saves_an_empty_file(channel, file):
    channel.connect("a1", A)
    assert channel.request("a1", "editor.save", {"path": str(file), "content": ""})["result"]["ok"] is True
    assert file.read_bytes() == b""


def test_a_changed_disk_is_a_base_mismatch_and_force_overwrites(channel, file):
    channel.connect("a1", A)
    opened = channel.request("a1", "editor.open", {"path": str(file)})["result"]
    file.write_bytes(b"changed elsewhere\n")
    answer = channel.request("a1", "editor.save", {"path": str(file), "content": "mine",
                                                  "base_sha256": opened["base_sha256"]})["result"]
    assert answer["ok"] is False and answer["error"] == "BASE_MISMATCH"
    assert answer["current_meta"]["sha256"] == sha(b"changed elsewhere\n")
    assert file.read_bytes() == b"changed elsewhere\n"
    forced = channel.request("a1", "editor.save", {"path": str(file), "content": "mine", "force": True,
                                                  "base_sha256": opened["base_sha256"]})["result"]
    assert forced["ok"] is True and file.read_bytes() == b"mine"


def test_a_mirror_during_the_write_is_kept(channel, file, monkeypatch):
    channel.connect("a1", A)
    writing, release = threading.Event(), threading.Event()
    real = save_service._write_full

    def held_write(*args, **kwargs):
        writing.set()
        assert release.wait(10)
        return real(*args, **kwargs)
    monkeypatch.setattr(save_service, "_write_full", held_write)

    async def both():
        namespace = channel.server.namespace_handlers["/rpc/editor"]
        save = asyncio.create_task(namespace.on_rpc("a1", {"jsonrpc": "2.0", "id": 1, "method": "editor.save",
                                                          "params": {"path": str(file), "content": "saved"}}))
        await asyncio.to_thread(writing.wait, 10)
        mirror = asyncio.create_task(namespace.on_rpc("a1", {"jsonrpc": "2.0", "id": 2, "method": "editor.mirror.publish",
                                                            "params": {"path": str(file), "content": "newer"}}))
        await asyncio.sleep(0.05)
        release.set()
        await asyncio.gather(save, mirror)
    channel.domain.run(both())
    assert file.read_bytes() == b"saved"
    draft = save_service._history_store.get_cached_document(str(channel.project), str(file))
    assert draft is not None and draft["content"] == "newer"


def test_a_failing_emit_still_publishes_the_save(channel, file, bus, capfd):
    seen = []

    async def saved(event):
        seen.append(event)
    bus.subscribe(EventType.FileSaved, saved)

    async def failing(event_name, payload):
        raise OSError("client stuck")
    answer = channel.domain.run(save_service.handle_editor_save_request(
        A, {"path": str(file)}, active_project=lambda: str(channel.project),
        normalize_abs_path=lambda p: os.path.realpath(p) if p else None,
        request_snapshot=lambda request_id: asyncio.sleep(0, {"path": str(file), "content": "kept"}),
        emit_to_room=failing, notify_draft_state_changed=lambda project: None, record_save_sha=lambda p, s: None))
    channel.settle()
    assert answer["ok"] is True and file.read_bytes() == b"kept"
    assert len(seen) == 1 and "[SAVE] " in capfd.readouterr().err


EMPTY_SHA = hashlib.sha256(b"").hexdigest()


def test_a_missing_file_opens_as_a_clean_empty_document_and_its_save_creates_it(channel, project):
    channel.connect("a1", A)
    path = project / "docs" / "new.md"
    answer = channel.request("a1", "editor.open", {"path": str(path)})["result"]
    assert (answer["content"], answer["state"], answer["unsaved"]) == ("", "clean", False)
    assert answer["base_sha256"] == answer["content_sha256"] == EMPTY_SHA
    assert [p["path"] for p in channel.notified("a1", "editor.file.opened")] == [str(path)]
    assert not path.exists()
    saved = channel.request("a1", "editor.save", {"path": str(path), "content": "# new\n",
                                                  "base_sha256": EMPTY_SHA})["result"]
    assert saved["ok"] is True and path.read_text() == "# new\n"


def test_a_relative_path_names_a_file_of_the_project(channel, project, file, monkeypatch, tmp_path):
    elsewhere = tmp_path / "cwd"
    elsewhere.mkdir()
    (elsewhere / "main.py").write_text("not this one\n")
    monkeypatch.chdir(elsewhere)
    channel.connect("a1", A)
    answer = channel.request("a1", "editor.open", {"path": "main.py"})["result"]
    assert answer["path"] == str(file) and answer["content"] == "print('a')\n"


def test_a_save_without_content_is_refused_and_the_file_kept(channel, file):
    channel.connect("a1", A)
    base = sha(file.read_bytes())
    answer = channel.request("a1", "editor.save", {"path": str(file), "base_sha256": base})["result"]
    assert answer == {"ok": False, "error": "invalid_content"}
    assert file.read_bytes() == b"print('a')\n"
