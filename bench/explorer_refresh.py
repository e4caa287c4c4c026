#!/usr/bin/python3
"""The explorer's refresh after files change on disk, through the real zov-server and
code-zov-worker: from a `WorkspaceFilesChanged` fact for 200 changed files across 20 open
directories of 2,000 entries each to the last "explorer.list.updated" at a python3-socketio explorer
on "/rpc/explorer", beside `ls -f` of the same 21 directories plus `git status --porcelain` in the
same run; and the bootstrap of a connecting explorer (connect to the last listing) against the
same floor. Prints the ratios (above 1: the explorer is faster).

Run from the repository root once zov-server and code-zov-worker are built:
    bench/explorer_refresh.py [rounds]
"""

import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from code_app_bench import code_app, git
from explorer_rpc_support import ExplorerClient  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
DIRECTORIES, ENTRIES, CHANGED_PER_DIRECTORY = 20, 2000, 10
OPEN = [f"d{i:02}" for i in range(DIRECTORIES)]


def generate(repo):
    for name in OPEN:
        (repo / name).mkdir(parents=True)
        for j in range(ENTRIES):
            (repo / name / f"f{j}.txt").write_text("x\n")
    git(repo, "init", "-q", "-b", "main")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "base")


def changed_files(repo, round_number):
    paths = []
    for name in OPEN:
        for j in range(CHANGED_PER_DIRECTORY):
            path = repo / name / f"f{j}.txt"
            path.write_text(f"round {round_number}\n")
            paths.append(str(path))
    return paths


def floor(repo):
    start = time.perf_counter_ns()
    for directory in [repo, *(repo / name for name in OPEN)]:
        subprocess.run(["ls", "-f", str(directory)], check=True, stdout=subprocess.DEVNULL)
    git(repo, "status", "--porcelain")
    return time.perf_counter_ns() - start


PREPARE = """
import importlib
stores = importlib.import_module("app.apps.code_zov.stores")
stores.get_history_store().touch_project(ROOT_TEXT)
stores.get_history_store().set_active_project(ROOT_TEXT)
importlib.import_module("app.apps.code_zov.explorer.services.file_ops").set_project_root(ROOT_TEXT)
sidecar = importlib.import_module("app.apps.code_zov.project_sidecar").ProjectSidecar.load_or_create(ROOT_TEXT)
sidecar.set_open_directories(OPEN_LIST)
sidecar.save()
result = importlib.import_module("app.apps.code_zov.worker_services.event_bus").next_project_generation(ROOT_TEXT)
"""
PUBLISH = """
import importlib
bus = importlib.import_module("app.apps.code_zov.worker_services.event_bus")
await bus.publish(bus.build_event("WorkspaceFilesChanged", project_root=ROOT_TEXT,
                                  project_generation=bus.current_project_generation(ROOT_TEXT), source="bench",
                                  payload={"created_abs": [], "changed_abs": CHANGED, "deleted_abs": []}))
result = None
"""


def listings_after(client, mark, count):
    return client.wait_for(lambda sent: len([n for n in sent[mark:] if n["method"] == "explorer.list.updated"])
                           >= count, timeout=300)


def main():
    work = Path(tempfile.mkdtemp(prefix="zov-explorer-refresh-bench-"))
    repo = work / "repo"
    generate(repo)
    refresh, bootstrap = [], []
    with code_app(work) as (server, debug, _):
        debug.eval(PREPARE.replace("ROOT_TEXT", repr(str(repo))).replace("OPEN_LIST", repr(OPEN)))
        for _ in range(ROUNDS):
            start = time.perf_counter_ns()
            client = ExplorerClient(server.url, "client_benchrefresh0001")
            listings_after(client, 0, DIRECTORIES + 1)
            bootstrap.append(time.perf_counter_ns() - start)
            client.close()
        client = ExplorerClient(server.url, "client_benchrefresh0001")
        client.wait_method("explorer.watcher.config.updated", timeout=300)
        for round_number in range(ROUNDS):
            paths = changed_files(repo, round_number)
            mark = len(client.notifications)
            start = time.perf_counter_ns()
            debug.eval(PUBLISH.replace("ROOT_TEXT", repr(str(repo))).replace("CHANGED", repr(paths)))
            listings_after(client, mark, DIRECTORIES)
            refresh.append(time.perf_counter_ns() - start)
        client.close()
    floors = [floor(repo) for _ in range(ROUNDS)]
    ms = {name: statistics.median(values) / 1e6 for name, values in
          (("refresh", refresh), ("bootstrap", bootstrap), ("floor", floors))}
    print(f"{DIRECTORIES} open directories of {ENTRIES} entries; {DIRECTORIES * CHANGED_PER_DIRECTORY} changed files; "
          f"{ROUNDS} rounds each")
    print(f"fact to last listing:               median {ms['refresh']:.1f} ms")
    print(f"connect to last bootstrap listing:  median {ms['bootstrap']:.1f} ms")
    print(f"ls -f of 21 directories + git status: median {ms['floor']:.1f} ms")
    print(f"ratio refresh (floor / explorer): {ms['floor'] / ms['refresh']:.2f}; "
          f"bootstrap: {ms['floor'] / ms['bootstrap']:.2f}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
