"""Each browser window's foreground document over real sidecars: seeding, repair and role changes,
the window's own writes, and two windows seeded at once from two threads."""

import os
import threading

import pytest

from app.apps.code_zov import open_state_backend as store
from app.tests.open_state.support import A, B, files, stored, write_sidecar

LAST_ADMITTED, LAST_NOT_ADMITTED = "b.txt", "c.txt"


@pytest.fixture
def docs(project):
    """a.txt and b.txt are admitted (recent, existing), c.txt exists but is not recent, gone.txt was
    deleted after it was opened."""
    paths = dict(zip(("a.txt", "b.txt", "c.txt", "gone.txt"), files(project, "a.txt", "b.txt", "c.txt", "gone.txt")))
    os.unlink(paths["gone.txt"])
    return paths


def entry(path, role="primary", seeded=False, revision=4):
    return {"path": path, "client_role": role, "seeded_from_legacy": seeded, "revision": revision}


@pytest.mark.parametrize("stored_entry, last, recents, role, expected", [
    # seed: the last file once, for a primary window only
    (None, LAST_ADMITTED, True, None, ("b.txt", True, None, "primary", True)),
    (None, LAST_NOT_ADMITTED, True, None, ("a.txt", False, None, "primary", True)),
    (None, None, True, None, ("a.txt", False, None, "primary", True)),
    (None, LAST_ADMITTED, True, "secondary", (None, False, "b.txt", "secondary", True)),
    (None, LAST_ADMITTED, False, " PRIMARY ", (None, False, None, "primary", True)),
    # repair: a document no longer admitted
    (entry("gone.txt"), LAST_ADMITTED, True, None, ("a.txt", False, "b.txt", "primary", True)),
    (entry("c.txt", seeded=True), None, True, None, ("a.txt", False, None, "primary", True)),
    (entry("gone.txt"), None, False, None, (None, False, None, "primary", True)),
    (entry("gone.txt", role="secondary"), None, True, None, (None, False, None, "secondary", True)),
    (entry("gone.txt"), None, True, "secondary", (None, False, None, "secondary", True)),
    # role change of an admitted or empty document; the seeded flag stays
    (entry("b.txt", role="Secondary", seeded=True), None, True, "secondary", ("b.txt", True, None, "secondary", True)),
    (entry("b.txt"), None, True, "secondary", ("b.txt", False, None, "secondary", True)),
    (entry(None, role="secondary"), LAST_ADMITTED, True, "primary", (None, False, "b.txt", "primary", True)),
    # nothing to do: an entry without a document is never seeded again
    (entry(None), LAST_ADMITTED, True, None, (None, False, "b.txt", "primary", False)),
    (entry("b.txt", seeded=True), LAST_ADMITTED, True, "primary", ("b.txt", True, "b.txt", "primary", False)),
])
def test_seed_repair_and_role_change(project, docs, stored_entry, last, recents, role, expected):
    if stored_entry is not None:
        stored_entry = dict(stored_entry, path=docs[stored_entry["path"]] if stored_entry["path"] else None)
    write_sidecar(project, recent_files=[{"path": docs["a.txt"]}, {"path": docs["b.txt"]}] if recents else [],
                  last_file=docs[last] if last else None,
                  client_foregrounds={A: stored_entry} if stored_entry else {})
    before = stored(project)
    record = store.read_client_foreground(str(project), A.upper() + " ", reason="reconnect", client_role=role)
    document, seeded, last_after, role_after, written = expected
    assert record["clientInstanceId"] == A
    assert (record["path"], record["seededFromLegacy"], record["clientRole"]) == \
        (docs[document] if document else None, seeded, role_after)
    assert (record["exists"], record["rel"]) == ((True, document) if document else (False, None))
    after = stored(project)
    assert after.get("last_file") == (docs[last_after] if last_after else None)
    assert (after != before) is written and after.get("open_state_revision", 0) == 0
    if written:
        assert after["client_foregrounds"][A]["client_role"] == role_after  # "Secondary" is rewritten
    revision = (stored_entry or {}).get("revision", 0)
    assert record["revision"] == (revision + 1 if written else revision)


