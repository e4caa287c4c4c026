"""Each window's own state laid over a shared snapshot: identity, foreground, secondary content."""

import copy
from concurrent.futures import ThreadPoolExecutor

import pytest

from app.apps.code_zov import boot_snapshot_backend as bsb
from app.apps.code_zov.open_state_backend import write_client_document_open

IDS = [f"client_{n:012d}" for n in range(8)]


@pytest.mark.parametrize("data, source, expected", [
    ({"clientInstanceId": " Client_ABCdef123456 "}, "ui_ipc_rpc", "client_abcdef123456"),
    ({"clientInstanceId": "client_short"}, "CLIENT_000000000001", "client_000000000001"),
    (None, "client_000000000002", "client_000000000002"),
    ({}, "ui_ipc_rpc", None),
    ({"clientInstanceId": 5}, "ui_ipc_rpc", None),
])
def test_identity_prefers_the_parameters_and_else_the_connection(data, source, expected):
    if expected is None:
        with pytest.raises(ValueError, match="client_identity_required"):
            bsb._client_identity(data, source_name=source)
    else:
        assert bsb._client_identity(data, source_name=source) == expected



def _core_response():
    core = bsb._build_boot_snapshot_core()
    snapshot = {key: core[key] for key in ("host_state", "session_state", "editor_ssot", "ui_prefs",
                                           "explorer_bootstrap")}
    snapshot.update(code_inspector=None, code_server={"installed": False})
    return {"ok": True, "snapshot": snapshot}


def test_a_foreground_without_path_wins_over_the_shared_current_path(active):
    response = _core_response()
    response["snapshot"]["editor_ssot"]["currentPath"] = str(active / "shared.py")
    bsb.configure_boot_snapshot_dependencies(
        editor_snapshot_builder=lambda **kw: {"clientForeground": {"rel": None}}, watcher_availability=lambda: True)
    result = bsb._overlay_client_foreground(response, client_instance_id=IDS[0], client_role="primary")
    host = result["snapshot"]["host_state"]
    assert host["currentPath"] is None and host["lastFile"] is None and host["lastFileExists"] is False
    assert result["snapshot"]["explorer_bootstrap"]["active_file"] is None
    assert result["snapshot"]["editor_ssot"]["currentPath"] is None


def test_a_deleted_current_file_is_reported_missing_in_the_host_state_scope(active):
    doc = active / "gone.py"
    doc.write_text("x")
    write_client_document_open(str(active), str(doc), IDS[1])
    doc.unlink()
    response = {"ok": True, "snapshot": {"host_state": bsb._build_host_state_payload()}}
    result = bsb._overlay_client_foreground(response, client_instance_id=IDS[1], client_role="primary")
    host = result["snapshot"]["host_state"]
    # The open state no longer admits the missing file as the window's foreground.
    assert host["currentPath"] is None and host["lastFileExists"] is False and host["lastFileMessage"] == ""
    assert list(result["snapshot"]) == ["host_state"]
    full = _core_response()
    bsb.configure_boot_snapshot_dependencies(
        editor_snapshot_builder=lambda **kw: {"clientForeground": {"path": str(doc), "rel": "gone.py"}},
        watcher_availability=lambda: True)
    host = bsb._overlay_client_foreground(full, client_instance_id=IDS[1], client_role="primary")[
        "snapshot"]["host_state"]
    assert (host["currentPath"], host["lastFileLabel"], host["lastFileExists"]) == (str(doc), "gone.py", False)


def test_without_a_project_the_host_state_overlay_reads_no_foreground(monkeypatch):
    monkeypatch.setattr(bsb, "read_client_foreground", lambda *a, **k: pytest.fail("no project, no read"))
    response = {"ok": True, "snapshot": {"host_state": bsb._build_host_state_payload()}}
    host = bsb._overlay_client_foreground(response, client_instance_id=IDS[0], client_role="primary")[
        "snapshot"]["host_state"]
    assert (host["clientForeground"], host["currentPath"], host["lastFileLabel"], host["lastFileExists"]) == (
        None, None, "", False)


def test_responses_without_a_snapshot_pass_through():
    response = {"ok": True, "snapshot": [1]}
    copied = bsb._overlay_client_foreground(response, client_instance_id=IDS[0], client_role="primary")
    assert copied == response and copied is not response
    assert bsb._overlay_secondary_content(response, IDS[0], "primary") is response


def test_eight_windows_overlaid_at_once_each_get_their_own_foreground_and_the_shared_snapshot_stays(active):
    docs = []
    for n, client_id in enumerate(IDS):
        doc = active / "src" / f"f{n}.py"
        doc.parent.mkdir(exist_ok=True)
        doc.write_text(str(n))
        write_client_document_open(str(active), str(doc), client_id)
        docs.append(str(doc.resolve()))
    shared = _core_response()
    before = copy.deepcopy(shared)

    def overlay(n):
        response = bsb._overlay_client_foreground(shared, client_instance_id=IDS[n], client_role="primary")
        return bsb._overlay_secondary_content(response, IDS[n], "primary")

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(overlay, range(8)))
    assert shared == before
    for n, result in enumerate(results):
        snapshot = result["snapshot"]
        assert list(result) == ["ok", "snapshot"]
        assert snapshot["host_state"]["currentPath"] == docs[n]
        assert snapshot["host_state"]["lastFileExists"] is True
        assert snapshot["host_state"]["secondaryContent"] is None
        assert snapshot["editor_ssot"]["clientInstanceId"] == IDS[n]
        assert snapshot["editor_ssot"]["currentPath"] == docs[n]
        assert snapshot["explorer_bootstrap"]["active_file"] == {"rel": f"src/f{n}.py", "abs": docs[n]}
        assert snapshot["session_state"] is shared["snapshot"]["session_state"]
