"""Play on the active file over a real project, run-profile configuration and client foreground
records: its refusals in order, the confirmation, the stale checks around the save, the launch and
terminal roads, and the per-project locks. The host save, the launch and the terminal runner record
what they are handed."""

import asyncio
import importlib
import json
from pathlib import Path

import pytest

from app.apps.code_zov import open_state_backend
from app.apps.code_zov.host import runner_profiles_backend
from app.apps.code_zov.host import terminal_actions_backend as play
from app.apps.code_zov.runner_profiles import load_run_profiles_config
from app.apps.code_zov.terminal_outcomes import TerminalServiceError
from app.apps.code_zov.ui_ipc import ui_ipc_ws
from app.tests.run_launch.support import store_draft
from app.tests.run_profiles.support import node

CLIENT = "client_aaaaaaaaaaaa"


class Play:
    def __init__(self, project, domain, monkeypatch):
        self.project, self.domain = project, domain
        self.root = Path(project.resolved)
        self.calls: list = []
        self.notified: list = []
        self.terminal_result: object = {"ok": True, "data": {"shell_id": "t1", "command_preview": "python3 x",
                                                             "working_dir": "/w"}}
        self.on_save = None
        for rel in ("main.js", "run.py", "sub/run.py", "notes.txt"):
            (self.root / rel).parent.mkdir(parents=True, exist_ok=True)
            (self.root / rel).write_text("")
        monkeypatch.setattr(play, "_run_locks", {})
        monkeypatch.setattr(play, "handle_host_save_request", self.save)
        monkeypatch.setattr(runner_profiles_backend, "handle_runner_profile_run_request", self.launch)
        terminal = importlib.import_module(play.TERMINAL_BACKEND_MODULE)
        monkeypatch.setattr(terminal, "handle_run_active_file_request", self.terminal)
        monkeypatch.setattr(ui_ipc_ws, "emit_ui_ipc_rpc_notification", self.notify)
        self.foreground("main.js")

    def foreground(self, rel, client=CLIENT):
        open_state_backend.write_client_document_open(str(self.root), str(self.root / rel), client)

    async def save(self, request, *, source_name):
        self.calls.append(("save", request["expected_path"]))
        if self.on_save:
            self.on_save()
        return {"ok": True}

    async def launch(self, match, *, source_name):
        self.calls.append(("launch", match.profile.profile_id, source_name))
        return {"ok": False, "error": "launch reply", "data": {"profileId": match.profile.profile_id}}

    async def terminal(self, payload):
        self.calls.append(("terminal", payload))
        if isinstance(self.terminal_result, BaseException):
            raise self.terminal_result
        return self.terminal_result

    async def notify(self, method, params, **options):
        self.notified.append((method, params, options))

    def __call__(self, data, source_name=CLIENT):
        return self.domain.run(play.handle_host_run_active_file_request(data, source_name=source_name))

    def key(self, rel, profile=None, mode="active"):
        match = None
        if profile:
            from app.apps.code_zov.runner_profiles import match_run_profile
            match = match_run_profile(self.root, self.root / rel)
        return play._draft_save_confirmation_key(active_file=self.root / rel, match=match, save_mode=mode)


@pytest.fixture
def p(project, domain, monkeypatch):
    return Play(project, domain, monkeypatch)


def confirmed(p, rel, **extra):
    return {"path": rel, "confirmDraftSave": True, "draftSaveConfirmationKey": p.key(rel), **extra}


def test_no_active_project(p, monkeypatch):
    from app.apps.code_zov.stores import get_history_store
    read = []
    monkeypatch.setattr(open_state_backend, "read_client_foreground", lambda *a, **k: read.append(a))
    get_history_store().set_active_project(None)
    assert p({}) == {"ok": False, "error": "No active project selected"}
    assert read == [] and play._run_locks == {}


@pytest.mark.parametrize("data, answer", [
    ({"path": "   "}, {"ok": False, "error": "No active file selected"}),
    ({"path": "../outside.py"}, {"ok": False, "error": "Active file is outside the project"}),
    ({"path": "run.py"}, {"ok": False, "error": "Active project or file changed before Run could continue",
                          "data": {"action": "none", "staleRunIntent": True}}),
])
def test_refusals_before_saving(p, data, answer):
    assert p(data) == answer and p.calls == []


