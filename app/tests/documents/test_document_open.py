"""The open policy and the materialization of a document, on real files, with drafts kept by the
real history store."""

import asyncio
import hashlib
import os
import shutil

import pytest

from app.apps.code_zov.monaco_editor.editor_backend_services.document_materialization_service import (
    materialize_document_payload, materialize_document_payload_async)
from app.apps.code_zov.monaco_editor.editor_backend_services.document_open_policy import (
    MAX_EDITOR_DOCUMENT_BYTES, DocumentOpenRejectedError, validate_editor_document)
from app.apps.code_zov.stores import get_history_store
from app.tests.documents.support import AS_NOBODY, results, run_script, shared_directory
from app.tests.worker_core.support import Loop

EMPTY_SHA = hashlib.sha256(b"").hexdigest()


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def project(tmp_path, monkeypatch):
    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "data"))
    root = tmp_path / "proj"
    root.mkdir()
    return root


def make(root, name, size=10, mode=0o644, data=None):
    path = root / name
    path.write_bytes(data if data is not None else b"x" * size)
    path.chmod(mode)
    return str(path)


def draft(content, unsaved=True):
    return {"content": content, "unsaved": unsaved, "base_sha256": "b" * 64, "content_sha256": "c" * 64}


def reason(abs_path, cached=None):
    try:
        validate_editor_document(abs_path, cached)
    except DocumentOpenRejectedError as error:
        assert str(error) == f"editor_document_rejected:{error.reason}:{abs_path}" and error.path == abs_path
        return error.reason
    return None


# ------------------------------------------------------------------------------------------- policy

@pytest.mark.parametrize("name, size, mode, cached, expected", [
    ("photo.PNG", 10, 0o644, None, "binary_extension:.png"),
    ("archive.tar.gz", 10, 0o644, None, "binary_extension:.gz"),
    ("lib.so", 10, 0o755, draft("text"), "binary_extension:.so"),
    ("diagram.svg", 10, 0o644, None, None),
    ("Makefile", 10, 0o644, None, None),
    (".env", 10, 0o644, None, None),
    (".bashrc", 10, 0o700, None, "extensionless_executable"),  # a leading dot is no extension
    ("deploy", 10, 0o755, None, "extensionless_executable"),
    ("deploy", 10, 0o701, draft("unsaved edit"), "extensionless_executable"),
    ("deploy.sh", 10, 0o755, None, None),
    ("notes.", 10, 0o755, None, None),  # the extension is the dot alone
    ("exact.txt", MAX_EDITOR_DOCUMENT_BYTES, 0o644, None, None),
    ("over.txt", MAX_EDITOR_DOCUMENT_BYTES + 1, 0o644, None, "file_too_large:384001:384000"),
    ("big.log", 10_000_000, 0o644, draft("d" * MAX_EDITOR_DOCUMENT_BYTES), None),
    ("big.log", 10, 0o644, draft("é" * 200_000), "draft_too_large:400000:384000"),
    ("big.log", 10, 0o644, draft("d" * (MAX_EDITOR_DOCUMENT_BYTES + 1)), "draft_too_large:384001:384000"),
    ("big.log", MAX_EDITOR_DOCUMENT_BYTES + 1, 0o644, draft("d", unsaved=False), "file_too_large:384001:384000"),
    ("big.log", MAX_EDITOR_DOCUMENT_BYTES + 1, 0o644, draft(None), "file_too_large:384001:384000"),
    ("big.log", MAX_EDITOR_DOCUMENT_BYTES + 1, 0o644, {}, "file_too_large:384001:384000"),
    ("big.log", MAX_EDITOR_DOCUMENT_BYTES + 1, 0o644, draft("d", unsaved=1), None),
])
def test_policy_table(project, name, size, mode, cached, expected):
    assert reason(make(project, name, size, mode), cached) == expected


