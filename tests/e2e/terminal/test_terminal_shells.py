"""Editor terminal shells, the per-project catalogue and shell resolution inside the real worker that
zov-server launches (real hub, velmor, bash on PTYs), driven by runtime-debug eval."""

import hashlib
import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

from apps_support import Api, pid_alive, wait_for
# The fixtures are used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from terminal_worker import PRELUDE

pytestmark = requires_worker


class Session:
    def __init__(self, debug):
        self.debug = debug

    def eval(self, code, **values):
        return self.debug.eval_bound(PRELUDE, code, **values)

    def failure(self, code, **values):
        return self.eval("try:\n" + "".join(f"    {line}\n" for line in code.splitlines())
                         + "    result = None\nexcept Exception as error:\n    result = [type(error).__name__, str(error)]\n",
                         **values)

    def create(self, **arguments):
        return self.eval("result = await terminal_shell.create_editor_shell(**a)", a=arguments)

    def shell(self, shell_id):
        return self.eval("""
r = await m.get_shell(i)
result = r and {"status": r.status, "pid": r.pid, "label": r.label, "exit_code": r.exit_code}
""", i=shell_id)

    def type(self, shell_id, text):
        self.eval("await m.write_to_pty(i, t)", i=shell_id, t=text)

    def labelled(self, label):
        return self.eval("result = [r.id for r in await m.list_shells() if r.label == l and r.status == 'running']",
                         l=label)

    def activate(self, project):
        self.eval("h.set_active_project(p)", p=project)

    def track(self, project, *shell_ids):
        self.eval("""
s = ProjectSidecar.load_or_create(p)
for i in ids:
    s.add_terminal_shell_id(i)
s.save()
""", p=project, ids=list(shell_ids))


@pytest.fixture
def app(debug_code_server):
    start_code_app(Api(debug_code_server))
    return Session(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir))


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "my proj"
    root.mkdir()
    return root


def log_text(description):
    try:
        return Path(description["stdout_log"]).read_bytes().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def label_of(project, number=None):
    resolved = str(Path(project).resolve())
    label = f"code-editor-terminal:{os.path.basename(resolved)}:{hashlib.sha1(resolved.encode()).hexdigest()[:8]}"
    return label + (f":{number}" if number else "")


def test_an_editor_terminal_is_a_login_bash_in_its_directory_and_reused_by_label(app, project, tmp_path):
    (tmp_path / "link").symlink_to(project)
    first = app.create(cwd=str(project), project_path=str(project), sequence=2)
    assert sorted(first) == sorted(["id", "label", "pid", "status", "stdout_log", "exit_code"])
    assert (first["label"], first["status"]) == (label_of(project, 2), "running")
    # `exec` leaves an interactive bash itself as the shell's process (the start does not wait for the
    # exec); it reads the login files as a login shell would (run_profiles/test_play.py).
    wait_for(lambda: (lambda words: words[0] == b"bash" and b"-i" in words)(
        Path(f"/proc/{first['pid']}/cmdline").read_bytes().split(b"\0")))
    app.type(first["id"], "echo \"[$PWD]\"\n")
    wait_for(lambda: f"[{project}]" in log_text(first))
    # Another spelling of the project and another directory: the running shell is the answer.
    again = app.create(cwd=str(tmp_path), project_path=str(tmp_path / "link"), sequence=2)
    assert again["id"] == first["id"]
    assert app.labelled(first["label"]) == [first["id"]]

    assert app.eval("result = await tb._destroy_editor_shell(i)", i=first["id"]) is True
    wait_for(lambda: not pid_alive(first["pid"]))
    assert app.shell(first["id"]) is None


def test_without_a_directory_the_terminal_starts_at_home(app, debug_code_server):
    home = app.eval("result = os.path.expanduser('~')")
    shell = app.create(cwd="")
    assert shell["label"] == "code-editor-terminal"
    app.type(shell["id"], "echo \"[$PWD]\"\n")
    wait_for(lambda: f"[{home}]" in log_text(shell))
    assert app.create()["id"] == shell["id"]


