"""A project's drafts as facts for the explorers: notices of draft changes on the loop publish the
project's files with drafts, and its review entries, once per change of that set; notices that come
while a publication reads are folded into one more read."""

import threading
import time

import pytest

from app.apps.code_zov import draft_index_sidecar
from app.apps.code_zov.explorer import review
from app.apps.code_zov.explorer.services import file_ops, runtime_notifications


class Index:
    """The project's draft index; `gate` (when set) holds a read until the test releases it."""

    def __init__(self):
        self.files = {"a.txt"}
        self.reads = 0
        self.gate = None
        self.entered = threading.Event()

    def load_or_create(self, key):
        return self

    def reload(self):
        self.reads += 1
        self.read = set(self.files)  # what this read finds, however long it is held
        if self.gate is not None:
            self.entered.set()
            self.gate.wait(30)

    def snapshot(self):
        return set(self.read), set()


@pytest.fixture
def published(bus, domain, monkeypatch, tmp_path):
    index = Index()
    monkeypatch.setattr(draft_index_sidecar, "DraftIndexSidecar", index)
    monkeypatch.setattr(file_ops, "_DRAFT_INDEX_CACHE", {})
    for name in ("_draft_publications", "_published_draft_files"):
        monkeypatch.setattr(runtime_notifications, name, {})
    monkeypatch.setattr(runtime_notifications, "_draft_rereads", set())

    async def entries(project_root, lightweight=False):
        return [{"rel": rel, "has_draft": True} for rel in sorted(index.read)]
    monkeypatch.setattr(review, "list_reviews", entries)
    seen = []

    async def keep(event):
        seen.append((event.type, event.payload))
    for event_type in ("DraftStateChanged", "ReviewStateChanged"):
        domain.call(lambda name=event_type: bus.subscribe(name, keep))

    def notify(times=1):
        domain.call(lambda: [runtime_notifications.notify_draft_state_changed(str(tmp_path)) for _ in range(times)])

    def settle():
        for _ in range(3000):
            if not domain.call(lambda: dict(runtime_notifications._draft_publications)) and \
                    domain.call(lambda: bus._queue.empty()):
                break
            time.sleep(0.01)
        domain.settle()
        return list(seen)
    return index, notify, settle


def drafts(*files):
    return ("DraftStateChanged", {"drafts": {rel: {"unsaved": True} for rel in files}})


def reviews(*files):
    return ("ReviewStateChanged", {"entries": [{"rel": rel, "has_draft": True} for rel in files]})


def test_the_set_of_files_with_drafts_is_published_once_per_change(published):
    index, notify, settle = published
    notify(times=5)
    assert settle() == [drafts("a.txt"), reviews("a.txt")] and index.reads == 1
    notify()
    assert settle() == [drafts("a.txt"), reviews("a.txt")]  # the same set: nothing new
    index.files = set()
    notify()
    assert settle()[2:] == [drafts(), reviews()]


def test_notices_during_a_read_are_folded_into_one_more_read(published):
    index, notify, settle = published
    index.gate = threading.Event()
    notify()
    assert index.entered.wait(30)
    index.files = {"a.txt", "b.txt"}
    notify(times=3)
    index.gate.set()
    assert settle() == [drafts("a.txt"), reviews("a.txt"), drafts("a.txt", "b.txt"), reviews("a.txt", "b.txt")]
    assert index.reads == 2
