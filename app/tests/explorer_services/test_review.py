import asyncio
import hashlib
import os

import pytest

from app.apps.code_zov import core_read, diff_helper, file_save_events
from app.apps.code_zov.explorer import review
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.project_sidecar import ProjectSidecar


class SidecarStore:
    """The history store's draft calls, answered from the project's real sidecar."""

    def _sidecar(self, project_path):
        sidecar = ProjectSidecar.load_or_create(os.path.realpath(project_path))
        sidecar.reload()
        return sidecar

    def list_project_drafts(self, project_path):
        return self._sidecar(project_path).list_project_drafts()

    def get_cached_document(self, project_path, file_path):
        return self._sidecar(project_path).get_cached_document(file_path)

    def clear_cached_document(self, project_path, file_path):
        sidecar = self._sidecar(project_path)
        if not sidecar.clear_cached_document(file_path):
            return False
        sidecar.save()
        return True

    def get_document_revision(self, project_path, file_path):
        return self._sidecar(project_path).get_document_revision(file_path)

    def advance_document_revision(self, project_path, file_path):
        sidecar = self._sidecar(project_path)
        revision = sidecar.advance_document_revision(file_path)
        sidecar.save()
        return revision


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def store_draft(project, rel, content, base=None):
    sidecar = ProjectSidecar.load_or_create(project)
    sidecar.upsert_cached_document(file_path=str(project / rel), content=content, base_sha256=base or "", run_id="r",
                                   shell_id="s", shell_run_id="sr", launcher_pid=1, worker_pid=2)
    sidecar.save()


@pytest.fixture
def effects(monkeypatch, project):
    monkeypatch.setattr(review, "_history_store", SidecarStore())
    log = []
    for module, name in [(core_read, "push_save_ack"), (core_read, "emit_diff_changed"),
                         (diff_helper, "invalidate_diff_cache")]:
        real = getattr(module, name)
        monkeypatch.setattr(module, name, lambda *a, _n=name, _r=real, **k: (log.append((_n, a)), _r(*a, **k)))
    monkeypatch.setattr(file_save_events, "publish_file_saved", lambda **k: log.append(("publish_file_saved", k)))
    monkeypatch.setattr(file_ops, "mark_git_cache_dirty", lambda root=None: log.append(("mark_git_cache_dirty", root)))
    for name in ("clear_cached_document", "get_document_revision", "advance_document_revision"):
        real = getattr(SidecarStore, name)
        monkeypatch.setattr(SidecarStore, name, lambda self, *a, _n=name, _r=real: (log.append((_n, a)), _r(self, *a))[1])
    return log


def test_listing(project, tmp_path, effects):
    (project / "a.txt").write_text("one\ntwo\n")
    (project / "dir").mkdir()
    store_draft(project, "a.txt", "one\nTWO\n")
    store_draft(project, "gone.txt", "new\n")
    store_draft(project, "dir", "x\n")
    sidecar = ProjectSidecar.load_or_create(project)
    sidecar.upsert_cached_document(file_path=str(tmp_path / "outside.txt"), content="o", base_sha256="", run_id="r",
                                   shell_id="s", shell_run_id="sr", launcher_pid=1, worker_pid=2)
    sidecar.save()
    entries = {entry["rel"]: entry for entry in asyncio.run(review.list_reviews(project))}
    assert set(entries) == {"a.txt", "gone.txt", "dir"}
    assert entries["a.txt"]["path"] == str(project / "a.txt") and entries["a.txt"]["has_draft"] is True
    lines = [(line["type"], line["text"]) for line in entries["a.txt"]["hunks"][0]["lines"]]
    assert lines == [("del-draft", "two"), ("add-draft", "TWO")]
    assert entries["gone.txt"]["hunks"][0]["lines"] == [{"type": "add-draft", "text": "new"}]
    assert entries["dir"]["hunks"] == []
    light = asyncio.run(review.list_reviews(project, lightweight=True))
    assert {entry["rel"]: entry["hunks"] for entry in light} == {"a.txt": [], "gone.txt": [], "dir": []}
    assert asyncio.run(review.list_reviews(None)) == [] and asyncio.run(review.list_reviews(tmp_path / "no")) == []


def test_save(project, effects):
    (project / "a.txt").write_text("disk a\n")
    (project / "b.txt").write_text("disk b\n")
    os.chmod(project / "a.txt", 0o640)
    store_draft(project, "a.txt", "draft a\n", sha("disk a\n"))
    store_draft(project, "b.txt", "draft b\n", sha("older b\n"))
    store_draft(project, "c.txt", "draft c\n")
    result = asyncio.run(review.save_reviews(project, ["a.txt", "b.txt", "none.txt", "c.txt"]))
    assert result == {"saved_count": 2, "errors": ["b.txt: Base SHA256 mismatch"]}
    assert (project / "a.txt").read_text() == "draft a\n" and (project / "b.txt").read_text() == "disk b\n"
    assert (project / "c.txt").read_text() == "draft c\n" and (project / "a.txt").stat().st_mode & 0o777 == 0o640
    assert ProjectSidecar.load_or_create(project).get_cached_document(str(project / "b.txt"))["content"] == "draft b\n"
    names = [name for name, _ in effects if name not in ("clear_cached_document",)]
    per_file = ["push_save_ack", "emit_diff_changed", "invalidate_diff_cache", "get_document_revision",
                "publish_file_saved"]
    assert names == per_file + per_file + ["mark_git_cache_dirty"]
    ack = next(args for name, args in effects if name == "push_save_ack")
    assert ack[0] == "a.txt" and ack[2] == "review_panel" and ack[3]["sha256"] == sha("draft a\n")
    assert ack[1].startswith("review_save_")
    published = [k for name, k in effects if name == "publish_file_saved"]
    assert published[1]["sha256"] == hashlib.sha256((project / "c.txt").read_bytes()).hexdigest()
    assert published[0]["source"] == "review_save" and published[0]["document_revision"] == 0


def test_save_of_nothing_and_all_failing(project, effects):
    assert asyncio.run(review.save_reviews(project, [])) == {"saved_count": 0}
    assert effects == []
    (project / "a.txt").write_text("disk\n")
    store_draft(project, "a.txt", "draft\n", sha("other\n"))
    assert asyncio.run(review.save_reviews(project, ["a.txt"]))["saved_count"] == 0
    assert [name for name, _ in effects].count("mark_git_cache_dirty") == 1


def test_discard(project, effects):
    store_draft(project, "a.txt", "draft\n")
    assert asyncio.run(review.discard_reviews(project, ["a.txt", "b.txt"])) == {"discarded_count": 1}
    assert asyncio.run(review.discard_reviews(project, ["a.txt"])) == {"discarded_count": 0}
    assert not (project / "a.txt").exists()