def test_numbering_counts_live_terminals_only(app, project):
    path = str(project)
    one = app.create(cwd=path, project_path=path, sequence=1)
    three = app.create(cwd=path, project_path=path, sequence=3)
    five = app.create(cwd=path, project_path=path, sequence=5)
    os.kill(five["pid"], signal.SIGKILL)
    wait_for(lambda: app.shell(five["id"])["status"] == "exited")
    app.track(path, one["id"], "vlm_unknown", five["id"], three["id"])
    next_number = "result = await tb._next_sequence_for_project(p, ProjectSidecar.load_or_create(p), m)"
    assert app.eval(next_number, p=path) == 4
    app.eval("await tb._destroy_editor_shell(i)", i=three["id"])
    assert app.eval(next_number, p=path) == 2
    unnumbered = app.create(cwd=path, project_path=path)
    app.eval("await tb._destroy_editor_shell(i)", i=one["id"])
    app.track(path, unnumbered["id"])
    assert app.eval(next_number, p=path) == 2
    other = str(project.parent)
    assert app.eval(next_number, p=other) == 1


def test_auto_registrations_beside_a_creation_make_one_terminal(app, project):
    path = str(project)
    app.activate(path)
    found = app.eval("""
results = await asyncio.gather(*[tb._resolve_terminal_shell_id(r, mgr=m, history_store=h)
                                 for r in ["auto", "", None, "auto"]],
                               tb._ensure_terminal_shell(project_path=p, preferred_cwd=p, mgr=m, history_store=h))
result = [list(r) if isinstance(r, tuple) else [r, p] for r in results]
""", p=path)
    assert {tuple(pair) for pair in found} == {(found[0][0], path)}
    shell_id = found[0][0]
    # The project's own terminal is numbered as the first of its terminals.
    assert app.labelled(label_of(project, 1)) == [shell_id]
    assert app.eval("result = h.get_terminal_shell_id(p)", p=path) == shell_id
    # Known to the facts from its creation on.
    assert app.eval("result = terminal_shell_facts.get_terminal_shell_fact(i).status", i=shell_id) == "running"

    # The remembered terminal killed: the next "auto" creates another, in the project.
    pid = app.shell(shell_id)["pid"]
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: app.shell(shell_id)["status"] == "exited")
    renewed = app.eval("result = list(await tb._resolve_terminal_shell_id('auto', mgr=m, history_store=h))")
    assert renewed[0] != shell_id and renewed[1] == path
    assert app.eval("result = h.get_terminal_shell_id(p)", p=path) == renewed[0]
    # No live terminal holds a number now: the first is given out again.
    assert app.shell(renewed[0])["label"] == label_of(project, 1)


def test_explicit_ids_name_running_editor_terminals_only(app, project, tmp_path):
    path = str(project)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    app.activate(path)
    foreign = app.create(cwd=str(elsewhere), project_path=str(elsewhere), sequence=1)
    own = app.create(cwd=path, project_path=path, sequence=2)
    resolved = app.eval("result = list(await tb._resolve_terminal_shell_id(i, mgr=m, history_store=h))", i=own["id"])
    assert resolved == [own["id"], path]
    assert app.eval("result = h.get_terminal_shell_id(p)", p=path) is None

    spec = tmp_path / "spec.yaml"
    spec.write_text('{"shells": {"pipe": {"backend": "pipe", "command": ["sh", "-c", "cat > /dev/null"]}}}')
    pipe = app.eval("""
r = await Orchestrator(m).start_from_ref("spec.yaml#pipe", base_dir=b, ctx={}, label="runner-profile:code_zov:t",
                                         record_spec_id="t", wait_ready=False)
result = r.id
""", b=str(tmp_path))
    exited = app.create(cwd=path, project_path=path, sequence=9)
    os.kill(exited["pid"], signal.SIGKILL)
    wait_for(lambda: app.shell(exited["id"])["status"] == "exited")
    # A shell the worker may not remove answers false, never raises.
    assert app.eval("result = await tb._destroy_editor_shell(i)", i=pipe) is False
    assert app.failure("await tb._resolve_terminal_shell_id(i, mgr=m, history_store=h)", i=exited["id"]) == [
        "RuntimeError", "Shell is not running"]
    # Another project's terminal, exactly named or not, is no shell here; nor is what is no terminal.
    for shell_id in [foreign["id"], f"  {foreign['id']} ", f" {own['id']}", pipe, "vlm_unknown", "AUTO"]:
        assert app.failure("await tb._resolve_terminal_shell_id(i, mgr=m, history_store=h)", i=shell_id) == [
            "TerminalServiceError", "404: Shell not found"]


