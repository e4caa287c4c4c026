#!/usr/bin/python3
"""An explorer listing inside the real code-zov-worker launched by zov-server: `list_dir` of a
10,000-entry directory (a fifth of them folders) in a repository with 20,000 changed paths, warm
(git snapshot cached) and cold (cache marked dirty, so the status is read first), beside
`ls -f` plus `git status --porcelain` of the same directory in the same run; and the same listing
with its decorations asked through the whole stack: a python3-socketio explorer on "/rpc/explorer"
through the server's proxy, the worker, the app and `fs.listDirectory` over the pipe, warm (the
"explorer.list" request) and cold (cache marked dirty, then "explorer.git.statuses" and
"explorer.list"). Prints the ratios (above 1: the explorer is faster) and the split of a warm
listing (pipe listing, conversion, and the rest of the request: transport and acknowledgement).

Run from the repository root once zov-server and code-zov-worker are built:
    bench/explorer_listing.py [rounds] [directory]
A directory given is reused when it already holds the repository.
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

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
ENTRIES, CHANGED = 10000, 20000


def generate(repo):
    """big/ holds ENTRIES entries: every fifth a folder with 9 files, the rest files; CHANGED of
    the committed files are then modified."""
    repo.mkdir(parents=True)
    git(repo, "init", "-q", "-b", "main")
    paths = []
    for i in range(ENTRIES):
        if i % 5 == 0:
            paths += [f"big/dir{i}/f{j}.txt" for j in range(9)]
        else:
            paths.append(f"big/file{i}.txt")
    stream = repo.parent / "listing-import.txt"
    with stream.open("wb") as out:
        out.write(b"commit refs/heads/main\ncommitter Bench <b@x> 1 +0000\ndata 4\nbase\n")
        for path in paths:
            content = f"{path}\n".encode()
            out.write(f"M 100644 inline {path}\ndata {len(content)}\n".encode() + content + b"\n")
    with stream.open("rb") as source:
        git(repo, "fast-import", "--quiet", stdin=source)
    stream.unlink()
    git(repo, "checkout", "-q", "-f", "main")
    for path in paths[:CHANGED]:
        with (repo / path).open("a") as out:
            out.write("changed\n")
    time.sleep(1.5)  # past the racy second, then one status writes the refreshed index
    git(repo, "status", "--porcelain")


MEASURE = """
import importlib, time
file_ops = importlib.import_module("app.apps.code_zov.explorer.services.file_ops")
client = importlib.import_module("app.apps.code_zov.explorer.services.fs_service_client")
git = importlib.import_module("app.apps.code_zov.worker_services.git_service")
def measure(root, rounds):
    file_ops.set_project_root(root)
    out = {"warm": [], "cold": [], "pipe": [], "convert": []}
    for _ in range(rounds):
        git.mark_status_cache_dirty(root)
        start = time.perf_counter_ns()
        git.get_statuses_for_root(root)
        listing = file_ops.list_dir("big")
        out["cold"].append(time.perf_counter_ns() - start)
        start = time.perf_counter_ns()
        listing = file_ops.list_dir("big")
        out["warm"].append(time.perf_counter_ns() - start)
        start = time.perf_counter_ns()
        raw = client.list_directory("big")
        out["pipe"].append(time.perf_counter_ns() - start)
        start = time.perf_counter_ns()
        file_ops.explorer_listing_from_fs_directory_listing(raw)
        out["convert"].append(time.perf_counter_ns() - start)
    out["entries"] = len(listing["entries"])
    return out
result = await asyncio.to_thread(measure, ROOT_TEXT, ROUNDS)
"""


MARK_DIRTY = """
import importlib
importlib.import_module("app.apps.code_zov.worker_services.git_service").mark_status_cache_dirty(ROOT_TEXT)
result = None
"""


def request_rounds(url, debug, repo):
    """Nanoseconds per round of the listing through "/rpc/explorer", warm and cold."""
    debug.eval(f"import importlib\nimportlib.import_module('app.apps.code_zov.explorer.services.file_ops')"
               f".set_project_root({str(repo)!r})\nresult = None")
    client = ExplorerClient(url, "client_benchexplorer01")
    out = {"rpc_warm": [], "rpc_cold": []}
    try:
        client.wait_method("explorer.watcher.config.updated", timeout=120)
        for _ in range(ROUNDS):
            debug.eval(MARK_DIRTY.replace("ROOT_TEXT", repr(str(repo))))
            start = time.perf_counter_ns()
            assert "result" in client.request("explorer.git.statuses")
            assert "result" in client.request("explorer.list", {"path": "big"})
            out["rpc_cold"].append(time.perf_counter_ns() - start)
            start = time.perf_counter_ns()
            answer = client.request("explorer.list", {"path": "big"})
            out["rpc_warm"].append(time.perf_counter_ns() - start)
            assert len(answer["result"]["entries"]) == ENTRIES, answer.get("error")
    finally:
        client.close()
    return out


def main():
    work = Path(tempfile.mkdtemp(prefix="zov-explorer-listing-bench-"))
    repo = Path(sys.argv[2]) if len(sys.argv) > 2 else work / "repo"
    if not (repo / ".git").is_dir():
        generate(repo)
    measured = {"warm": [], "cold": [], "pipe": [], "convert": []}
    with code_app(work) as (server, debug, _):
        remaining = ROUNDS
        while remaining > 0:  # a few rounds per evaluation, each bounded in time
            batch = min(remaining, 2)
            value = debug.eval(MEASURE.replace("ROOT_TEXT", repr(str(repo))).replace("ROUNDS", str(batch)))
            for key in measured:
                measured[key] += value[key]
            entries = value["entries"]
            remaining -= batch
        requested = request_rounds(server.url, debug, repo)
    cli = []
    for _ in range(ROUNDS):
        start = time.perf_counter_ns()
        subprocess.run(["ls", "-f", str(repo / "big")], check=True, stdout=subprocess.DEVNULL)
        git(repo, "status", "--porcelain")
        cli.append(time.perf_counter_ns() - start)
    measured.update(requested)
    ms = {key: statistics.median(values) / 1e6 for key, values in measured.items()}
    cli_ms = statistics.median(cli) / 1e6
    print(f"directory: {entries} entries; {CHANGED} changed paths; {ROUNDS} rounds each")
    print(f"list_dir warm (snapshot cached):     median {ms['warm']:.1f} ms")
    print(f"list_dir cold (status read first):   median {ms['cold']:.1f} ms")
    print(f"ls -f + git status --porcelain:      median {cli_ms:.1f} ms")
    print(f"ratio warm (CLI / explorer): {cli_ms / ms['warm']:.2f}; cold: {cli_ms / ms['cold']:.2f}")
    print(f"explorer.list warm through the stack: median {ms['rpc_warm']:.1f} ms")
    print(f"statuses + list cold through it:     median {ms['rpc_cold']:.1f} ms")
    print(f"ratio through the stack warm: {cli_ms / ms['rpc_warm']:.2f}; cold: {cli_ms / ms['rpc_cold']:.2f}")
    print(f"split: pipe listing {ms['pipe']:.1f} ms, conversion {ms['convert']:.1f} ms, "
          f"request and acknowledgement {ms['rpc_warm'] - ms['warm']:.1f} ms")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
