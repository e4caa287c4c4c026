"""What the code app's benchmarks share: zov-server with the code app started in a work folder of
their own, and git run without the user's or the system's configuration."""

import os
import subprocess
import sys
from contextlib import contextmanager
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from apps_support import Api, start_apps_server  # noqa: E402
from code_app_support import WORKER_DIR, RuntimeDebug, start_code_app  # noqa: E402
from conftest import base_env  # noqa: E402

GIT_ENV = {"HOME": "/nonexistent", "GIT_CONFIG_NOSYSTEM": "1", "PATH": "/usr/bin:/bin", "GIT_AUTHOR_NAME": "b",
           "GIT_AUTHOR_EMAIL": "b@x", "GIT_COMMITTER_NAME": "b", "GIT_COMMITTER_EMAIL": "b@x"}


def git(repo, *args, stdin=None):
    return subprocess.run(["/usr/bin/git", *args], cwd=repo, env=GIT_ENV, check=True, stdin=stdin,
                          stdout=subprocess.PIPE).stdout


@contextmanager
def code_app(work: Path, server_env: dict | None = None):
    """The code app under zov-server, home and runtime folders in work, `server_env` in the server's
    (and so the worker's) environment: (server, runtime debug, environment of the app's shells)."""
    (work / "home").mkdir(exist_ok=True)
    env = dict(base_env(work / "home"), PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_RUNTIME_DEBUG="1",
               ZOV_RUNTIME_HOME=str(work / "runtime"), ZOV_SERVER_PORT="0", **(server_env or {}))
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
    try:
        start_code_app(Api(server))
        server.runtime_dir = work / "runtime"
        yield server, RuntimeDebug(server, server.runtime_dir), env
    finally:
        server.stop()
