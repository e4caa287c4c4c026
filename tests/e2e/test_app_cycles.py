"""What opening and quitting the code app again and again leaves in the server: its memory comes back
to what the first cycle left, and velmor keeps a bounded number of finished workers' files."""

import os

import pytest

from app_cycles_support import allocated_bytes, open_and_quit, velmor_files
from apps_support import Api, start_apps_server, wait_for
from code_app_support import WORKER_DIR, requires_worker
from conftest import ROOT
from editor_channel_support import make_active_project

pytestmark = requires_worker

KEPT = 20  # finished workers velmor keeps


@pytest.fixture
def cycling(server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    (project / "main.py").write_text("print('hello')\n")
    make_active_project(server_env, project)
    runtime = workdir / "runtime"
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_RUNTIME_DEBUG="1",
               ZOV_RUNTIME_HOME=str(runtime), FRAMEWORK_SHELLS_KEEP_FINISHED=str(KEPT))
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
    server.runtime_dir = runtime
    yield server, project
    if server.proc.poll() is None:
        server.stop()


@pytest.mark.long  # 300 cycles of the real worker
def test_three_hundred_cycles_leave_the_servers_memory_where_the_first_left_it(cycling, workdir):
    server, project = cycling
    api = Api(server)
    # The first cycles fill what is meant to stay: the finished workers velmor keeps, and the
    # allocator's per-thread caches (which it counts as allocated).
    for _ in range(KEPT):
        open_and_quit(api, server, project)
    first = allocated_bytes(server, server.runtime_dir)
    for _ in range(300 - KEPT):
        open_and_quit(api, server, project)
    last = allocated_bytes(server, server.runtime_dir)
    assert last - first < 2 * 1024 * 1024, (first, last)
    # Of the 300 finished workers, velmor keeps the newest 20 (a record and two logs each), once the
    # last one's release has pruned the one before; of the workers' own shells, at most the last one's.
    wait_for(lambda: velmor_files(workdir / "home")["records"] == KEPT)
    files = velmor_files(workdir / "home")
    assert files["logs"] == 2 * KEPT and files["unrecorded logs"] <= 2, files
