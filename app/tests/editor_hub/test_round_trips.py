"""Browser round trips on a real domain loop through the app's socket server over a recording bridge:
save snapshots and issues dumps, each leaving the waiting tables empty; scroll reports."""

import asyncio
import inspect
import logging

import pytest

from app.apps.code_zov import socketio_runtime
from app.apps.code_zov.monaco_editor import editor_ws as hub
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.tests.editor_hub.support import A, B, sent

SHORT = 0.05  # seconds a request waits where the test expects its time-out


@pytest.fixture(autouse=True)
def empty_tables():
    yield
    assert state._SAVE_SNAPSHOT_WAITING == {} and state._ISSUES_DUMP_WAITING == {}


async def asked(bridge, count):
    """Returns once `count` requests have gone out."""
    while len([op for op in bridge.ops if op["op"] == "emit"]) < count:
        await asyncio.sleep(0)


def snapshot_request(request_id="r1", client=A, timeout_s=5.0):
    return asyncio.ensure_future(hub.editor_runtime_request_save_snapshot(request_id, client_instance_id=client,
                                                                          timeout_s=timeout_s))


def test_the_defaults():
    assert inspect.signature(hub.editor_runtime_request_save_snapshot).parameters["timeout_s"].default == 3.0
    assert inspect.signature(hub.editor_runtime_request_issues_dump).parameters["timeout_s"].default == 10.0


# (responses in order, the answer the requester gets: index into responses, or None for a time-out)
SNAPSHOT_CASES = {
    "answered": ([{"requestId": "r1", "source_client": A, "path": "/p/a", "content": "x"}], 0),
    "request_id spelling": ([{"requestId": "", "request_id": "r1", "source_client": A, "content": "x"}], 0),
    "other client first": ([{"requestId": "r1", "source_client": B, "content": "b"},
                            {"requestId": "r1", "source_client": A, "content": "a"}], 1),
    "answered twice": ([{"requestId": "r1", "source_client": A, "content": "1"},
                        {"requestId": "r1", "source_client": A, "content": "2"}], 0),
    "malformed": ([{"requestId": 5, "source_client": A}, {"requestId": "r1", "source_client": None},
                   {"requestId": "zz", "source_client": A}], None),
    "nobody answers": ([], None),
}


@pytest.mark.parametrize("case", SNAPSHOT_CASES)
def test_save_snapshot_round_trips(domain, bridge, case):
    responses, answer = SNAPSHOT_CASES[case]

    async def scenario():
        task = snapshot_request(timeout_s=5.0 if answer is not None else SHORT)
        await asked(bridge, 1)
        for response in responses:
            hub.editor_runtime_resolve_save_snapshot_response(response)
        return await task

    if answer is None:
        with pytest.raises(asyncio.TimeoutError):
            domain.run(scenario())
    else:
        assert domain.run(scenario()) == responses[answer]
    (namespace, room, event, method, params), = sent(bridge)
    assert (namespace, room, method) == ("/rpc/editor", "code_zov:client:" + A, "editor.save.snapshot.request")
    assert list(params) == ["requestId", "request_id", "requestedAtMs"] and params["request_id"] == "r1"


def test_a_newer_request_under_the_same_id_keeps_its_entry(domain, bridge):
    async def scenario():
        older = snapshot_request(timeout_s=SHORT)
        await asked(bridge, 1)
        newer = snapshot_request(timeout_s=5.0)
        await asked(bridge, 2)
        with pytest.raises(asyncio.TimeoutError):
            await older
        assert "r1" in state._SAVE_SNAPSHOT_WAITING  # the older one's clean-up left it
        hub.editor_runtime_resolve_save_snapshot_response({"requestId": "r1", "source_client": A, "content": "n"})
        return await newer

    assert domain.run(scenario())["content"] == "n"


@pytest.mark.parametrize("client, server, error", [("client_abc", True, ValueError), (A, False, RuntimeError)])
def test_a_request_that_cannot_be_sent_fails_and_leaves_nothing(domain, bridge, monkeypatch, client, server, error):
    if not server:
        monkeypatch.setattr(socketio_runtime, "_server", None)
    with pytest.raises(error):
        domain.run(hub.editor_runtime_request_save_snapshot("r1", client_instance_id=client))
    with pytest.raises(error):
        domain.run(hub.editor_runtime_request_issues_dump("r1", client_instance_id=client))


