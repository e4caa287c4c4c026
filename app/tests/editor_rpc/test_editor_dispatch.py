"""The editor method dispatcher with recording callbacks: every method's route, the textmate checks,
the runtime-debug theme flag, and room events scoped to the requesting client."""

import pytest

from app.apps.code_zov.monaco_editor import editor_rpc_contract as contract
from app.apps.code_zov.monaco_editor import editor_rpc_dispatch as dispatch
from app.apps.code_zov.monaco_editor.editor_rpc_contract import EditorRpcDispatchError
from app.tests.editor_rpc.channel import A, B

CALLBACKS = ("active_project", "normalize_abs_path", "is_under_project", "runtime_meta", "read_file_payload",
             "read_disk_text", "get_cached_document", "record_sidecar_open_file", "emit_open_state_changed",
             "emit_to_room", "notify_draft_state_changed", "record_save_sha", "record_file_activity",
             "handle_scroll_state", "handle_model_ready", "resolve_save_snapshot_response",
             "handle_issues_dump_response", "handle_breadcrumb_navigate")


ASYNC_CALLBACKS = {"emit_to_room", "handle_scroll_state", "handle_model_ready", "handle_issues_dump_response",
                   "handle_breadcrumb_navigate", "emit_open_state_changed"}


class Recorder:
    """Every callback records its call and answers nothing (the asynchronous ones once awaited)."""

    def __init__(self):
        self.calls = []

    def callbacks(self):
        async def nothing():
            return None

        def made(name):
            def call(*args, **kwargs):
                self.calls.append((name, args, kwargs))
                return nothing() if name in ASYNC_CALLBACKS else None
            return call
        return {name: made(name) for name in CALLBACKS}


def run(domain, method, params, recorder=None):
    recorder = recorder or Recorder()
    return domain.run(dispatch.dispatch_editor_rpc_request(method, params, source_client=A, **recorder.callbacks()))


# method, params, the callback it reaches (with its first arguments), answer
ROUTED = [
    ("editor.ready.publish", {"x": 1}, ("emit_to_room", ("editor:ready", {"x": 1, "source_client": A})), {"ok": True}),
    ("editor.cacheState.publish", {"source_client": B}, ("emit_to_room", ("editor:cache_state", {"source_client": B})),
     {"ok": True}),
    ("editor.draftState.publish", {"source_client": ""},
     ("emit_to_room", ("editor:draft_state", {"source_client": A})), {"ok": True}),
    ("editor.notify.publish", {}, ("emit_to_room", ("editor:notify", {"source_client": A})), {"ok": True}),
    ("editor.diagnosticsCounts.publish", {}, ("emit_to_room", ("editor:diagnostics_counts", {"source_client": A})),
     {"ok": True}),
    ("editor.openComplete.publish", {}, ("emit_to_room", ("editor:open_complete", {"source_client": A})),
     {"ok": True}),
    ("editor.scrollState.publish", {"line": 3}, ("handle_scroll_state", (A, {"line": 3})), {"ok": True}),
    ("editor.modelReady", {"p": 1}, ("handle_model_ready", (A, {"p": 1})), {"ok": True}),
    ("editor.issues.dump.response", {"d": 1}, ("handle_issues_dump_response", (A, {"d": 1})), {"ok": True}),
    ("editor.breadcrumb.navigate", {"b": 1}, ("handle_breadcrumb_navigate", (A, {"b": 1})), {"ok": True}),
    ("editor.save.snapshot.response", {"requestId": "r"},
     ("resolve_save_snapshot_response", ({"requestId": "r", "source_client": A},)), {"ok": True}),
]


@pytest.mark.parametrize("method, params, call, answer", ROUTED)
def test_routes_to_their_callbacks(domain, method, params, call, answer):
    recorder = Recorder()
    assert run(domain, method, params, recorder) == answer
    name, args = call
    assert [(n, a) for n, a, _ in recorder.calls if n == name] == [(name, args)]


def test_every_contract_method_has_a_branch(domain, project):
    methods = [value for key, value in vars(contract).items() if key.startswith("EDITOR_RPC_METHOD_")]
    assert len(methods) == 33
    for method in methods:
        try:
            run(domain, method, {})
        except EditorRpcDispatchError as error:
            assert error.code != -32601, method
        except Exception:
            pass  # a branch that refuses empty params still has its route


