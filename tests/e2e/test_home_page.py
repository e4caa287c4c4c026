"""The index page through the real server in headless Debian chromium (browser/home_page.mjs): the
apps followed live over /ws/apps with their start, quit, readiness and reload, the process dashboard
link, a proxy shell opened under its prefix, and the bookmarks seeded from the shipped defaults,
added, shown with their git state, opened and removed. Screenshots (light and dark, 1280x800 and
800x600) go to the test-artifact folder (ZOV_TEST_ARTIFACTS, else build/test-artifacts)."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from apps_support import kill_pid, pid_alive, start_apps_server, velmor_records, worker_entry, write_app
from conftest import ROOT

HERE = Path(__file__).resolve().parent
ARTIFACTS = Path(os.environ.get("ZOV_TEST_ARTIFACTS", ROOT / "build" / "test-artifacts")) / "browser"
CHROMIUM = Path("/usr/bin/chromium")


def git(cwd, *args):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@e", "GIT_COMMITTER_NAME": "t",
                        "GIT_COMMITTER_EMAIL": "t@e", "GIT_CONFIG_GLOBAL": "/dev/null"})


def repository(folder, message):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "README.md").write_text("# " + message + "\n")
    git(folder, "init", "-q", "-b", "main")
    git(folder, "add", ".")
    git(folder, "commit", "-q", "-m", message)


@pytest.fixture
def home_server(server_env, workdir):
    assert CHROMIUM.exists(), "chromium is installed by scripts/install-deps"
    # A project of its own holding the shipped front end (and so the shipped bookmark defaults).
    project = workdir / "project"
    (project / "app").mkdir()
    for name in ("static", "templates"):
        (project / "app" / name).symlink_to(ROOT / "frontend" / name)
    repository(project, "the project's first commit")
    repository(Path(server_env["HOME"]) / "work" / "repo", "picked repository")
    (Path(server_env["HOME"]) / "work" / "other").mkdir()

    apps = workdir / "apps"
    write_app(apps, "live", {"id": "live", "name": "Live", "readiness_support": "pipe",
                             "entrypoints": {"backend_blueprint": "main.py"}},
              worker=worker_entry("pipe", {"TEST_READINESS": "pipe"}))
    write_app(apps, "flaky", {"id": "flaky", "name": "Flaky", "readiness_support": True,
                              "entrypoints": {"backend_blueprint": "main.py"}})
    write_app(apps, "shell", {"id": "shell", "name": "Shell", "proxy_shell": {
        "start_path": "/", "health_path": "/healthz",
        "rewrite": {"content_types": ["text/html", "javascript", "text/css"],
                    "absolute_root_paths": ["/static/", "/socket.io/"], "css_root_paths": ["/fonts/"]},
        "socketio": {"enabled": True, "inject_path": True, "namespace_marker": "io({"},
    }}, worker={"backend": "proc", "command": ["/usr/bin/node", str(HERE / "proxy_shell_app.js")],
                "env": {"ZV_APP_WORKER_PORT": "${free_port}"}})
    write_app(apps, "code", {"id": "code_zov", "name": "Code"})
    srv = start_apps_server(server_env, project, [apps])
    # Read only when the page asks for a reload.
    write_app(apps, "later", {"id": "later", "name": "Later"})
    srv.project = project
    yield srv
    if srv.proc.poll() is None:
        srv.stop()
    for record in velmor_records(server_env["HOME"]):
        if isinstance(record.get("pid"), int) and record.get("status") == "running" and pid_alive(record["pid"]):
            kill_pid(record["pid"])


def test_the_home_page_in_chromium(home_server, server_env):
    project = str(home_server.project)
    picked = str(Path(server_env["HOME"]) / "work" / "repo")
    out = subprocess.run([shutil.which("node") or "node", str(HERE / "browser" / "home_page.mjs"), home_server.url,
                          json.dumps({"project": project, "picked": ["work", "repo"]}), str(ARTIFACTS)],
                         cwd=ROOT, capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr + out.stdout
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["errors"] == []
    assert seen["sockets"][0] == "/ws/apps"

    # Listed from the socket's snapshot, in the registry's order, with their state.
    assert sorted(seen["apps"]) == ["code_zov", "flaky", "live", "shell"]
    assert seen["stoppedState"] == "stopped"
    # Started and quit through the routes, each change shown as it came, without a reload.
    assert seen["readyState"] == "running · ready" and seen["quitEnabled"] is True
    assert seen["quitState"] == "stopped"
    assert "POST /api/apps/live/start" in seen["posts"] and "POST /api/apps/live/quit" in seen["posts"]
    assert seen["reported"] == 200
    assert (seen["failedState"], seen["failedNote"]) == ("stopped · failed", "failed: the model did not load")
    assert "POST /api/apps/reload" in seen["posts"]
    assert seen["reloadMessage"] == "Catalog reloaded: 5 apps."
    assert seen["sameDocument"] is True

    # The defaults shipped with the front end seeded the fresh data folder's list.
    shipped = json.loads((ROOT / "frontend" / "static" / "bookmarks.json").read_text())
    assert seen["seeded"] == shipped and shipped
    assert seen["projectGit"] == "main · " + git_short(project) + " · the project's first commit"
    assert seen["upAtHome"] is True and seen["siblings"] == ["other", "repo"]
    assert seen["pickedPath"] == picked
    assert seen["pickedGit"].startswith("main · ") and seen["pickedGit"].endswith(" · picked repository")
    assert seen["pickerHidden"] is True
    assert seen["bookmarks"] == [entry["path"] for entry in shipped] + [project, picked]
    assert seen["afterRemove"] == [entry["path"] for entry in shipped] + [project]
    assert seen["stored"] == {"ok": True, "data": shipped + [{"name": "project", "path": project}]}
    assert seen["codeUrl"] == "/app/code_zov"

    assert seen["dashboardUrl"] == "/zez/"
    assert seen["frameSrc"] == "/api/app/shell/proxy/"
    assert seen["shellState"] == "ready"


def git_short(folder):
    return subprocess.run(["git", "rev-parse", "--short=7", "HEAD"], cwd=folder, check=True, capture_output=True,
                          text=True).stdout.strip()
