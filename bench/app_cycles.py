"""zov-server over many open and quit cycles of the code app (open, ready, one editor client and
request, quit, the worker gone): the server's memory every `step` cycles (jemalloc's count of
allocated bytes when the server offers it, and its resident size) and velmor's files left.

    /usr/bin/python3 bench/app_cycles.py [cycles] [step]

ZOV_SERVER_BIN picks the server (as the end-to-end tests do)."""

import os
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from app_cycles_support import allocated_bytes, open_and_quit, resident_bytes, velmor_files  # noqa: E402
from apps_support import Api, start_apps_server  # noqa: E402
from code_app_support import WORKER_DIR  # noqa: E402
from conftest import base_env  # noqa: E402
from editor_channel_support import make_active_project  # noqa: E402


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    step = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    with tempfile.TemporaryDirectory(prefix="zov-cycles-") as folder:
        work = Path(folder)
        (work / "home").mkdir()
        project = work / "proj"
        project.mkdir()
        (project / "main.py").write_text("print('hello')\n")
        env = dict(base_env(work / "home"), PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_RUNTIME_DEBUG="1",
                   ZOV_RUNTIME_HOME=str(work / "runtime"), ZOV_SERVER_PORT="0")
        make_active_project(env, project)
        server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
        api = Api(server)
        try:
            print("cycle  allocated_MB  rss_MB  records  logs  unrecorded_logs", flush=True)
            for cycle in range(1, cycles + 1):
                open_and_quit(api, server, project)
                if cycle == 1 or cycle % step == 0:
                    try:
                        allocated = f"{allocated_bytes(server, work / 'runtime') / 1e6:12.2f}"
                    except AssertionError:
                        allocated = f"{'-':>12}"  # a server without the allocator route
                    files = velmor_files(work / "home")
                    print(f"{cycle:5}  {allocated}  {resident_bytes(server.proc.pid) / 1e6:6.1f}  "
                          f"{files['records']:7}  {files['logs']:4}  {files['unrecorded logs']:15}", flush=True)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