def test_auto_without_a_project_uses_the_bare_label_at_home(app):
    app.activate(None)
    home = app.eval("result = os.path.expanduser('~')")
    shell_id, project_path = app.eval("result = list(await tb._resolve_terminal_shell_id('auto', mgr=m, history_store=h))")
    assert project_path is None
    assert app.shell(shell_id)["label"] == "code-editor-terminal"
    assert app.eval("result = 'fallback:' + os.path.expanduser('~') in tb._shell_create_locks") is True
    assert subprocess.run(["readlink", f"/proc/{app.shell(shell_id)['pid']}/cwd"], capture_output=True,
                          text=True).stdout.strip() == home


def test_destroying_the_active_terminal_ends_its_tree_and_clears_its_traces(app, project):
    path = str(project)
    shell = app.create(cwd=path, project_path=path, sequence=1)
    app.track(path, shell["id"])
    app.eval("s = ProjectSidecar.load_or_create(p)\ns.set_active_terminal_shell_id(i)\ns.save()", p=path, i=shell["id"])
    app.activate(path)
    assert app.eval("result = str(await tb._terminal_stdout_log_path(i))", i=shell["id"]) == shell["stdout_log"]
    app.type(shell["id"], "sleep 1000 & echo \"child=$!\"\n")
    wait_for(lambda: re.search(r"child=(\d+)", log_text(shell)))
    child = int(re.search(r"child=(\d+)", log_text(shell)).group(1))
    result = app.eval("result = await tb._destroy_terminal_shell_data(i)", i=shell["id"])
    assert result == {"id": shell["id"], "shell_list": {"active_shell_id": None, "shells": []}}
    wait_for(lambda: not pid_alive(shell["pid"]) and not pid_alive(child))
    stored = app.eval("s = ProjectSidecar.load_or_create(p)\n"
                      "result = [s.get_terminal_shell_ids(), s.get_active_terminal_shell_id()]", p=path)
    assert stored == [[], None]
    # The facts follow the shell's exit as its event reaches them.
    wait_for(lambda: app.eval("result = terminal_shell_facts.get_terminal_shell_fact(i)", i=shell["id"]) is None)
    assert app.failure("await tb._terminal_stdout_log_path(i)", i=shell["id"]) == [
        "TerminalServiceError", "404: Shell not found"]


def test_auto_registrations_beside_shell_create_never_spawn_one_label_twice(app, project):
    path = str(project)
    app.activate(path)
    labels = app.eval("""
await asyncio.gather(*[tb._resolve_terminal_shell_id("auto", mgr=m, history_store=h) for _ in range(3)],
                     *[tb._create_terminal_shell_data() for _ in range(3)])
result = [r.label for r in await m.list_shells() if r.status == "running" and r.label.startswith(l)]
""", l=label_of(project))
    assert len(labels) == len(set(labels)) == 4, labels
    # The project's own terminal is listed with the others; each creation, the project's own among
    # them, took the next number after the terminals before it.
    tracked = [app.shell(shell_id)["label"] for shell_id in
               app.eval("result = ProjectSidecar.load_or_create(p).get_terminal_shell_ids()", p=path)]
    assert sorted(tracked) == sorted(label_of(project, number) for number in range(1, 5)), tracked
