"""Run-profile launchers in the real worker under zov-server: runner profiles and Page Preview as
real velmor shells, driven through runtime-debug eval, checked from outside (/proc, HTTP, files)."""

import json
import os
import signal
import socket

import pytest
import requests

from apps_support import Api, pid_alive, wait_for
# The fixtures are used by name.
from code_app_support import debug_code_server, page_preview_turn  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app

pytestmark = requires_worker

PRELUDE = """
import asyncio, os
from app.apps.code_zov import runner_profile_shell_manager as rm, page_preview_shell_manager as pm
from app.apps.code_zov.runner_profiles import load_run_profiles
def profile(root, profile_id):
    return next(p for p in load_run_profiles(root) if p.profile_id == profile_id)
"""

PROBE = """
import json, os, socket, sys, time
bound = None
if os.environ.get("PROBE_PORT"):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        server.bind(("127.0.0.1", int(os.environ["PROBE_PORT"])))
        server.listen()
        bound = True
    except OSError:
        bound = False
out = os.environ.get("PROBE_OUT", "probe.json")
with open(out + ".tmp", "w") as file:
    json.dump({"argv": sys.argv[1:], "cwd": os.getcwd(), "env": dict(os.environ), "pid": os.getpid(),
               "bound": bound}, file)
os.replace(out + ".tmp", out)
time.sleep(600)
"""

HOSTILE = ["; touch pwned", "$(touch pwned)", "`touch pwned`", "it's \"q\"", "two\nlines", "é"]


class Session:
    def __init__(self, debug):
        self.debug = debug

    def eval(self, code, **values):
        return self.debug.eval_bound(PRELUDE, code, **values)

    def failure(self, code, **values):
        return self.eval("try:\n" + "".join(f"    {line}\n" for line in code.splitlines())
                         + "    result = None\nexcept Exception as error:\n    result = str(error)\n", **values)

    def ensure(self, root, profile_id):
        return self.eval("""
s = await rm.ensure_runner_profile_shell(project_root=r, profile=profile(r, i), matched_path="probe.py")
result = [s.shell_id, s.reused, s.command_preview]
""", r=str(root), i=profile_id)

    def stop(self, root, profile_id):
        return self.eval("s = await rm.stop_runner_profile_shell(project_root=r, profile_id=i)\n"
                         "result = [s.shell_id, s.running]", r=str(root), i=profile_id)

    def pid(self, shell_id):
        return self.eval("r = await (await __import__('app.apps.code_zov.native_shells', fromlist=['x'])"
                         ".get_manager()).get_shell(i)\nresult = r and r.pid", i=shell_id)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def app(debug_code_server):
    start_code_app(Api(debug_code_server))
    return Session(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir))


def write_profiles(root, profiles):
    (root / ".code_zov").mkdir(exist_ok=True)
    (root / ".code_zov" / "run_profiles.json").write_text(json.dumps(profiles))


def probe_result(path):
    return wait_for(lambda: path.exists() and json.loads(path.read_text()))


def gone(pid):
    wait_for(lambda: not pid_alive(pid))


def test_a_custom_profile_runs_its_words_and_nothing_else(app, tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "probe.py").write_text(PROBE)
    port = free_port()
    write_profiles(root, [
        {"profileId": "x; touch pwned", "include": "*.py", "exec": "/usr/bin/python3 probe.py", "args": HOSTILE,
         "env": {"ZOV_RUN_PROFILE_CWD": "mine", "PROBE_PORT": str(port)}, "runningBehavior": "relaunch"}])
    shell_id, reused, preview = app.ensure(root, "x; touch pwned")
    assert reused is False and preview.startswith("/usr/bin/python3 probe.py '; touch pwned'")
    seen = probe_result(root / "probe.json")
    assert seen["argv"] == HOSTILE and seen["cwd"] == str(root) and seen["bound"] is True
    assert seen["env"]["ZOV_RUN_PROFILE_CWD"] == "mine" and seen["env"]["ZOV_RUN_PROFILE_ID"] == "x; touch pwned"
    assert "ZOV_RUN_PROFILE_COMMAND_B64" not in seen["env"]
    assert not (root / "pwned").exists() and not (tmp_path / "pwned").exists()
    assert app.pid(shell_id) == seen["pid"]  # the launcher became the program: one process

    (root / "probe.json").unlink()
    new_id, reused, _ = app.ensure(root, "x; touch pwned")
    assert new_id != shell_id and reused is False
    gone(seen["pid"])
    again = probe_result(root / "probe.json")
    assert again["bound"] is True and again["pid"] != seen["pid"]

    assert app.stop(root, "x; touch pwned") == [new_id, False]
    gone(again["pid"])
    assert app.stop(root, "x; touch pwned") == ["", False]


