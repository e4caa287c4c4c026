#!/usr/bin/python3
"""The explorer's history of a 100,000-commit repository with merges (made by `git fast-import`,
with a commit-graph written so that git is at its best), through the real code-zov-worker launched
by zov-server, driven by `explorer.history.*` requests of a python3-socketio explorer on
"/rpc/explorer": the time from `open` to the first "page" beside `git log --graph -n 100`, and every
page through `more` until `complete` beside `git log --graph --format=%H` of the whole history. The
ratios are the CLI's time over the explorer's (above 1: the explorer is faster). Also when the
statistics of the first page's commits were all final, counted from `open`.

Run from the repository root once zov-server and code-zov-worker are built:
    bench/explorer_history.py [rounds] [directory]
A directory given is reused when it already holds the repository.
"""

import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

from code_app_bench import code_app, git
from test_explorer_history import SocketExplorer, explorer_root  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
COMMITS, MERGE_EVERY, FILES = 100_000, 50, 200
FINAL = {"ready", "incomplete", "error"}


def generate(repo):
    """A main line where every 50th commit merges a side commit that branched three commits back."""
    repo.mkdir(parents=True)
    git(repo, "init", "-q", "-b", "main")
    stream = repo.parent / "history-import.txt"
    side = COMMITS + 1
    with stream.open("wb") as out:
        for n in range(1, COMMITS + 1):
            merged = None
            if n % MERGE_EVERY == 0 and n > 3:
                side += 1
                merged = side
                content = f"side {n}\n".encode()
                out.write(f"commit refs/heads/side\nmark :{side}\ncommitter B <b@x> {1_500_000_000 + 2 * n - 1} +0000\n"
                          f"data 4\nside\nfrom :{n - 3}\nM 100644 inline side/{n % FILES}.txt\n"
                          f"data {len(content)}\n".encode() + content + b"\n")
            content = f"line {n}\n".encode()
            out.write(f"commit refs/heads/main\nmark :{n}\ncommitter B <b@x> {1_500_000_000 + 2 * n} +0000\n"
                      f"data 6\ncommit\n".encode())
            if n > 1:
                out.write(f"from :{n - 1}\n".encode())
            if merged is not None:
                out.write(f"merge :{merged}\n".encode())
            out.write(f"M 100644 inline f{n % FILES}.txt\ndata {len(content)}\n".encode() + content + b"\n")
    with stream.open("rb") as source:
        git(repo, "fast-import", "--quiet", stdin=source)
    stream.unlink()
    git(repo, "checkout", "-q", "-f", "main")
    git(repo, "commit-graph", "write", "--reachable")


class TimedExplorer(SocketExplorer):
    """Keeps when each history notification arrived."""

    def _received(self, data):
        super()._received(data)
        if self.notes and "arrived_ns" not in self.notes[-1]:
            self.notes[-1]["arrived_ns"] = time.perf_counter_ns()


def timed(call):
    start = time.perf_counter_ns()
    call()
    return (time.perf_counter_ns() - start) / 1e6


def wait_until(test, timeout=600):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            raise TimeoutError("the explorer never saw it")
        time.sleep(0.0005)


def explore(explorer):
    """One round: open to the first page, every page to the end, first page's statistics final."""
    explorer.notes.clear()
    explorer.notifications.clear()
    start = time.perf_counter_ns()
    generation = explorer("explorer.history.open")["generation"]

    def pages():
        return [n for n in explorer.notes if n["kind"] == "page" and n["generation"] == generation]

    wait_until(lambda: pages())
    first_ms = (time.perf_counter_ns() - start) / 1e6
    first = {c["identity"] for c in pages()[0]["page"]["commits"]}
    paging = time.perf_counter_ns()
    replies = 1
    while not explorer("explorer.history.more", generation=generation)["complete"]:
        replies += 1
    wait_until(lambda: len(pages()) == replies + 1)
    all_ms = first_ms + (time.perf_counter_ns() - paging) / 1e6
    commits = sum(len(page["page"]["commits"]) for page in pages())

    finals: dict[str, int] = {}

    def settled():
        for note in list(explorer.notes):
            if (note["kind"] == "statistics" and note["generation"] == generation
                    and note["statistics"]["state"] in FINAL and note["statistics"]["commit_id"] in first):
                finals.setdefault(note["statistics"]["commit_id"], note["arrived_ns"])
        return len(finals) == len(first)

    wait_until(settled)
    statistics_ms = (max(finals.values()) - start) / 1e6
    explorer("explorer.history.close")
    return first_ms, all_ms, statistics_ms, commits


def main():
    work = Path(tempfile.mkdtemp(prefix="zov-explorer-history-bench-"))
    repo = Path(sys.argv[2]) if len(sys.argv) > 2 else work / "repo"
    if not (repo / ".git").is_dir():
        generate(repo)
    rounds = []
    with code_app(work) as (server, debug, _):
        explorer_root(debug, repo)
        explorer = TimedExplorer(server, "client_historybench01")
        for _ in range(ROUNDS):
            rounds.append(explore(explorer))
        explorer.sio.disconnect()
    first_cli = [timed(lambda: git(repo, "log", "--graph", "-n", "100")) for _ in range(ROUNDS)]
    all_cli = [timed(lambda: git(repo, "log", "--graph", "--format=%H")) for _ in range(ROUNDS)]
    first_ms = statistics.median(r[0] for r in rounds)
    all_ms = statistics.median(r[1] for r in rounds)
    statistics_ms = statistics.median(r[2] for r in rounds)
    print(f"repository: {rounds[0][3]} commits, a merge every {MERGE_EVERY}; {ROUNDS} rounds each")
    print(f"open to the first page:            median {first_ms:.1f} ms")
    print(f"git log --graph -n 100:            median {statistics.median(first_cli):.1f} ms")
    print(f"ratio (CLI / explorer), first page: {statistics.median(first_cli) / first_ms:.2f}")
    print(f"every page through more:           median {all_ms:.1f} ms")
    print(f"git log --graph --format=%H:       median {statistics.median(all_cli):.1f} ms")
    print(f"ratio (CLI / explorer), all pages: {statistics.median(all_cli) / all_ms:.2f}")
    print(f"first page's statistics all final: median {statistics_ms:.1f} ms after open")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