def test_the_clients_foreground_fills_a_missing_path(p):
    p.project.profiles(node("js", "*.js", showSaveWarning=False))
    assert p({"path": 3})["error"] == "launch reply"
    assert p.calls == [("save", str(p.root / "main.js")), ("launch", "js", CLIENT)]


def test_confirmation(p):
    p.project.profiles(node("js", "*.js"))
    store_draft(p.root, p.root / "main.js")
    first = p({"path": "main.js"})["data"]
    assert (first["action"], first["saveDrafts"]) == ("confirmDraftSave", "included") and p.calls == []
    key = first["confirmationKey"]
    for bad in ({"confirmDraftSave": "true", "draftSaveConfirmationKey": key},
                {"confirmDraftSave": True, "draftSaveConfirmationKey": p.key("run.py")}):
        assert p({"path": "main.js", **bad})["data"]["action"] == "confirmDraftSave"
    assert p({"path": "main.js", "confirmDraftSave": True, "draftSaveConfirmationKey": key,
              "suppressSaveWarning": True})["error"] == "launch reply"
    assert load_run_profiles_config(p.root)["profiles"][0]["showSaveWarning"] is False
    assert p({"path": "main.js"})["error"] == "launch reply"  # the prompt stays off


# What the save before Play would write decides whether it is asked about: the active file edited in the
# page (its draft on its way), its draft, or a draft the mode selects; nothing to save, nothing asked.
@pytest.mark.parametrize("save_drafts, drafts, page_edited, asked", [
    ("included", [], False, False),
    ("included", [], True, True),
    ("included", ["main.js"], False, True),
    ("included", ["lib.js"], False, True),
    ("included", ["notes.txt"], False, False),
    ("opened", ["lib.js"], False, False),
    ("all", ["notes.txt"], False, True),
])
def test_only_unsaved_work_is_asked_about(p, save_drafts, drafts, page_edited, asked):
    p.project.profiles(node("js", "*.js", saveDrafts=save_drafts))
    (p.root / "lib.js").write_text("")
    for rel in drafts:
        store_draft(p.root, p.root / rel)
    answer = p({"path": "main.js", "activeFileUnsaved": page_edited})
    if asked:
        assert answer["data"]["action"] == "confirmDraftSave" and p.calls == []
    else:
        assert answer["error"] == "launch reply" and p.calls[-1] == ("launch", "js", CLIENT)


def test_a_file_no_profile_owns_is_asked_about_only_when_edited(p):
    assert p({"path": "main.js"})["ok"] is True
    assert [call[0] for call in p.calls] == ["save", "terminal"]
    assert p({"path": "main.js", "activeFileUnsaved": True})["data"]["action"] == "confirmDraftSave"
    assert len(p.calls) == 2


def test_mode_none_never_prompts(p):
    p.project.profiles(node("js", "*.js", saveDrafts="none"))
    assert p({"path": "main.js"})["error"] == "launch reply"
    assert p.calls == [("launch", "js", CLIENT)]


def test_a_conflict_answers_the_selection_before_any_check(p):
    p.project.profiles(node("a", "*.js"), node("b", "main.js"))
    answer = p({"path": str(p.root / "main.js")}, source_name="client_bbbbbbbbbbbb")
    assert answer["data"]["action"] == "selectRunProfile" and p.calls == []


def test_foreground_switched_during_the_save(p):
    p.project.profiles(node("js", "*.js", showSaveWarning=False))
    p.on_save = lambda: p.foreground("run.py")
    assert p({"path": "main.js"}) == {"ok": False, "error": "Active project or file changed while drafts were being "
                                      "saved", "data": {"action": "none", "staleRunIntent": True}}
    assert p.calls == [("save", str(p.root / "main.js"))]


@pytest.mark.parametrize("path", ["sub/run.py", "SUBABS", "~/HOME"])
def test_terminal_road_and_the_path_the_runner_gets(p, monkeypatch, path):
    if path == "SUBABS":
        path = str(p.root / "sub" / "run.py")
    elif path == "~/HOME":
        monkeypatch.setenv("HOME", str(p.root.parent))
        path = f"~/{p.root.name}/sub/run.py"
    p.foreground("sub/run.py")
    answer = p(confirmed(p, "sub/run.py", path=path, source_client=None))
    (terminal,) = [call[1] for call in p.calls if call[0] == "terminal"]
    expected = path if not path.startswith("sub") else str(p.root / "sub" / "run.py")
    assert terminal["path"] == expected and terminal["source_client"] is None
    assert answer == {"ok": True, "data": {"shell_id": "t1", "command_preview": "python3 x", "working_dir": "/w",
                                           "action": "terminal", "message": "Running active file in terminal"}}
    assert p.notified == [("ui.terminal.open", answer["data"], {})]


