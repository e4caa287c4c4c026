"""The UI host's request dispatcher: which handler each method reaches, with which arguments, and
what becomes of its answer."""

import sys
import types

import pytest

from app.apps.code_zov import code_inspector_backend
from app.apps.code_zov.host import (comparison_actions_backend, file_ops_backend, project_intent_backend,
                                    terminal_intent_backend, transport_state_backend)
from app.apps.code_zov.ui_ipc import rpc_dispatch, sidebar_ws
from app.apps.code_zov.ui_ipc.rpc_dispatch import dispatch_ui_ipc_rpc_request


class Recorder:
    def __init__(self, answer=None, sync=False):
        self.calls = []
        self.answer = {"ok": True} if answer is None else answer
        self.sync = sync

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.sync:
            return self.answer

        async def run():
            return self.answer

        return run()


PARAMS = {"clientInstanceId": "client_abcdef123456", "windowId": None, "clientRole": "primary", "source_name": "x"}

FORMS = [
    ("form A", "ui.host.file.save", lambda mp, r: mp.setitem(rpc_dispatch._FORM_A, "ui.host.file.save", r),
     ((PARAMS,), {"source_name": "me"})),
    ("form B", "ui.host.projects.list", lambda mp, r: mp.setitem(rpc_dispatch._FORM_B, "ui.host.projects.list", r),
     ((), {})),
    ("form C", "ui.sidebar.window.create",
     lambda mp, r: mp.setattr(sidebar_ws, "handle_ui_sidebar_window_create_request", r), ((PARAMS,), {})),
    ("project directory", "ui.host.project.directory",
     lambda mp, r: mp.setattr(project_intent_backend, "handle_project_directory_intent", r),
     ((PARAMS,), {"client_id": "me"})),
    ("terminal destination", "ui.host.terminal.destination",
     lambda mp, r: mp.setattr(terminal_intent_backend, "resolve_terminal_destination", r),
     ((PARAMS,), {"client_id": "me"})),
    ("file open", "ui.host.file.open", lambda mp, r: mp.setattr(file_ops_backend, "handle_host_open_request", r),
     ((PARAMS,), {"source_name": "me", "request_prefix": "ui_open"})),
    ("comparison", "ui.host.comparison",
     lambda mp, r: mp.setattr(comparison_actions_backend, "handle_comparison_request", r), ((PARAMS, "me"), {})),
    ("code inspector", "ui.host.codeInspector.command",
     lambda mp, r: mp.setattr(code_inspector_backend, "handle_code_inspector_command", r),
     ((PARAMS,), {"source_name": "me"})),
]


@pytest.mark.parametrize("case, method, install, expected", FORMS, ids=[case for case, *_ in FORMS])
def test_each_form_gets_the_callers_identity_never_one_from_params(domain, monkeypatch, case, method, install,
                                                                   expected):
    recorder = Recorder({"answer": case})
    install(monkeypatch, recorder)
    params = dict(PARAMS, client_id="forged", request_prefix="forged")
    expected_args, expected_kwargs = expected
    expected_args = tuple(params if arg is PARAMS else arg for arg in expected_args)
    assert domain.run(dispatch_ui_ipc_rpc_request(method, params, source_name="me")) == {"answer": case}
    assert recorder.calls == [(expected_args, expected_kwargs)]
    assert recorder.calls[0][0][:1] in ((), (params,)) and (not recorder.calls[0][0] or recorder.calls[0][0][0] is params)


def test_the_synchronous_rows(domain, monkeypatch):
    get = Recorder({"state": 1}, sync=True)
    update = Recorder({"updated": True}, sync=True)
    monkeypatch.setattr(transport_state_backend, "handle_editor_state_get", get)
    monkeypatch.setattr(transport_state_backend, "handle_session_update", update)
    assert domain.run(dispatch_ui_ipc_rpc_request("ui.host.editorState.get", {"a": 1}, source_name="me")) == {"state": 1}
    assert domain.run(dispatch_ui_ipc_rpc_request("ui.host.session.update", {"a": 1}, source_name="me")) == {
        "updated": True}
    assert get.calls == [((), {})] and update.calls == [(({"a": 1},), {})]


