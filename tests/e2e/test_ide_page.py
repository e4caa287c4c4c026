"""The code app's IDE page in headless Debian chromium (playwright-core) against the real server and
worker, started as scripts/start starts them, on a temporary git repository: the page is driven as a
user drives it (tests/e2e/browser/ide_page.mjs) and what it did is checked on disk. Every scenario
also fails on any console error, page error or failed request, and on a blank screenshot."""

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from apps_support import Api
# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app, workers_of
from conftest import ROOT
from editor_channel_support import make_active_project

pytestmark = requires_worker

DRIVER = ROOT / "tests" / "e2e" / "browser" / "ide_page.mjs"
ARTIFACTS_ROOT = Path(os.environ.get("ZOV_TEST_ARTIFACTS", ROOT / "build" / "test-artifacts"))
FILES = {"README.md": "# demo\n", "src/main.py": "print('hello')\n", "src/util.py": "X = 1\n"}


def git(cwd, *args):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.com", *args], cwd=cwd, check=True,
                   capture_output=True, timeout=60)


@pytest.fixture
def project(workdir):
    root = workdir / "repo"
    for rel, text in FILES.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    (root / "logo.png").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(256)))
    (root / "big.txt").write_text("y" * 400_000)
    git(root, "init", "-q", "-b", "main")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "start")
    return root


def recent_project(env, project):
    """The history of the test's home with `project` among the recent projects, none active."""
    script = "from app.apps.code_zov.history_store import HistoryStore\nimport sys\nHistoryStore().touch_project(sys.argv[1])\n"
    subprocess.run(["/usr/bin/python3", "-c", script, str(project)], check=True, cwd=ROOT,
                   env={**env, "PYTHONPATH": str(ROOT)}, capture_output=True, timeout=60)


def drive(server, project, scenario, **extra):
    assert Path("/usr/bin/chromium").exists(), "chromium is installed by scripts/install-deps"
    ARTIFACTS_ROOT.mkdir(parents=True, exist_ok=True)
    artifacts = Path(tempfile.mkdtemp(prefix=f"ide-{scenario}-", dir=ARTIFACTS_ROOT))
    config = {"url": server.url, "project": str(project), "artifacts": str(artifacts), **extra}
    out = subprocess.run([shutil.which("node") or "node", str(DRIVER), scenario, json.dumps(config)], cwd=ROOT,
                         capture_output=True, text=True, timeout=600)
    lines = out.stdout.strip().splitlines()
    assert lines, out.stderr
    seen = json.loads(lines[-1])
    assert "failure" not in seen, seen["failure"] + "\n" + "\n".join(seen["problems"])
    assert seen["problems"] == []
    for name, shot in seen["shots"].items():
        # A rendered page has text and borders: more than a few colours.
        assert Path(shot["file"]).stat().st_size > 0 and shot["colours"] > 8, (name, shot)
    return seen


@pytest.fixture
def active(code_server, server_env, project):
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    return code_server


def test_main_road_pick_the_project_open_edit_and_save(code_server, server_env, project):
    recent_project(server_env, project)
    seen = drive(code_server, project, "main_road")
    assert seen["dirtyBeforeSave"] == "true"
    assert seen["disk"] == "print('hello')\nprint('road')\n" == (project / "src" / "main.py").read_text()
    assert seen["gitMark"] == "modified"


def test_a_conflict_offers_reload_and_overwrite(active, project):
    seen = drive(active, project, "conflict")
    assert "changed on disk" in seen["bar"]
    assert seen["reloaded"].startswith("theirs") and seen["diskAfterReload"] == "theirs\n"
    assert seen["dirtyAfterReload"] == "false"
    assert seen["diskAfterOverwrite"] == "theirs\nmine again\n" == (project / "src" / "main.py").read_text()


def test_unsaved_edits_survive_a_reload_as_the_draft(active, project):
    seen = drive(active, project, "reload_draft")
    assert "# demo" in seen["text"] and "a draft line" in seen["text"]
    assert seen["dirty"] == "true" and "restored" in seen["notice"]
    assert seen["disk"] == FILES["README.md"] == (project / "README.md").read_text()


def test_the_terminal_runs_commands_and_its_screen_comes_back(active, project):
    seen = drive(active, project, "terminal")
    assert (project / "made.txt").read_text() == "hi\n"
    assert "echo hi > made.txt" in seen["restored"]


def test_a_refused_file_shows_why_and_nothing_is_written(active, project):
    before = {name: (project / name).read_bytes() for name in ("logo.png", "big.txt")}
    seen = drive(active, project, "refused")
    assert seen["refusals"]["logo.png"] == "Not opened: .png files are binary."
    assert seen["refusals"]["big.txt"].startswith("Not opened: the file holds 400000 bytes")
    assert {name: (project / name).read_bytes() for name in before} == before


def test_a_killed_worker_is_shown_and_a_restart_reopens_the_file(active, project):
    (worker,) = workers_of(active.proc.pid)
    seen = drive(active, project, "killed", workerPid=worker)
    assert seen["stoppedText"] == "stopped"
    assert "print('hello')" in seen["text"]
    assert worker not in workers_of(active.proc.pid)


def test_the_page_is_usable_at_800_by_600(active, project):
    assert drive(active, project, "small")["fits"] is True
