"""Each project's sidecar and draft index, as far as the app's start uses them, and replacing a
state file whole."""

import asyncio
import gc
import hashlib
import json
import threading

import pytest

from app.apps.code_zov import project_sidecar
from app.apps.code_zov.draft_index_sidecar import DraftIndexSidecar
from app.apps.code_zov.project_sidecar import ProjectSidecar, cleanup_orphaned_sidecars
from app.libs.durable_files import replace_file


@pytest.fixture(autouse=True)
def data_home(tmp_path, monkeypatch):
    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "data"))
    return tmp_path / "data" / "code_zov" / "projects"


def test_load_or_create_then_sessions_persist(data_home, tmp_path):
    sidecar = ProjectSidecar.load_or_create(str(tmp_path / "p"))
    assert sidecar and sidecar.path == ProjectSidecar.get_sidecar_path(str(tmp_path / "p"))
    assert sidecar.path.parent == data_home and not sidecar.path.exists()  # written by the first save
    assert ProjectSidecar.get_sidecar_path(str(tmp_path / "q")) != sidecar.path
    assert sidecar.increment_session() == 1
    sidecar.save()
    assert sidecar.path.exists()
    again = ProjectSidecar.load_or_create(str(tmp_path / "p"))
    assert again is sidecar and again.increment_session() == 2
    again.save()
    path = sidecar.path
    del sidecar, again
    gc.collect()
    assert ProjectSidecar.load_or_create(str(tmp_path / "p")).increment_session() == 3  # read back
    assert json.loads(path.read_text())["project_path"] == str(tmp_path / "p")


def test_clean_drafts_are_pruned(tmp_path):
    sidecar = ProjectSidecar.load_or_create(str(tmp_path / "p"))
    text = "print(1)\n"
    sidecar._data["drafts"] = {
        "clean": {"content": text, "base_sha256": hashlib.sha256(text.encode()).hexdigest()},
        "dirty": {"content": text + "# more", "base_sha256": hashlib.sha256(text.encode()).hexdigest()},
        "broken": "not an entry",
    }
    assert sidecar.prune_clean_drafts() == 2
    assert [d["content"] for d in sidecar.list_project_drafts()] == [text + "# more"]


def test_a_spoiled_sidecar_loads_empty_and_is_moved_aside_at_the_first_save(tmp_path, capfd):
    path = ProjectSidecar.get_sidecar_path(str(tmp_path / "p"))
    path.parent.mkdir(parents=True)
    path.write_text("[1]")
    sidecar = ProjectSidecar.load_or_create(str(tmp_path / "p"))
    assert sidecar.list_project_drafts() == [] and path.read_text() == "[1]"
    sidecar.save()
    aside = [p for p in path.parent.iterdir() if p.name.startswith(path.name + ".unreadable-")]
    assert [p.read_text() for p in aside] == ["[1]"]
    assert json.loads(path.read_text())["project_path"] == str(tmp_path / "p")
    assert capfd.readouterr().err.count("[HISTORY_STORE] unreadable file moved aside") == 1


def test_cleanup_removes_only_leftover_temporary_files(data_home, tmp_path):
    assert cleanup_orphaned_sidecars() == 0  # no folder yet
    sidecar = ProjectSidecar.load_or_create(str(tmp_path / "p"))
    sidecar.save()
    (data_home / "abc.json.tmp").write_text("half")
    assert cleanup_orphaned_sidecars() == 1
    assert sorted(p.name for p in data_home.iterdir()) == [sidecar.path.name]


def test_the_draft_index(tmp_path):
    index = DraftIndexSidecar.load_or_create(str(tmp_path / "p"))
    assert index.update_from_abs_file("/p/a.py", unsaved=True) is True
    assert index.update_from_abs_file("/p/a.py", unsaved=True) is False
    index.update_from_abs_file("/p/b.py", unsaved=True)
    index.remove_abs_file("/p/a.py")
    assert DraftIndexSidecar.load_or_create(str(tmp_path / "p"))._files == ["/p/b.py"]


def test_replace_file_keeps_the_old_content_when_the_move_fails(tmp_path, monkeypatch):
    target = tmp_path / "state.json"
    target.write_text("old")
    replace_file(target, b"new")
    assert target.read_text() == "new" and not (tmp_path / "state.json.tmp").exists()

    def refuse(source, destination):
        raise OSError("read-only file system")

    monkeypatch.setattr(project_sidecar.os, "replace", refuse)  # the same os module
    with pytest.raises(OSError, match="read-only"):
        replace_file(target, b"newer", tmp_path / "custom.tmp")
    assert target.read_text() == "new" and not (tmp_path / "custom.tmp").exists()


def test_reload_reads_only_a_file_changed_underneath(tmp_path):
    project = str(tmp_path / "p")
    sidecar = ProjectSidecar.load_or_create(project)
    assert sidecar.get_lsp_state_payload()["lspKotlinAndroidVariant"] == "GeckoDebug"  # an empty sidecar
    sidecar.set_diff_base("main")
    sidecar.save()
    sidecar.set_last_file("/p/unsaved.py")
    sidecar.reload()  # the file is the one it wrote: the change in memory stays
    assert sidecar.get_last_file() == "/p/unsaved.py"
    document = json.loads(sidecar.path.read_text())
    document["diff_base"] = "from-elsewhere"
    sidecar.path.write_text(json.dumps(document))
    sidecar.reload()
    assert sidecar.get_diff_base() == "from-elsewhere" and sidecar.get_last_file() is None


