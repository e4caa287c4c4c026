"""The shared documents' store on a real disk: what an acknowledged append leaves in the file, a
compaction, a file cut short or damaged, and the input it refuses."""

import asyncio
import os
import stat

import pytest

from app.apps.code_zov.shared_documents import store
from app.apps.code_zov.shared_documents.store import DocumentRefused, SharedDocumentStore

PATH = "/srv/project/é\udcff.py"  # one byte that is not UTF-8


def durable(document):
    asyncio.run(document.durable())


@pytest.fixture
def file(tmp_path):
    return tmp_path / "documents" / "a.ydoc"


def test_appends_are_read_back_in_order_by_the_next_store(file):
    document = SharedDocumentStore(file, PATH)
    assert document.contents() == ([], 0)

    async def together():
        positions = [document.append(bytes([n]) * (n + 1)) for n in range(20)]
        await asyncio.gather(*(document.durable() for _ in positions))
        return positions
    assert asyncio.run(together()) == list(range(1, 21))
    document.append(b"last")
    durable(document)
    again = SharedDocumentStore(file, PATH)
    assert again.contents() == ([bytes([n]) * (n + 1) for n in range(20)] + [b"last"], 21)
    assert stat.S_IMODE(file.stat().st_mode) == 0o600 and stat.S_IMODE(file.parent.stat().st_mode) == 0o700


def test_a_compaction_keeps_the_later_updates_and_positions(file):
    document = SharedDocumentStore(file, PATH)
    for n in range(10):
        document.append(b"u%d" % n)
    durable(document)
    assert document.compact(6, b"state-0-5") is True
    document.append(b"u10")
    durable(document)
    assert document.contents() == ([b"state-0-5", b"u6", b"u7", b"u8", b"u9", b"u10"], 11)
    assert document.compact(4, b"older") is False  # already past it
    assert document.compact(11, b"state-0-10") is True
    durable(document)
    again = SharedDocumentStore(file, PATH)
    assert (again.contents(), again.base) == (([b"state-0-10"], 11), 11)
    assert again.append(b"u11") == 12
    assert [p.name for p in file.parent.iterdir()] == ["a.ydoc"]


@pytest.mark.parametrize("damage, kept", [
    (lambda data: data[:-3], 3),  # the last record cut short
    (lambda data: data[:-7] + b"\xff" + data[-6:], 3),  # a flipped byte in the last record
    (lambda data: data + b"\x00\x00", 4),  # a record header cut short
])
def test_a_damaged_log_keeps_every_whole_record_before_the_damage(file, damage, kept):
    document = SharedDocumentStore(file, PATH)
    for update in (b"one", b"two", b"three", b"four"):
        document.append(update)
    durable(document)
    whole = file.read_bytes()
    file.write_bytes(damage(whole))
    again = SharedDocumentStore(file, PATH)
    assert again.contents() == ([b"one", b"two", b"three", b"four"][:kept], kept)
    asides = [p for p in file.parent.iterdir() if ".damaged-" in p.name]
    assert len(asides) == 1 and asides[0].read_bytes() == damage(whole)
    again.append(b"after")
    durable(again)
    assert SharedDocumentStore(file, PATH).contents()[0][-1] == b"after"


def test_a_file_that_is_not_a_document_is_moved_aside(file):
    file.parent.mkdir()
    file.write_bytes(b"something else")
    document = SharedDocumentStore(file, PATH)
    assert document.contents() == ([], 0)
    document.append(b"new")
    durable(document)
    assert [p.read_bytes() for p in file.parent.iterdir() if ".damaged-" in p.name] == [b"something else"]


def test_refused_input_changes_nothing(file, monkeypatch):
    document = SharedDocumentStore(file, PATH)
    document.append(b"kept")
    too_large = b"x" * (store.MAX_PAYLOAD_BYTES + 1)
    refusals = [
        (lambda: document.append("text"), "update must be bytes, not str"),
        (lambda: document.append(None), "update must be bytes, not NoneType"),
        (lambda: document.append(b""), "update is empty"),
        (lambda: document.append(too_large), f"update too large: {len(too_large)} bytes, at most 4194304"),
        (lambda: document.compact(1, too_large), f"state too large: {len(too_large)} bytes, at most 4194304"),
        (lambda: document.compact("1", b"s"), "upto must be an integer, not str"),
        (lambda: document.compact(True, b"s"), "upto must be an integer, not bool"),
        (lambda: document.compact(2, b"s"), "upto 2 is past the log's end 1"),
        (lambda: document.compact(1, [1]), "state must be bytes, not list"),
    ]
    for call, text in refusals:
        with pytest.raises(DocumentRefused) as refused:
            call()
        assert str(refused.value) == text
    assert document.contents() == ([b"kept"], 1)

    monkeypatch.setattr(store, "MAX_UPDATES", 3)
    document.append(b"two")
    document.append(b"three")
    with pytest.raises(DocumentRefused, match="the document's log is full: compact it first"):
        document.append(b"four")
    assert document.compact(3, b"state") and document.append(b"four") == 4


def test_compaction_is_asked_for_past_the_soft_bounds(file, monkeypatch):
    monkeypatch.setattr(store, "COMPACT_AFTER_UPDATES", 3)
    document = SharedDocumentStore(file, PATH)
    for n in range(3):
        document.append(b"u")
        assert not document.wants_compaction
    document.append(b"u")
    assert document.wants_compaction
    document.compact(4, b"s")
    assert not document.wants_compaction
    monkeypatch.setattr(store, "COMPACT_AFTER_BYTES", 10)
    document.append(b"x" * 11)
    assert document.wants_compaction


def test_the_file_is_named_by_the_path_beside_the_projects_sidecar(tmp_path):
    first = store.document_file(str(tmp_path), str(tmp_path / "a.py"))
    assert first.parent.name.endswith(".documents") and first.suffix == ".ydoc"
    assert first != store.document_file(str(tmp_path), str(tmp_path / "b.py"))
    assert os.path.commonpath([first, store.documents_folder(str(tmp_path))]) == str(first.parent)