def test_run_current_file_takes_the_terminal_road(p):
    p.project.profiles(node("js", "*.js"))
    answer = p(confirmed(p, "main.js", runCurrentFile=True))
    assert answer["ok"] is True and [c[0] for c in p.calls] == ["save", "terminal"]
    assert p.calls[1][1]["source_client"] == CLIENT


@pytest.mark.parametrize("result, answer, notified", [
    (TerminalServiceError("invalid", play._LEGACY_UNSUPPORTED_RUNNER_MESSAGE),
     {"ok": False, "error": "No run profile or default runner for this file", "data": {"action": "none"}}, False),
    ({"ok": True, "data": [1]}, {"ok": True, "data": {"action": "terminal",
                                                     "message": "Running active file in terminal"}}, True),
    ({"ok": True, "data": {"action": "x", "message": "m"}}, {"ok": True, "data": {"action": "x", "message": "m"}},
     True),
    ({"ok": 1, "data": {}}, {"ok": 1, "data": {}}, False),
    ({"error": "e"}, {"error": "e"}, False),
])
def test_terminal_results(p, result, answer, notified):
    p.foreground("run.py")
    p.terminal_result = result
    assert p(confirmed(p, "run.py")) == answer
    assert bool(p.notified) is notified


def test_other_terminal_errors_propagate(p):
    p.foreground("run.py")
    p.terminal_result = TerminalServiceError("missing", "Active file does not exist")
    with pytest.raises(TerminalServiceError, match="Active file does not exist"):
        p(confirmed(p, "run.py"))
    assert list(play._run_locks.values())[0].locked() is False


# A file the terminal cannot run, which no profile owns, is refused before anything is asked or saved;
# a TypeScript one says why where it is the Node.
@pytest.mark.parametrize("rel, path, error", [
    ("notes.txt", "/usr/bin:/bin", "No run profile or default runner for this file"),
    ("app.ts", "EMPTY", "No run profile or default runner for this file: node is not on PATH"),
])
def test_a_file_nothing_runs_is_refused_before_any_question(p, monkeypatch, tmp_path, rel, path, error):
    (p.root / rel).write_text("")
    monkeypatch.setenv("PATH", str(tmp_path) if path == "EMPTY" else path)
    p.foreground(rel)
    store_draft(p.root, p.root / rel)
    assert p({"path": rel, "activeFileUnsaved": True}) == {"ok": False, "error": error, "data": {"action": "none"}}
    assert p.calls == []


def test_plays_of_one_project_run_in_turn_and_share_a_lock(p, monkeypatch, tmp_path):
    p.project.profiles(node("js", "*.js", saveDrafts="none"))
    monkeypatch.setenv("HOME", str(p.root.parent))
    from app.apps.code_zov.stores import get_history_store
    gate = asyncio.Event()
    order = []

    async def launch(match, *, source_name):
        order.append(("start", source_name))
        if source_name == CLIENT:
            await gate.wait()
        order.append(("end", source_name))
        return {"ok": True}

    monkeypatch.setattr(runner_profiles_backend, "handle_runner_profile_run_request", launch)
    second = "client_bbbbbbbbbbbb"
    p.foreground("main.js", second)

    async def scenario():
        one = asyncio.create_task(play.handle_host_run_active_file_request({"path": "main.js"}, source_name=CLIENT))
        while not order:
            await asyncio.sleep(0.01)
        get_history_store().set_active_project(f"~/{p.root.name}")  # another spelling of the same root
        two = asyncio.create_task(play.handle_host_run_active_file_request({"path": "main.js"}, source_name=second))
        for _ in range(20):
            await asyncio.sleep(0.01)
        waiting = list(order)
        gate.set()
        await asyncio.gather(one, two)
        return waiting

    assert p.domain.run(scenario()) == [("start", CLIENT)]
    assert order == [("start", CLIENT), ("end", CLIENT), ("start", second), ("end", second)]
    assert list(play._run_locks) == [str(p.root)]