def test_without_seeding_a_window_without_entry_writes_nothing(project, docs):
    write_sidecar(project, recent_files=[{"path": docs["a.txt"]}], last_file=docs["a.txt"])
    before = stored(project)
    record = store.read_client_foreground(str(project), A, seed_if_missing=False)
    assert (record["path"], record["exists"], record["revision"], record["clientRole"], record["reason"]) == \
        (None, False, 0, "primary", "reconnect")
    assert stored(project) == before


def test_a_foreground_outside_the_project_keeps_revision_and_role(project, docs, tmp_path):
    outside, = files(tmp_path / "proj2", "x.txt")
    write_sidecar(project, client_foregrounds={A: entry(outside, role="secondary", revision=7)})
    record = store.list_client_foregrounds(str(project), reason="r")[0]
    assert (record["path"], record["rel"], record["exists"], record["revision"], record["clientRole"]) == \
        (None, None, False, 7, "secondary")


@pytest.mark.parametrize("client_id", ["client_abc", "", None, "window_0123456789abcdef0123", "client_0123456789ab!"])
def test_invalid_client_ids_are_refused_before_anything_is_written(project, docs, client_id):
    write_sidecar(project, recent_files=[{"path": docs["a.txt"]}])
    before = stored(project)
    for call in (lambda: store.read_client_foreground(str(project), client_id),
                 lambda: store.write_client_foreground(str(project), docs["a.txt"], client_id),
                 lambda: store.write_client_document_open(str(project), docs["a.txt"], client_id)):
        with pytest.raises(ValueError, match="^invalid_client_instance_id$"):
            call()
    assert stored(project) == before


def test_a_window_sets_and_clears_its_foreground(project, docs):
    write_sidecar(project, recent_files=[{"path": docs["a.txt"]}, {"path": docs["gone.txt"]}], last_file=docs["a.txt"],
                  open_state_revision=5)
    p = str(project)
    with pytest.raises(ValueError, match="^foreground_document_not_admitted$"):
        store.write_client_foreground(p, docs["gone.txt"], A)
    with pytest.raises(ValueError, match="^foreground_document_not_admitted$"):
        store.write_client_foreground(p, docs["c.txt"], A)
    assert stored(project)["last_file"] == docs["a.txt"]  # nothing written
    record = store.write_client_foreground(p, docs["a.txt"], A, client_role="secondary")
    assert (record["path"], record["clientRole"], record["reason"], record["revision"]) == \
        (docs["a.txt"], "secondary", "foreground_change", 1)
    assert stored(project)["last_file"] is None and stored(project)["open_state_revision"] == 5
    record = store.write_client_foreground(p, "", A)
    assert (record["path"], record["clientRole"], record["revision"]) == (None, "secondary", 2)


def test_opening_a_document_admits_it_and_keeps_a_secondary_window_secondary(project, docs):
    write_sidecar(project, last_file=docs["b.txt"])
    p = str(project)
    store.read_client_foreground(p, B, client_role="secondary")
    state, foreground = store.write_client_document_open(p, docs["c.txt"], B, reason="file_open")
    assert [r["path"] for r in state["recents"]] == [docs["c.txt"]] and state["revision"] == 1
    assert (foreground["path"], foreground["clientRole"], foreground["seededFromLegacy"], foreground["reason"]) == \
        (docs["c.txt"], "secondary", False, "file_open")
    assert state["reason"] == "file_open" and stored(project)["last_file"] is None


def test_two_new_primary_windows_seeded_at_once(project, docs):
    write_sidecar(project, recent_files=[{"path": docs["a.txt"]}, {"path": docs["b.txt"]}], last_file=docs["b.txt"])
    start = threading.Barrier(2)
    records = {}

    def read(client_id):
        start.wait()
        records[client_id] = store.read_client_foreground(str(project), client_id)

    threads = [threading.Thread(target=read, args=(client_id,)) for client_id in (A, B)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    outcomes = sorted((r["path"], r["seededFromLegacy"]) for r in records.values())
    assert outcomes == [(docs["a.txt"], False), (docs["b.txt"], True)]
    assert stored(project)["last_file"] is None
    assert set(stored(project)["client_foregrounds"]) == {A, B}
