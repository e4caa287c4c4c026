"""The Play action on real files and folders: the command typed into the project's terminal, or the
refusal, before any terminal is touched; the terminal from a scripted terminal shell module and the
keystrokes recorded by the scripted worker bridge."""

import os
import types

import pytest

from app.apps.code_zov import native_shells
from app.apps.code_zov import terminal_backend as backend
from app.apps.code_zov.native_shells import ShellManager
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_outcomes import TerminalServiceError
from app.tests.terminal_namespace.conftest import ShellBridge


class TypingBridge(ShellBridge):
    def __init__(self):
        super().__init__()
        self.typed = []

    def shell_write(self, shell_id, data):
        self.typed.append((shell_id, data.decode()))


@pytest.fixture
def play(terminal, project_root, monkeypatch):
    bridge = TypingBridge()
    monkeypatch.setattr(native_shells, "_manager", ShellManager(bridge))
    created = []

    async def create_editor_shell(*, cwd, project_path, sequence, cols, rows):
        created.append(cwd)
        return {"id": "t-1", "label": "code-editor-terminal:p:0123abcd:1", "status": "running", "pid": 11}

    monkeypatch.setattr(state, "_terminal_shell", types.SimpleNamespace(create_editor_shell=create_editor_shell))
    get_history_store().set_active_project(project_root)

    def run(data):
        return terminal.run(backend.handle_run_active_file_request(data))
    run.typed, run.created, run.root = bridge.typed, created, project_root
    return run


@pytest.mark.parametrize("name, command", [
    ("app.PY", "python3 {d}/app.PY"),
    ("it's.py", "python3 '{d}/it'\"'\"'s.py'"),
    ("my script.py", "python3 '{d}/my script.py'"),
    ("run.sh", "bash {d}/run.sh"),
    ("x.mjs", "node {d}/x.mjs"),
])
def test_runnable_files(play, name, command):
    path = os.path.join(play.root, name)
    open(path, "w").close()
    reply = play({"path": path})
    expected = command.format(d=play.root)
    assert reply == {"ok": True, "data": {"shell_id": "t-1", "command_preview": expected, "working_dir": play.root}}
    assert play.typed == [("t-1", expected + "\n")] and play.created == [play.root]


def test_c_sources_compile_into_the_build_folder(play, monkeypatch):
    src = os.path.join(play.root, "src")
    os.mkdir(src)
    open(os.path.join(src, "main.cpp"), "w").close()
    reply = play({"path": os.path.join(src, "main.cpp")})
    out = f"{src}/.zov_build/main.out"
    assert reply["data"]["command_preview"] == f"cd {src} && g++ -O0 -g main.cpp -o {out} && {out}"
    assert os.path.isdir(os.path.join(src, ".zov_build"))


def test_the_last_file_when_no_path_is_given(play):
    path = os.path.join(play.root, "last.py")
    open(path, "w").close()
    get_history_store().set_last_file(play.root, path)
    assert play({"path": "   "})["data"]["command_preview"] == f"python3 {path}"


@pytest.mark.parametrize("make, data, kind, message", [
    (None, None, "invalid", "No file is currently open"),
    (None, {"path": "{d}/nothing.py"}, "missing", "Active file does not exist"),
    (None, {"path": " {d}/a.py"}, "missing", "Active file does not exist"),
    ("dir", {"path": "{d}/folder"}, "invalid", "Active path is a directory"),
    ("outside", {"path": "{d}/link.py"}, "invalid", "Active file is outside the project"),
    ("header", {"path": "{d}/a.h"}, "invalid",
     "Only Python, shell, JS/TS, and C/C++ source files can be executed"),
    ("typescript", {"path": "{d}/compose.ts"}, "invalid", "TypeScript files cannot be executed: node is not on PATH"),
    ("makefile", {"path": "{d}/Makefile"}, "invalid",
     "Only Python, shell, JS/TS, and C/C++ source files can be executed"),
    ("c", {"path": "{d}/a.c"}, "invalid", "Missing compiler 'gcc' on PATH (install a Termux compiler toolchain)"),
])
def test_refusals_touch_no_terminal(play, tmp_path, monkeypatch, make, data, kind, message):
    root = play.root
    open(os.path.join(root, "a.py"), "w").close()
    if make == "dir":
        os.mkdir(os.path.join(root, "folder"))
    elif make == "outside":
        (tmp_path / "out.py").write_text("")
        os.symlink(tmp_path / "out.py", os.path.join(root, "link.py"))
    elif make in ("header", "typescript", "makefile", "c"):
        open(os.path.join(root, {"header": "a.h", "typescript": "compose.ts", "makefile": "Makefile", "c": "a.c"}[make]),
             "w").close()
        monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    if data is not None:
        data = {"path": data["path"].format(d=root)}
    with pytest.raises(TerminalServiceError) as refused:
        play(data)
    assert (refused.value.kind, refused.value.detail) == (kind, message)
    assert play.typed == [] and play.created == [] and not os.path.exists(os.path.join(root, ".zov_build"))


def fake_node(folder, version):
    folder.mkdir(exist_ok=True)
    node = folder / "node"
    node.write_text(f"#!/bin/sh\necho {version}\n")
    node.chmod(0o755)
    return str(node)


# Node strips TypeScript's types by itself from 22.18 and 23.6 on; an older one is refused, saying why.
@pytest.mark.parametrize("version, runs", [
    ("v20.20.2", False), ("v22.17.1", False), ("v22.18.0", True), ("v23.5.0", False), ("v23.6.0", True),
    ("v24.0.0", True), ("", False),
])
def test_typescript_runs_with_a_node_that_runs_it(play, tmp_path, monkeypatch, version, runs):
    node = fake_node(tmp_path / version, version)
    monkeypatch.setenv("PATH", str(tmp_path / version))
    path = os.path.join(play.root, "compose.ts")
    open(path, "w").close()
    if runs:
        assert play({"path": path})["data"]["command_preview"] == f"node {path}"
        return
    with pytest.raises(TerminalServiceError) as refused:
        play({"path": path})
    shown = version or "of an unknown version"
    assert refused.value.detail == ("TypeScript files cannot be executed: "
                                    f"Node {shown} ({node}) runs TypeScript files only from 22.18 and 23.6 on")
    assert play.typed == [] and play.created == []