def test_paths_without_a_status(project):
    assert reason(str(project / "missing.txt")) is None
    assert reason(str(project / "missing")) is None
    assert reason(str(project / "missing.png")) == "binary_extension:.png"
    (project / "bin").mkdir()  # a directory's usual mode has execute bits
    assert reason(str(project / "bin")) == "extensionless_executable"


def test_links_are_judged_by_their_target_and_their_own_name(project):
    make(project, "tool", 10, 0o755)
    make(project, "big.txt", MAX_EDITOR_DOCUMENT_BYTES + 1)
    make(project, "image.txt", 10)
    for link, target in (("tool.txt", "tool"), ("run", "big.txt"), ("pic.png", "image.txt"), ("plain", "image.txt")):
        (project / link).symlink_to(target)
    assert [reason(str(project / link)) for link in ("tool.txt", "run", "pic.png", "plain")] == [
        None, "file_too_large:384001:384000", "binary_extension:.png", None]


# ---------------------------------------------------------------------------------- materialization

@pytest.mark.parametrize("data", [
    b"plain\n",
    b"\xef\xbb\xbfwith a byte-order mark\r\n",
    b"windows\r\nline\rendings\r\n",
    b"bad \xff\xfe byte \xc3( in the middle",
    "caf\u00e9 cr\u00e8me\n".encode("latin-1"),
    bytes(range(256)) * 8,
    b"",
])
def test_disk_copies_and_their_hashes(project, data):
    payload = materialize_document_payload(make(project, "f.txt", data=data), None)
    text = data.decode("utf-8", errors="replace")
    exact = "\ufffd" not in text
    # The base is the hash of the bytes on disk, as a save's check of the disk takes it; the text's
    # own hash is that of the text shown, which is another for bytes that are not UTF-8 text.
    assert payload == {"has_draft": False, "content": text, "base_sha256": sha(data),
                       "content_sha256": sha(text.encode()), "state": "clean", "unsaved": False, "reason": "disk",
                       "decoded_exactly": exact}
    assert list(payload) == ["has_draft", "content", "base_sha256", "content_sha256", "state", "unsaved", "reason",
                             "decoded_exactly"]
    assert (payload["content_sha256"] == sha(data)) is exact


def test_a_draft_in_the_history_store_is_preferred_over_the_disk_copy(project):
    path = make(project, "main.py", data=b"on disk\n")
    store = get_history_store()
    assert store.get_cached_document(str(project), path) is None
    assert materialize_document_payload(path, None)["content"] == "on disk\n"
    entry = store.upsert_cached_document(str(project), path, "edited in the editor\n", sha(b"on disk\n"), "run", "shell",
                                         "shell-run", 1, os.getpid())
    assert entry["unsaved"] is True
    cached = store.get_cached_document(str(project), path)
    payload = materialize_document_payload(path, cached)
    assert payload == {"has_draft": True, "content": "edited in the editor\n", "state": "mid_session", "unsaved": True,
                       "reason": "restore", "base_sha256": sha(b"on disk\n"),
                       "content_sha256": sha(b"edited in the editor\n")}
    assert list(payload) == ["has_draft", "content", "state", "unsaved", "reason", "base_sha256", "content_sha256"]
    # A draft that matches the disk again is no longer unsaved: the disk copy is read.
    store.upsert_cached_document(str(project), path, "on disk\n", sha(b"on disk\n"), "run", "shell", "shell-run", 1, 2)
    assert materialize_document_payload(path, store.get_cached_document(str(project), path))["reason"] == "disk"


@pytest.mark.parametrize("cached, expected", [
    ({"unsaved": True, "content": None}, {"content": ""}),
    ({"unsaved": "yes", "content": "t", "base_sha256": 5, "content_sha256": "mismatched"},
     {"content": "t", "content_sha256": "mismatched"}),
    ({"unsaved": 1, "content": "t"}, {"content": "t"}),
])
def test_draft_records(project, cached, expected):
    payload = materialize_document_payload(str(project / "gone.txt"), cached)
    assert payload == {"has_draft": True, "state": "mid_session", "unsaved": True, "reason": "restore", **expected}