@pytest.mark.parametrize("method", ["UI.HOST.THEMES.LIST", "ui.host.themes.list ", "ui.host.themes", " ui.host.file.open",
                                    "ui.host.file.open.", "sidebar.project.open", ""])
def test_names_match_exactly(domain, method):
    with pytest.raises(RuntimeError, match="Unreachable UI IPC RPC method"):
        domain.run(dispatch_ui_ipc_rpc_request(method, {}, source_name="me"))


HISTORY = [
    ("primary", {"clientInstanceId": "c", "clientRole": "primary", "ticket": "t"}, False),
    ("no ticket", {"clientInstanceId": "c", "clientRole": "secondary"}, False),
    ("numeric ticket", {"clientInstanceId": "c", "clientRole": "secondary", "ticket": 5}, False),
    ("no client", {"clientRole": "secondary", "ticket": "t"}, False),
    ("empty client", {"clientInstanceId": "", "clientRole": "secondary", "ticket": "t"}, True),
]


@pytest.mark.parametrize("case, params, activates", HISTORY, ids=[case for case, *_ in HISTORY])
def test_history_open(domain, monkeypatch, case, params, activates):
    activate = Recorder(["anything"])
    monkeypatch.setitem(sys.modules, "app.apps.code_zov.host.history_activation",
                        types.SimpleNamespace(activate_history_ticket=activate))
    run = dispatch_ui_ipc_rpc_request("ui.host.history.open", params, source_name="me")
    if activates:
        assert domain.run(run) == {"ok": True}
        assert activate.calls == [(("", "secondary", "t"), {})]
    else:
        with pytest.raises(ValueError, match="^Secondary identity and History ticket are required$"):
            domain.run(run)
        assert activate.calls == []


def test_an_outside_handler_is_looked_up_per_request_and_fails_only_its_method(domain, monkeypatch):
    monkeypatch.delattr(terminal_intent_backend, "resolve_terminal_destination")
    with pytest.raises(AttributeError, match="resolve_terminal_destination"):
        domain.run(dispatch_ui_ipc_rpc_request("ui.host.terminal.destination", {}, source_name="me"))
    assert domain.run(dispatch_ui_ipc_rpc_request("ui.host.codeInspector.command", {"command": "clear"},
                                                  source_name="me")) == {"ok": True, "projection": None}


@pytest.mark.parametrize("answer", [None, [1, 2], "ok", 0])
def test_a_non_object_answer_is_a_type_failure(domain, monkeypatch, answer):
    recorder = Recorder()
    recorder.answer = answer
    monkeypatch.setitem(rpc_dispatch._FORM_A, "ui.host.file.save", recorder)
    with pytest.raises(TypeError, match="ui.host.file.save"):
        domain.run(dispatch_ui_ipc_rpc_request("ui.host.file.save", {}, source_name="me"))


def test_an_answer_with_ok_false_is_returned_unchanged(domain, monkeypatch):
    answer = {"ok": False, "error": "No active project selected"}
    monkeypatch.setitem(rpc_dispatch._FORM_A, "ui.host.runProfiles.get", Recorder(answer))
    assert domain.run(dispatch_ui_ipc_rpc_request("ui.host.runProfiles.get", {}, source_name="me")) is answer


def test_every_method_of_the_contract_has_a_row(domain):
    import typing

    from app.apps.code_zov.ui_ipc.rpc_contract import UiIpcRpcMethod

    for method in typing.get_args(UiIpcRpcMethod):
        try:
            domain.run(dispatch_ui_ipc_rpc_request(method, {"clientRole": "secondary", "clientInstanceId": "c",
                                                            "ticket": "t"}, source_name="me"))
        except Exception as error:
            assert "Unreachable" not in str(error), method
