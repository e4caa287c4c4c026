"""The shipped front end in a real browser: headless Debian chromium driven by playwright-core
loads the index page and an app shell page, which register no service worker. Screenshots are
kept in a folder of their own per run ("browser-" and a random part) inside the test-artifact folder
(ZOV_TEST_ARTIFACTS, else build/test-artifacts), so parallel runs do not overwrite each other's."""

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from apps_support import start_apps_server, write_app
from conftest import ROOT

CHROMIUM = Path("/usr/bin/chromium")
SCRIPT = ROOT / "tests" / "e2e" / "browser" / "frontend_check.mjs"
ARTIFACTS_ROOT = Path(os.environ.get("ZOV_TEST_ARTIFACTS", ROOT / "build" / "test-artifacts"))


def test_index_and_app_shell_in_chromium(server_env, workdir):
    assert CHROMIUM.exists(), "chromium is installed by scripts/install-deps"
    assert (ROOT / "node_modules" / "playwright-core").is_dir(), "playwright-core is installed by npm ci"
    apps_dir = workdir / "apps"
    write_app(apps_dir, "notes", {"id": "notes"})
    ARTIFACTS_ROOT.mkdir(parents=True, exist_ok=True)
    artifacts = Path(tempfile.mkdtemp(prefix="browser-", dir=ARTIFACTS_ROOT))
    (workdir / "no_apps").mkdir()
    index_server = start_apps_server(server_env, ROOT, [workdir / "no_apps"])
    (workdir / "home2").mkdir()
    shell_server = start_apps_server(dict(server_env, HOME=str(workdir / "home2")), ROOT, [apps_dir])
    try:
        out = subprocess.run(
            [shutil.which("node") or "node", str(SCRIPT), index_server.url + "/", shell_server.url + "/app/notes",
             "notes", str(artifacts)],
            cwd=ROOT, capture_output=True, text=True, timeout=120)
    finally:
        index_server.stop()
        shell_server.stop()
    assert out.returncode == 0, out.stderr + out.stdout
    seen = json.loads(out.stdout.strip().splitlines()[-1])

    version = (ROOT / "frontend" / "editor_assets" / "version.txt").read_text().strip()
    assert seen["index"]["title"] == "zov workbench"
    assert seen["index"]["editorVersion"] == version
    assert "No apps available." in seen["index"]["apps"]
    assert seen["index"]["mentionsServiceWorker"] is False
    assert seen["index"]["serviceWorkers"] == []
    assert seen["shell"]["title"] == "notes · zov"
    assert seen["shell"]["rootAppId"] == "notes"
    assert seen["shell"]["wsOrigin"] == "ws://127.0.0.1:%d" % shell_server.port
    assert seen["shell"]["serviceWorkers"] == []
    assert (artifacts / "index.png").stat().st_size > 0
    assert (artifacts / "app_shell.png").stat().st_size > 0


def test_a_browser_drops_the_service_worker_an_earlier_version_registered(server_env, workdir):
    """The index served from a copy of the front end whose sw.js the test writes: an earlier worker
    that kept pages, then the shipped one."""
    root = workdir / "root"
    static = root / "app" / "static"
    shutil.copytree(ROOT / "app" / "static", static)
    for name in ("templates", "extensions"):
        (root / "app" / name).symlink_to(ROOT / "app" / name)
    (workdir / "no_apps").mkdir()
    server = start_apps_server(server_env, root, [workdir / "no_apps"])
    try:
        out = subprocess.run(["node", str(ROOT / "tests" / "e2e" / "browser" / "earlier_worker.mjs"), server.url + "/",
                              str(static / "js" / "sw.js"), str(ROOT / "app" / "static" / "js" / "sw.js")],
                             cwd=ROOT, capture_output=True, text=True, timeout=180)
    finally:
        server.stop()
    assert out.returncode == 0, out.stderr + out.stdout
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    registered = {"scope": server.url + "/", "kept": ["zov-pages-1"]}
    assert seen["registered"] == seen["registeredAgain"] == registered
    assert seen["afterCheck"] == seen["afterLoad"] == {"registrations": [], "caches": []}