def test_plays_of_two_projects_run_in_parallel(p, monkeypatch, tmp_path):
    from app.apps.code_zov.stores import get_history_store
    other = tmp_path / "other"
    other.mkdir()
    started = []
    both = asyncio.Event()

    async def launch(match, *, source_name):
        started.append(source_name)
        if len(started) == 2:
            both.set()
        await both.wait()
        return {"ok": True}

    monkeypatch.setattr(runner_profiles_backend, "handle_runner_profile_run_request", launch)
    for root in (p.root, other):
        (root / ".code_zov").mkdir(exist_ok=True)
        (root / ".code_zov" / "run_profiles.json").write_text(json.dumps([node("js", "*.js", saveDrafts="none")]))
        (root / "main.js").write_text("")
    p.foreground("main.js")
    open_state_backend.write_client_document_open(str(other), str(other / "main.js"), "client_bbbbbbbbbbbb",
                                                  require_existing_sidecar=False)

    async def scenario():
        one = asyncio.create_task(play.handle_host_run_active_file_request({"path": "main.js"}, source_name=CLIENT))
        while not started:
            await asyncio.sleep(0.01)
        get_history_store().set_active_project(str(other))
        two = play.handle_host_run_active_file_request({"path": "main.js"}, source_name="client_bbbbbbbbbbbb")
        return await asyncio.gather(one, two)

    assert p.domain.run(scenario()) == [{"ok": True}, {"ok": True}]
    assert sorted(play._run_locks) == sorted([str(p.root), str(other.resolve())])


def test_a_cancelled_url_wait_ends_the_request_not_its_caller(p, monkeypatch):
    from app.apps.code_zov import run_profile_surfaces
    p.project.profiles(node("js", "*.js", saveDrafts="none"))

    async def waiting_launch(match, *, source_name):
        await run_profile_surfaces.wait_for_run_profile_url(project_root=match.project_root, profile_id="js",
                                                            shell_id="s", url="http://127.0.0.1:9/")

    monkeypatch.setattr(runner_profiles_backend, "handle_runner_profile_run_request", waiting_launch)

    async def delivery():
        request = asyncio.get_running_loop().create_task(
            play.handle_host_run_active_file_request({"path": "main.js"}, source_name=CLIENT))
        while not run_profile_surfaces._readiness_tasks:
            await asyncio.sleep(0.01)
        run_profile_surfaces.cancel_run_profile_url_readiness(p.root, "js")
        try:
            await request
        except asyncio.CancelledError:
            # the request's own task was not the one cancelled: a delivery can tell it from its own end
            return request.cancelling(), list(play._run_locks.values())[0].locked()
        return "answered"

    assert p.domain.run(delivery()) == (0, False)


def test_a_stop_that_overtakes_a_launch_stops_the_shell_the_launch_makes(p, monkeypatch, events):
    from app.apps.code_zov.host.runner_profiles_backend import launch
    from app.tests.run_launch.support import Runtime

    p.project.profiles(node("js", "*.js", saveDrafts="none"))
    runtime = Runtime(monkeypatch)

    async def scenario():
        gate = asyncio.Event()

        async def launch_on_its_way(match, *, source_name):
            await gate.wait()  # the request on its way (its checks, the save), its shell not yet asked for
            return await launch.handle_runner_profile_run_request(match, source_name=source_name)

        monkeypatch.setattr(runner_profiles_backend, "handle_runner_profile_run_request", launch_on_its_way)
        run = asyncio.create_task(play.handle_host_run_active_file_request({"path": "main.js"}, source_name=CLIENT))
        await asyncio.sleep(0.05)
        stop = asyncio.create_task(runner_profiles_backend.handle_run_profile_stop_request({"profileId": "js"},
                                                                                         source_name=CLIENT))
        await asyncio.sleep(0.1)
        gate.set()
        return await asyncio.gather(run, stop)

    started, stopped = p.domain.run(scenario())
    assert started["ok"] is True and started["data"]["shell_id"] == "s1"
    assert (stopped["data"]["stopped"], stopped["data"]["message"]) == (True, "Run profile 'js' stopped")
    assert ("terminate", "s1") in runtime.calls and runtime.running == {}