@pytest.mark.parametrize("cached", [None, {}, {"unsaved": False, "content": "d"}, {"unsaved": None, "content": "d"},
                                    {"content": "d"}])
def test_no_draft_reads_the_disk(project, cached):
    assert materialize_document_payload(make(project, "f.txt", data=b"disk"), cached)["content"] == "disk"


def test_a_missing_file_is_empty_unless_strict(project):
    payload = materialize_document_payload(str(project / "missing.txt"), None)
    assert (payload["content"], payload["base_sha256"], payload["content_sha256"], payload["state"]) == (
        "", EMPTY_SHA, EMPTY_SHA, "clean")
    # Nothing was read: nothing is said of how the file's bytes decode.
    assert "decoded_exactly" not in payload
    with pytest.raises(FileNotFoundError):
        materialize_document_payload(str(project / "missing.txt"), None, strict_disk_errors=True)


def test_a_refused_document_is_not_read_even_with_a_draft(project):
    with pytest.raises(DocumentOpenRejectedError, match="binary_extension:.png"):
        materialize_document_payload(make(project, "a.png", data=b"text"), draft("draft"))
    with pytest.raises(DocumentOpenRejectedError, match="file_too_large"):
        materialize_document_payload(make(project, "a.txt", MAX_EDITOR_DOCUMENT_BYTES + 1), None)


MATERIALIZE_AS_NOBODY = """
from app.apps.code_zov.monaco_editor.editor_backend_services.document_materialization_service import (
    materialize_document_payload)
report(materialize_document_payload({path!r}, None))
try:
    materialize_document_payload({path!r}, None, strict_disk_errors=True)
except OSError as error:
    report(type(error).__name__)
"""


def test_an_unreadable_file_opens_empty():
    base = shared_directory()
    try:
        path = base / "secret.txt"
        path.write_text("not for nobody")
        path.chmod(0o600)
        completed = run_script(MATERIALIZE_AS_NOBODY.format(path=str(path)), AS_NOBODY)
        assert completed.returncode == 0, completed.stderr
        assert results(completed) == [
            {"has_draft": False, "content": "", "base_sha256": EMPTY_SHA, "content_sha256": EMPTY_SHA, "state": "clean",
             "unsaved": False, "reason": "disk"},
            "PermissionError",
        ]
    finally:
        shutil.rmtree(base)


# ------------------------------------------------------------------------------------ on the loop

@pytest.fixture
def domain():
    loop = Loop()
    yield loop
    loop.stop()


def test_a_fifo_opens_empty_while_other_loop_tasks_run(domain, project):
    fifo = str(project / "pipe")
    os.mkfifo(fifo)

    async def run():
        ticks = []

        async def other_task():
            for n in range(3):
                ticks.append(n)
                await asyncio.sleep(0)

        task = asyncio.create_task(other_task())
        await asyncio.sleep(0)
        payload = materialize_document_payload(fifo, None)  # on the loop's own thread
        with pytest.raises(OSError):
            materialize_document_payload(fifo, None, strict_disk_errors=True)
        await task
        return payload, ticks

    try:
        payload, ticks = domain.run(run())
    finally:
        try:  # a reader stuck in its open would be released by a writer
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
    assert (payload["content"], payload["base_sha256"], ticks) == ("", EMPTY_SHA, [0, 1, 2])


def test_the_async_variant(domain, project):
    path = make(project, "f.txt", data=b"async \xff")

    async def run():
        payload = await materialize_document_payload_async(path, None)
        with pytest.raises(FileNotFoundError):
            await materialize_document_payload_async(str(project / "missing"), None, strict_disk_errors=True)
        with pytest.raises(DocumentOpenRejectedError):
            await materialize_document_payload_async(path, draft("é" * 200_000))
        return payload

    assert domain.run(run()) == materialize_document_payload(path, None)