def test_two_concurrent_ensures_start_one_process(app, tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "probe.py").write_text(PROBE)
    write_profiles(root, [{"profileId": "p", "runner": "python", "include": "*.py", "exec": "probe.py"}])
    results = app.eval("""
p = profile(r, "p")
both = await asyncio.gather(*(rm.ensure_runner_profile_shell(project_root=r, profile=p, matched_path="")
                              for _ in range(2)))
result = sorted([s.shell_id, s.reused] for s in both)
""", r=str(root))
    assert results[0][0] == results[1][0] and sorted(r[1] for r in results) == [False, True]
    seen = probe_result(root / "probe.json")
    assert seen["argv"] == [] and seen["env"]["ZOV_RUN_PROFILE_RUNNER"] == "python"
    app.stop(root, "p")
    gone(seen["pid"])


def test_a_missing_program_fails_the_start(app, tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    write_profiles(root, [{"profileId": "p", "include": "*", "exec": "no-such-program-zz"}])
    failure = app.failure("await rm.ensure_runner_profile_shell(project_root=r, profile=profile(r, 'p'), "
                          "matched_path='')", r=str(root))
    assert failure is not None
    # The state follows velmor's shell events, which may still be on their way.
    wait_for(lambda: app.eval("result = (await rm.runner_profile_shell_state(project_root=r, "
                              "profile_id='p')).running", r=str(root)) is False)


def preview(app, root, profile_id, entry, port):
    return app.eval("""
s = await pm.ensure_page_preview_shell(project_root=r, profile_id=i, entry=e, port=n)
result = [s.shell_id, s.url, s.reused]
""", r=str(root), i=profile_id, e=entry, n=port)


def test_page_preview_serves_the_project_only(page_preview_turn, app, tmp_path):
    root = tmp_path / "site"
    (root / "docs").mkdir(parents=True)
    (root / "docs" / "a'b.html").write_text("<p>entry</p>")
    (root / "docs" / "style.css").write_text("body{}")
    (tmp_path / "secret.txt").write_text("TOP-SECRET")
    (root / "out.txt").symlink_to(tmp_path / "secret.txt")
    port = free_port()
    shell_id, url, reused = preview(app, root, "page-preview", "docs/a'b.html", port)
    assert (url, reused) == (f"http://127.0.0.1:{port}/", False)
    assert requests.get(url, timeout=10).text == "<p>entry</p>"
    assert requests.get(url + "docs/style.css", timeout=10).text == "body{}"
    for path in ("../secret.txt", "%2e%2e/secret.txt", "docs%2f..%2f..%2fsecret.txt", "out.txt",
                 "docs/..%2f..%2fsecret.txt"):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            raw.sendall(f"GET /{path} HTTP/1.0\r\nHost: x\r\n\r\n".encode())
            answer = b"".join(iter(lambda: raw.recv(4096), b""))
        assert answer.startswith(b"HTTP/1.1 404") and b"TOP-SECRET" not in answer, (path, answer)

    other = tmp_path / "other"
    other.mkdir()
    other_port = free_port()
    conflict = app.failure("await pm.ensure_page_preview_shell(project_root=r, profile_id='page-preview', "
                           "entry='index.html', port=n)", r=str(other), n=other_port)
    label = app.eval("result = pm.page_preview_shell_label(os.path.realpath(r), 'page-preview')", r=str(root))
    assert conflict == f"Page Preview already has a running port {other_port} shell: {label}"

    pid = app.pid(shell_id)
    os.kill(pid, signal.SIGKILL)
    gone(pid)
    wait_for(lambda: app.eval("result = [r.status for r in await (await __import__("
                              "'app.apps.code_zov.native_shells', fromlist=['x']).get_manager()).list_shells() "
                              "if r.id == i]", i=shell_id) != ["running"] or None)
    new_id, _, reused = preview(app, root, "page-preview", "docs/a'b.html", port)
    assert new_id != shell_id and reused is False
    assert requests.get(f"http://127.0.0.1:{port}/", timeout=10).text == "<p>entry</p>"
    new_pid = app.pid(new_id)
    assert app.eval("s = await pm.stop_page_preview_shell(project_root=r, profile_id='page-preview')\n"
                    "result = [s.shell_id, s.running]", r=str(root)) == [new_id, False]
    gone(new_pid)
