#!/usr/bin/python3
"""A git snapshot through the pipe: the code app's `get_snapshot` inside the real code-zov-worker
launched by zov-server, on a generated 50,000-file repository (200 files modified, 200 untracked,
index refreshed), beside `git status --porcelain=v2 -uall` run as a process on it in the same run.
The ratio is the CLI's time over the client's (above 1: the client is faster). Also the share of
reading the reply into its record (`_coerce_snapshot`) in the client's time.

Run from the repository root once zov-server and code-zov-worker are built:
    bench/app_git_snapshot.py [rounds] [directory]
A directory given is reused when it already holds the repository.
"""

import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

from code_app_bench import code_app, git

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
FILES, PER_DIRECTORY = 50000, 100


def file_name(i):
    return f"d{i // PER_DIRECTORY}/file{i % PER_DIRECTORY}.txt"


def generate(repo):
    """The repository of bench/git_status.cpp, made the same way."""
    repo.mkdir(parents=True)
    git(repo, "init", "-q", "-b", "main")
    stream = repo.parent / "status-import.txt"
    with stream.open("wb") as out:
        out.write(b"commit refs/heads/main\ncommitter Bench <b@x> 1 +0000\ndata 4\nbase\n")
        for i in range(FILES):
            content = f"file {i}\nsome content to hash\n".encode()
            out.write(f"M 100644 inline {file_name(i)}\ndata {len(content)}\n".encode() + content + b"\n")
    with stream.open("rb") as source:
        git(repo, "fast-import", "--quiet", stdin=source)
    stream.unlink()
    git(repo, "checkout", "-q", "-f", "main")
    for i in range(200):
        with (repo / file_name(i * 250)).open("a") as out:
            out.write("modified\n")
        folder = repo / f"new{i % 20}"
        folder.mkdir(exist_ok=True)
        (folder / f"untracked{i}.txt").write_text("new\n")
    time.sleep(1.5)  # past the racy second, then one status writes the refreshed index
    git(repo, "status", "--porcelain")


MEASURE = """
import importlib, time
git = importlib.import_module("app.apps.code_zov.worker_services.git_service")
pipe_runtime = importlib.import_module("app.libs.pipe_runtime")
def measure(root, rounds):
    snapshots, coercions = [], []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        snapshot = git.get_snapshot(root)
        snapshots.append(time.perf_counter_ns() - start)
    reply = pipe_runtime.call("git.snapshot.get", {"root": root, "includeStatus": True, "includeDecorations": True,
                                                   "untracked": "normal"}, target_nid=2200, target_name="service.git",
                              workspace_root=root, origin_name="code_zov.git")
    for _ in range(rounds):
        start = time.perf_counter_ns()
        git._coerce_snapshot(reply)
        coercions.append(time.perf_counter_ns() - start)
    return {"snapshots": snapshots, "coercions": coercions, "statuses": len(snapshot["statuses"])}
result = await asyncio.to_thread(measure, ROOT_TEXT, ROUNDS)
"""


def main():
    work = Path(tempfile.mkdtemp(prefix="zov-git-snapshot-bench-"))
    repo = Path(sys.argv[2]) if len(sys.argv) > 2 else work / "repo"
    if not (repo / ".git").is_dir():
        generate(repo)
    with code_app(work) as (server, debug, _):
        measured = {"snapshots": [], "coercions": []}
        remaining = ROUNDS
        while remaining > 0:  # a few rounds per evaluation, each bounded in time
            batch = min(remaining, 5)
            code = MEASURE.replace("ROOT_TEXT", repr(str(repo))).replace("ROUNDS", str(batch))
            value = debug.eval(code)
            measured["snapshots"] += value["snapshots"]
            measured["coercions"] += value["coercions"]
            statuses = value["statuses"]
            remaining -= batch
    cli = []
    for _ in range(ROUNDS):
        start = time.perf_counter_ns()
        git(repo, "status", "--porcelain=v2", "-uall")
        cli.append(time.perf_counter_ns() - start)
    client_ms = statistics.median(measured["snapshots"]) / 1e6
    coerce_ms = statistics.median(measured["coercions"]) / 1e6
    cli_ms = statistics.median(cli) / 1e6
    print(f"repository: {FILES} files, {statuses} statuses; {ROUNDS} rounds each")
    print(f"get_snapshot through the worker and server: median {client_ms:.1f} ms")
    print(f"git status --porcelain=v2 -uall:            median {cli_ms:.1f} ms")
    print(f"ratio (CLI / client): {cli_ms / client_ms:.2f}")
    print(f"_coerce_snapshot: median {coerce_ms:.2f} ms, {100 * coerce_ms / client_ms:.2f}% of get_snapshot")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
