#!/usr/bin/python3
"""The boot snapshot through the real worker under zov-server: time to a full snapshot for 1 window
and for 8 windows asking at once (12 recent files, each window with its own file in the foreground),
and for the host-state scope, each beside a "ui.host.editorState.get" round trip on the same
connections as the floor, printed as ratios (above 1: the snapshot costs that many floors). The
8-to-1 ratio shows what the shared build saves: 8 alone would cost 8 builds.

Run from the repository root: /usr/bin/python3 bench/boot_snapshot.py [rounds]
(ZOV_SERVER_BIN picks the server binary; needs the built worker.)
"""

import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 30
FILES = 12
WINDOWS = 8


def at_once(clients, method, params):
    """Seconds until every client has its answer, all asking at the same moment."""
    barrier = threading.Barrier(len(clients) + 1)
    answers = [None] * len(clients)

    def ask(number):
        barrier.wait()
        answers[number] = clients[number].request(method, params)

    threads = [threading.Thread(target=ask, args=(n,)) for n in range(len(clients))]
    for thread in threads:
        thread.start()
    barrier.wait()
    started = time.perf_counter()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - started
    assert all("result" in answer for answer in answers), answers
    return elapsed


def median_ms(clients, method, params):
    return statistics.median(at_once(clients, method, params) for _ in range(ROUNDS)) * 1000


def main():
    from apps_support import Api, start_apps_server
    from code_app_support import WORKER_DIR, start_code_app
    from conftest import base_env
    from editor_channel_support import EditorClient, UiClient, make_active_project

    with tempfile.TemporaryDirectory(prefix="zov-bench-boot-snapshot-") as root:
        work = Path(root)
        (work / "home").mkdir()
        project = work / "project"
        project.mkdir()
        for number in range(FILES):
            (project / f"f{number}.py").write_text(f"# {number}\n")
        env = dict(base_env(work / "home"), PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_SERVER_PORT="0")
        make_active_project(env, project)
        server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
        clients = []
        try:
            start_code_app(Api(server))
            ids = [f"client_b{number:011d}" for number in range(WINDOWS)]
            for number in range(FILES):  # the recent files, then each window's own foreground
                editor = EditorClient(server.url, ids[number % WINDOWS])
                clients.append(editor)
                editor.request("editor.open", {"path": str(project / f"f{number}.py")})
            uis = [UiClient(server.url, client_id) for client_id in ids]
            clients.extend(uis)
            rows = [("full, 1 window", uis[:1], {}), ("full, 8 at once", uis, {}),
                    ("hostState, 1 window", uis[:1], {"scope": "hostState"})]
            print(f"boot snapshot; median of {ROUNDS} rounds, ms until every window has its answer")
            print(f"{'case':22} {'snapshot':>9} {'floor':>9} {'ratio':>7}")
            full = {}
            for name, group, params in rows:
                snapshot = median_ms(group, "ui.host.bootSnapshot.get", params)
                floor = median_ms(group, "ui.host.editorState.get", {})
                full[name] = snapshot
                print(f"{name:22} {snapshot:9.2f} {floor:9.2f} {snapshot / floor:7.2f}")
            print(f"8-at-once to 1: {full['full, 8 at once'] / full['full, 1 window']:.2f} (8 separate builds: 8)")
        finally:
            for client in clients:
                try:
                    client.close()
                except Exception:
                    pass
            server.stop()


if __name__ == "__main__":
    main()