DUMP_CASES = {
    "answered": ([(A, {"requestId": "d1", "dump": {"issues": [1]}})], {"requestId": "d1", "dump": {"issues": [1]}}),
    "request_id spelling": ([(A, {"request_id": "d1", "dump": []})], {"requestId": "d1", "dump": []}),
    "no dump": ([(A, {"requestId": "d1"})], {"requestId": "d1", "dump": None}),
    "other client first": ([(B, {"requestId": "d1", "dump": "b"}), (A, {"requestId": "d1", "dump": "a"})],
                           {"requestId": "d1", "dump": "a"}),
    "unknown and empty ids": ([(A, {"requestId": "zz"}), (A, {"requestId": ""}), (A, {})], None),
}


@pytest.mark.parametrize("case", DUMP_CASES)
def test_issues_dump_round_trips(domain, bridge, case):
    responses, answer = DUMP_CASES[case]

    async def scenario():
        task = asyncio.ensure_future(hub.editor_runtime_request_issues_dump(
            "d1", client_instance_id=A, timeout_s=5.0 if answer is not None else SHORT))
        await asked(bridge, 1)
        for client, response in responses:
            await hub.editor_runtime_handle_issues_dump_response(client, response)
        return await task

    if answer is None:
        with pytest.raises(asyncio.TimeoutError):
            domain.run(scenario())
    else:
        assert domain.run(scenario()) == answer
    (namespace, room, event, method, params), = sent(bridge)
    assert (room, method, list(params)) == ("code_zov:client:" + A, "editor.issues.dump.request",
                                            ["requestId", "requestedAtMs"])


def test_a_late_dump_answer_changes_nothing(domain, bridge):
    with pytest.raises(asyncio.TimeoutError):
        domain.run(hub.editor_runtime_request_issues_dump("d1", client_instance_id=A, timeout_s=SHORT))
    domain.run(hub.editor_runtime_handle_issues_dump_response(A, {"requestId": "d1", "dump": 1}))


# ---------------------------------------------------------------------------------- scroll state

@pytest.fixture
def project(stores, tmp_path):
    history, _ = stores
    root = tmp_path / "proj"
    root.mkdir()
    history._data["active_project"] = str(root)
    return root


@pytest.mark.parametrize("line, stored", [
    (12, 12.0), ("12", 12.0), (12.5, 12.5), ("12.5", None), ("-3", None), (0, None), (-1, None), (None, None),
    (float("inf"), None), (True, None),
])
def test_scroll_reports_store_a_line_and_always_reach_the_ui(domain, bridge, stores, project, line, stored):
    history, _ = stores
    path = str(project / "a.py")
    report = {"path": path, "line": line, "extra": "kept"}
    domain.run(hub.editor_runtime_handle_scroll_state(A, report))
    assert history.get_file_scroll_line(str(project), path) == stored
    assert sent(bridge) == [("/ui_ipc", "ui_ipc", "rpc.notify", "ui.editor.scroll.state",
                             {**report, "source_client": A})]
    assert "source_client" not in report


@pytest.mark.parametrize("path, active, source_client", [
    ("/elsewhere/a.py", True, "client_from_report1"), ("", True, ""), (3, True, None), ("a.py", False, None)])
def test_scroll_reports_that_store_nothing(domain, bridge, stores, project, path, active, source_client):
    history, _ = stores
    if not active:
        history._data["active_project"] = None
    report = {"path": path, "line": 5}
    if source_client is not None:
        report["source_client"] = source_client
    domain.run(hub.editor_runtime_handle_scroll_state(A, report))
    assert history.get_file_scroll_line(str(project), "/elsewhere/a.py") is None
    (_, _, _, _, params), = sent(bridge)
    assert params["source_client"] == (source_client or A)


def test_a_failing_scroll_relay_is_logged(domain, monkeypatch, stores, project, caplog):
    monkeypatch.setattr(socketio_runtime, "_server", None)
    with caplog.at_level(logging.WARNING, logger="editor_ws.workbench"):
        domain.run(hub.editor_runtime_handle_scroll_state(A, {"path": "a.py", "line": 1}))
    assert [r.getMessage() for r in caplog.records] == [
        "[ui_ipc_bridge] failed method=ui.editor.scroll.state err=code_zov_socketio_not_configured"]