def test_an_unknown_method_and_the_case_of_a_name(domain):
    for method in ("editor.nothing", "editor.Themes.list"):
        with pytest.raises(EditorRpcDispatchError) as refused:
            run(domain, method, {})
        assert (refused.value.code, refused.value.message, refused.value.data) == (-32601, "method_not_found",
                                                                                   {"method": method})


@pytest.mark.parametrize("method, params, message", [
    ("editor.textmate.grammar.get", {"id": "", "revision": "r"}, "textmate_grammar_id_required"),
    ("editor.textmate.grammar.get", {"id": "x"}, "textmate_revision_required"),
    ("editor.textmate.grammars.get", {"ids": [], "revision": "r"}, "textmate_grammar_batch_invalid"),
    ("editor.textmate.grammars.get", {"ids": ["a", "a"], "revision": "r"}, "textmate_grammar_batch_invalid"),
    ("editor.textmate.grammars.get", {"ids": ["a"]}, "textmate_revision_required"),
    ("editor.textmate.grammars.get", {"ids": [str(n) for n in range(33)], "revision": "r"},
     "textmate_grammar_batch_invalid"),
    ("editor.textmate.closure.get", {"scope": "s", "revision": "r", "metadataOnly": 1}, "textmate_closure_invalid"),
    ("editor.textmate.chunk.get", {"id": "a", "revision": "r", "offset": True}, "textmate_chunk_invalid"),
    ("editor.textmate.chunk.get", {"id": "a", "revision": "r", "offset": 3.0}, "textmate_chunk_invalid"),
])
def test_textmate_parameter_checks(domain, method, params, message):
    with pytest.raises(EditorRpcDispatchError) as refused:
        run(domain, method, params)
    assert (refused.value.code, refused.value.message) == (-32602, message)


def test_a_grammar_the_projection_cannot_serve_is_an_application_error(domain):
    from app.apps.code_zov.textmate_projection import get_textmate_catalog

    revision = get_textmate_catalog()["revision"]
    with pytest.raises(EditorRpcDispatchError) as refused:
        run(domain, "editor.textmate.chunk.get", {"id": " ", "revision": revision, "offset": -1})
    assert refused.value.code == -32000 and refused.value.message == "unknown grammar:  "
    with pytest.raises(EditorRpcDispatchError) as refused:
        run(domain, "editor.textmate.grammar.get", {"id": "bundled:toml", "revision": "r"})
    assert refused.value.code == -32000 and refused.value.message.startswith("textmate revision r is superseded")


@pytest.mark.parametrize("value, flagged", [(" ON ", True), ("2", False), (None, False)])
def test_the_runtime_debug_theme_flag(domain, project, monkeypatch, value, flagged):
    if value is None:
        monkeypatch.delenv("ZOV_RUNTIME_DEBUG", raising=False)
    else:
        monkeypatch.setenv("ZOV_RUNTIME_DEBUG", value)
    theme = run(domain, "editor.theme.selected", {})
    assert theme["id"] == "github-dark-default" and ("_runtimeDebug" in theme) is flagged


def test_save_requests_carry_their_ids_and_a_direct_snapshot(domain, monkeypatch):
    seen = {}

    async def save(sid, data, **kwargs):
        seen.update(sid=sid, data=data, snapshot=await kwargs["request_snapshot"]("ignored"))
        return {"ok": True}
    monkeypatch.setattr(dispatch, "handle_editor_save_request", save)
    run(domain, "editor.save", {"requestId": "r1", "path": "p", "content": "c", "client_id": None, "extra": 1})
    assert seen["sid"] == A and seen["snapshot"] == {"path": "p", "content": "c"}
    data = seen["data"]
    assert list(data) == ["path", "target_path", "request_id", "requestId", "base_sha256", "force", "client_id", "op_id"]
    assert (data["request_id"], data["requestId"], data["client_id"]) == ("r1", "r1", None)
    assert data["op_id"].startswith("editor_save_") and len(data["op_id"]) == len("editor_save_") + 10


def test_client_scoped_events_reach_only_the_requesters_room(channel):
    channel.connect("a1", A)
    channel.connect("b1", B)
    assert channel.request("a1", "editor.ready.publish", {})["result"] == {"ok": True}
    assert channel.notified("a1", "editor.ready") and channel.notified("b1", "editor.ready") == []
