"""Opening and creating projects for the UI host and the sidebars, through the real project service,
explorer switch, stores, fact bus and socket server; git answered by a peer on the pipe."""

import os

import pytest

from app.apps.code_zov import wba_event_bridge, workbench_adapter_shell_manager
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.host import project_backend as backend
from app.apps.code_zov.open_state_backend import read_sidecar_open_state
from app.apps.code_zov.terminal_backend import rebind
from app.apps.code_zov.ui_ipc import sidebar_ws
from app.tests.host.support import Facts, emitted, make_project


@pytest.mark.parametrize("value, expected", [
    ("  /a b/c  ", "/a b/c"), ("x", "x"), ("", None), ("   ", None), (None, None), (5, None), ({"p": 1}, None),
    ("missing", None),
])
def test_path_param(value, expected):
    data = {} if value == "missing" else {"path": value}
    if expected is None:
        with pytest.raises(ValueError, match="^path is required$"):
            backend._path_param(data)
    else:
        assert backend._path_param(data) == expected


@pytest.mark.parametrize("value, default, expected", [
    (" YES ", False, True), ("On", False, True), ("1", False, True), ("true", False, True),
    ("off", True, False), ("No", True, False), ("0", True, False), (" FALSE", True, False),
    (True, False, True), (False, True, False),
    (1, False, False), (0, True, True), ("maybe", True, True), ("maybe", False, False), ("", True, True),
    (None, True, True), ([True], False, False), ("missing", True, True),
])
def test_bool_param(value, default, expected):
    data = {} if value == "missing" else {"flag": value}
    assert backend._bool_param(data, "flag", default=default) is expected


def test_open_trims_the_path_and_opens_a_directory_never_seen(tmp_path, app_env, domain, bus):
    facts = Facts(bus, "OpenStateChanged")
    project = make_project(tmp_path, sidecar=False)
    result = domain.run(backend.handle_host_project_open_request({"path": f"  {project} "}, source_name="me"))
    assert result["ok"] is True and result["path"] == project
    assert result["resolved_path"] == os.path.realpath(project)
    assert result["state"]["activeProject"] == project and result["project"]["is_active"] is True
    assert app_env.get_active_project() == project and str(file_ops.get_project_root()) == os.path.realpath(project)
    assert [event.source for event in facts.wait(1)] == ["me:projects_open"]


@pytest.mark.parametrize("data", [{}, {"path": 7}, {"path": None}, {"path": " "}])
def test_open_without_a_path_switches_nothing(tmp_path, app_env, domain, data):
    root = file_ops.get_project_root()
    with pytest.raises(ValueError, match="^path is required$"):
        domain.run(backend.handle_host_project_open_request(data, source_name="me"))
    assert app_env.get_active_project() is None and file_ops.get_project_root() == root


def test_a_failing_first_switch_callback_leaves_the_other_three_in_order(tmp_path, app_env, domain, sockets,
                                                                         monkeypatch):
    order = []

    async def closing_fails(reason="project switch"):
        order.append("close_active_terminal_sockets")
        raise RuntimeError("terminal namespace gone")

    async def terminate():
        order.append("terminate_adapter_shell")
        return False

    real_emit = sidebar_ws.emit_sidebar_cwd_set_global

    async def emit(*, reason="sync"):
        order.append("emit_sidebar_cwd_set")
        await real_emit(reason=reason)

    monkeypatch.setattr(rebind, "close_active_terminal_sockets", closing_fails)
    monkeypatch.setattr(wba_event_bridge, "reset_wba_project_event_state", lambda: order.append("stop_diagnostics"))
    monkeypatch.setattr(workbench_adapter_shell_manager, "terminate_adapter_shell", terminate)
    monkeypatch.setattr(sidebar_ws, "emit_sidebar_cwd_set_global", emit)
    target = tmp_path / "made"
    parent = str(tmp_path)
    monkeypatch.setattr(file_ops, "create_project",
                        lambda parent_path, name: os.mkdir(os.path.join(parent_path, name)) or
                        {"path": os.path.join(parent_path, name)})
    result = domain.run(backend.handle_sidebar_project_create_request({"path": str(target), "open": "false"},
                                                                      source_name="sidebar_ipc_rpc"))
    assert order == ["close_active_terminal_sockets", "stop_diagnostics", "terminate_adapter_shell",
                     "emit_sidebar_cwd_set"]
    assert result["ok"] is True and result["created"] is True and "state" not in result
    assert result["source"] == "sidebar_ipc_rpc" and app_env.get_active_project() == str(target)
    [cwd] = emitted(sockets, "sidebar.cwd.set")
    assert (cwd["room"], cwd["namespace"], cwd["cwd"], cwd["reason"]) == (
        "sidebar_ipc", "/sidebar_ipc", str(target), "project_create")
    assert parent and target.is_dir()


@pytest.mark.parametrize("data, expected", [
    ({"file": "", "fileTarget": "  src/a.txt "}, "src/a.txt"),
    ({"file_path": "src/a.txt", "fileTarget": "other.txt"}, "src/a.txt"),
    ({"targetFile": " src/a.txt"}, "src/a.txt"),
    ({"file": 3, "fileTarget": "src/a.txt"}, None),
    ({"file": "   ", "fileTarget": "src/a.txt"}, None),
    ({"file": None, "file_path": "", "targetFile": ""}, None),
    ({}, None),
])
def test_file_target_aliases(data, expected):
    assert backend._file_target(data) == expected


def test_sidebar_open_shows_the_named_file_of_a_known_project(tmp_path, app_env, domain):
    project = make_project(tmp_path, history=app_env)
    (tmp_path / "proj" / "src").mkdir()
    (tmp_path / "proj" / "src" / "a.txt").write_text("a")
    result = domain.run(backend.handle_sidebar_project_open_request(
        {"path": project, "file": "", "fileTarget": " src/a.txt "}, source_name="sidebar_ipc_rpc"))
    assert result["ok"] is True and result["source"] == "sidebar_ipc_rpc"
    state = read_sidecar_open_state(project, reason="check")
    assert [entry["path"] for entry in state["recents"]] == [os.path.join(os.path.realpath(project), "src", "a.txt")]


def test_sidebar_open_of_an_unknown_directory_switches_nothing(tmp_path, app_env, domain):
    stranger = make_project(tmp_path, "stranger")
    result = domain.run(backend.handle_sidebar_project_open_request({"path": stranger}, source_name="s"))
    assert (result["ok"], result["reason"], result["lookup"]["known"]) == (False, "not_in_history", False)
    assert "source" not in result and app_env.get_active_project() is None


@pytest.mark.parametrize("adopt, expected", [("yes", ("ok", True)), (1, ("reason", "path_exists")),
                                             ("maybe", ("reason", "path_exists"))])
def test_sidebar_create_adopts_only_on_a_true_word(tmp_path, app_env, domain, adopt, expected):
    existing = make_project(tmp_path, "existing", sidecar=False)
    result = domain.run(backend.handle_sidebar_project_create_request(
        {"path": existing, "adoptExisting": adopt, "open": "no"}, source_name="sidebar_ipc_rpc"))
    key, value = expected
    assert result[key] == value
    assert ("source" in result) is (result["ok"] is True)
    assert app_env.get_active_project() is None


def test_sidebar_lookup_of_a_blank_path_consults_nothing(app_env, domain):
    with pytest.raises(ValueError, match="^path is required$"):
        domain.run(backend.handle_sidebar_project_lookup_request({"path": "  "}, source_name="s"))