def test_a_spoiled_draft_index_is_moved_aside_at_its_first_change(tmp_path):
    path = DraftIndexSidecar.index_path(str(tmp_path / "p"))
    path.parent.mkdir(parents=True)
    path.write_bytes(b"\xff")
    index = DraftIndexSidecar.load_or_create(str(tmp_path / "p"))
    index.update_from_abs_file("/p/a.py", unsaved=True)
    assert json.loads(path.read_text())["files"] == ["/p/a.py"]
    assert [p.read_bytes() for p in path.parent.glob(path.name + ".unreadable-*")] == [b"\xff"]


class _HeldWrites:
    """The sidecar's file writes, each held at its start until `release`; counts them."""

    def __init__(self, sidecar):
        self.started = threading.Semaphore(0)
        self.gate = threading.Event()
        self.payloads = []
        write = sidecar._file.write

        def held(payload):
            self.started.release()
            self.gate.wait()
            self.payloads.append(json.loads(payload))
            write(payload)
        sidecar._file.write = held

    def release(self):
        self.gate.set()


def _in_thread(call) -> threading.Thread:
    thread = threading.Thread(target=call)
    thread.start()
    return thread


def test_a_save_on_a_slow_disk_holds_up_neither_the_document_nor_a_reload(tmp_path):
    sidecar = ProjectSidecar.load_or_create(str(tmp_path / "p"))
    held = _HeldWrites(sidecar)
    saving = _in_thread(sidecar.save)
    held.started.acquire()
    # Changes and reads go on while the write waits on the disk; a reload keeps them.
    assert sidecar.advance_document_revision("/p/a.txt") == 1
    sidecar.reload()
    assert sidecar.get_document_revision("/p/a.txt") == 1
    held.release()
    saving.join()


def test_saves_queued_behind_a_write_coalesce_into_one_that_holds_all_their_changes(tmp_path):
    sidecar = ProjectSidecar.load_or_create(str(tmp_path / "p"))
    held = _HeldWrites(sidecar)
    first = _in_thread(sidecar.save)
    held.started.acquire()
    queued = []
    for name in ("a", "b", "c", "d"):
        sidecar.advance_document_revision(f"/p/{name}.txt")
        queued.append(_in_thread(sidecar.save))
    held.release()
    for thread in [first, *queued]:
        thread.join()
    assert len(held.payloads) == 2
    revisions = {"/p/a.txt": 1, "/p/b.txt": 1, "/p/c.txt": 1, "/p/d.txt": 1}
    assert held.payloads[1]["document_revisions"] == revisions
    assert json.loads(sidecar.path.read_text())["document_revisions"] == revisions


def test_a_failed_write_fails_its_save_and_the_next_save_writes_the_change(tmp_path):
    sidecar = ProjectSidecar.load_or_create(str(tmp_path / "p"))
    sidecar.save()
    blocker = sidecar._file.temp_path
    blocker.mkdir()  # the temporary file cannot be made
    sidecar.advance_document_revision("/p/a.txt")
    with pytest.raises(OSError):
        sidecar.save()
    blocker.rmdir()
    sidecar.save()
    assert json.loads(sidecar.path.read_text())["document_revisions"] == {"/p/a.txt": 1}


def test_the_loops_saves_wait_behind_a_write_on_the_loop_and_share_the_next(tmp_path):
    sidecar = ProjectSidecar.load_or_create(str(tmp_path / "p"))
    held = _HeldWrites(sidecar)
    entered = []
    write = sidecar._write
    sidecar._write = lambda generation: (entered.append(generation), write(generation))[1]

    async def scenario():
        async with asyncio.timeout(30):
            first = asyncio.create_task(sidecar.save_off_loop())
            await asyncio.to_thread(held.started.acquire)
            queued = []
            for name in ("a", "b", "c", "d"):
                sidecar.advance_document_revision(f"/p/{name}.txt")
                queued.append(asyncio.create_task(sidecar.save_off_loop()))
            await asyncio.sleep(0.05)
            # None of them took a pool thread to wait for the write under way.
            assert len(entered) == 1
            held.release()
            await asyncio.gather(first, *queued)
            # A save after the last write has landed writes anew.
            sidecar.advance_document_revision("/p/e.txt")
            await sidecar.save_off_loop()

    asyncio.run(scenario())
    assert len(entered) == len(held.payloads) == 3
    assert held.payloads[1]["document_revisions"] == {f"/p/{name}.txt": 1 for name in "abcd"}
    assert json.loads(sidecar.path.read_text())["document_revisions"] == {f"/p/{name}.txt": 1 for name in "abcde"}


def test_a_failed_write_fails_the_loops_saves_and_the_next_save_writes(tmp_path):
    sidecar = ProjectSidecar.load_or_create(str(tmp_path / "p"))
    sidecar.save()
    blocker = sidecar._file.temp_path
    blocker.mkdir()
    sidecar.advance_document_revision("/p/a.txt")

    async def failing():
        return await asyncio.gather(sidecar.save_off_loop(), sidecar.save_off_loop(), return_exceptions=True)

    assert [type(outcome) for outcome in asyncio.run(failing())] == [IsADirectoryError, IsADirectoryError]
    blocker.rmdir()
    asyncio.run(sidecar.save_off_loop())
    assert json.loads(sidecar.path.read_text())["document_revisions"] == {"/p/a.txt": 1}
