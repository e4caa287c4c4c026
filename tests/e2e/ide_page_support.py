"""What the IDE page tests share: a temporary git project, and a run of one scenario of a Chromium
driver (tests/e2e/browser/<driver>.mjs, built on ide_support.mjs) against the real server and worker.
Every run also fails on any console error, page error or failed request, and on a blank screenshot."""

import json
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

from conftest import ROOT

BROWSER = ROOT / "tests" / "e2e" / "browser"


def git(cwd, *args):
    return subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.com", *args], cwd=cwd, check=True,
                          capture_output=True, text=True, timeout=60).stdout


def git_project(root, files, message="start"):
    """A repository at `root` holding `files` (path to text, or bytes) in one commit on main."""
    for rel, content in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            (root / rel).write_bytes(content)
        else:
            (root / rel).write_text(content)
    git(root, "init", "-q", "-b", "main")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", message)
    return root


def watcher_mode(env, project, mode):
    """The project's stored file-watcher mode, written as the app writes its sidecar, before the app starts."""
    script = ("from app.apps.code_zov.project_sidecar import ProjectSidecar\nimport sys\n"
              "sidecar = ProjectSidecar.load_or_create(sys.argv[1])\n"
              "with sidecar.locked():\n    sidecar._data['watcher'] = {'mode': sys.argv[2], 'poll_interval_ms': 200}\n"
              "    sidecar.save()\n")
    subprocess.run(["/usr/bin/python3", "-c", script, str(project), mode], check=True, cwd=ROOT,
                   env={**env, "PYTHONPATH": str(ROOT)}, capture_output=True, timeout=60)


def node_check(script, cases):
    """What the node script tests/e2e/browser/<script> answers (one JSON line) for `cases`, given as JSON."""
    out = subprocess.run([shutil.which("node") or "node", str(BROWSER / script), json.dumps(cases)], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def drive(driver, server, project, scenario, asks=None, **extra):
    """Runs one scenario of `driver` ("ide_page", ...); its screenshots go to a folder beside the project,
    in the test's temporary folder. `asks` maps the names of the moves a scenario may ask for ("@ask
    <name>" lines) to what the test does; each answer goes back as a line. Answers what the scenario saw."""
    assert Path("/usr/bin/chromium").exists(), "chromium is installed by scripts/install-deps"
    artifacts = Path(tempfile.mkdtemp(prefix=f"screenshots-{scenario}-", dir=project.parent))
    config = {"url": server.url, "project": str(project), "artifacts": str(artifacts), **extra}
    with tempfile.TemporaryFile("w+") as errors:
        node = subprocess.Popen([shutil.which("node") or "node", str(BROWSER / f"{driver}.mjs"), scenario,
                                 json.dumps(config)], cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=errors, text=True)
        lines = []
        # A scenario that hangs is ended, as a run of its own would be.
        watchdog = threading.Timer(600, node.kill)
        watchdog.start()
        try:
            for line in node.stdout:
                if line.startswith("@ask "):
                    answer = (asks or {})[line[5:].strip()]()
                    node.stdin.write(f"{answer or 'done'}\n")
                    node.stdin.flush()
                else:
                    lines.append(line.rstrip("\n"))
            node.wait(timeout=60)
        finally:
            watchdog.cancel()
            if node.poll() is None:
                node.kill()
                node.wait()
        errors.seek(0)
        assert lines, errors.read()
    seen = json.loads(lines[-1])
    assert "failure" not in seen, seen["failure"] + "\n" + "\n".join(seen["problems"])
    assert seen["problems"] == [], "\n".join(seen["problems"])
    for name, shot in seen["shots"].items():
        # A rendered page has text and borders: more than a few colours.
        assert Path(shot["file"]).stat().st_size > 0 and shot["colours"] > 8, (name, shot)
    return seen
