#!/usr/bin/python3
"""code-zov-worker's resident memory after large inputs, and how much of it goes back: the code app
under zov-server, its worker's RSS idle (project open, an editor window connected), at the peak of
each load and 1, 5 and 10 s after it. The goal: RSS 10 s after within 2x of idle.

Loads, one after the other:
- "frames": editor windows send "rpc" messages of about 7.5 MiB whose params hold a 200,000-entry
  map (`editor.mirror.publish`, which the app refuses), `rounds` rounds of `clients` windows at once;
- "search": the app asks the framework for content searches of a tree whose every line matches
  (15,000 matches a search), `rounds` rounds of `clients` searches at once, the replies kept until
  the round ends.

Run by hand: bench/worker_memory.py [rounds] [clients]   (ZOV_SERVER_BIN / CODE_ZOV_WORKER_BIN pick
the binaries; MALLOC_CONF, LD_PRELOAD reach the worker through the server's environment)
"""

import sys
import tempfile
import threading
import time
from pathlib import Path

import msgpack

from code_app_bench import ROOT, code_app

sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from code_app_support import workers_of  # noqa: E402
from editor_channel_support import EditorClient, make_active_project  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 4
CLIENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
FILES, LINES = 30, 500

SEARCH = """
import concurrent.futures
from app.libs import pipe_runtime
def search(_):
    reply = pipe_runtime.call("search.content.get", {"root": tree, "query": "needle", "maxMatchesPerFile": 1 << 20},
                              timeout_seconds=300)
    return reply
with concurrent.futures.ThreadPoolExecutor(clients) as pool:
    replies = list(pool.map(search, range(clients)))
result = [sum(len(f["matches"]) for f in reply["files"]) for reply in replies]
del replies  # the namespace is kept alive by `search` in it until a collection
"""


def status(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) // 1024
    raise LookupError(field)


class Sampler:
    """The worker's largest RSS while a load runs, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0, True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.peak = max(self.peak, status(self.pid, "VmRSS"))
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def after(pid):
    seen, waited = [], 0
    for mark in (1, 5, 10):
        time.sleep(mark - waited)
        waited = mark
        seen.append(status(pid, "VmRSS"))
    return seen


def frames_load(server, project, editors):
    params = {"path": str(project / "main.py"),
              "entries": {f"entry_{n:07d}": f"value {n} of the mirror" for n in range(200_000)}}
    size = len(msgpack.packb({"jsonrpc": "2.0", "method": "editor.mirror.publish", "params": params}))
    for round_ in range(ROUNDS):
        starts = [len(editor.messages) for editor in editors]
        for number, editor in enumerate(editors):
            editor.send({"jsonrpc": "2.0", "id": 1000 * round_ + number, "method": "editor.mirror.publish",
                         "params": params})
        for editor, start in zip(editors, starts):
            # Every message is answered (a result or the refusal).
            with editor.changed:
                assert editor.changed.wait_for(lambda e=editor, s=start: any(
                    "result" in m or "error" in m for m in e.messages[s:]), 300), "no answer to a large message"
    return f"{ROUNDS} rounds of {len(editors)} messages of {size / 2**20:.1f} MiB"


def search_load(debug, tree):
    for _ in range(ROUNDS):
        counts = debug.eval_bound("", SEARCH, tree=str(tree), clients=CLIENTS)
        assert counts == [FILES * LINES] * CLIENTS, counts
    return f"{ROUNDS} rounds of {CLIENTS} searches of {FILES * LINES:,} matches"


def main():
    with tempfile.TemporaryDirectory(prefix="worker-memory-") as folder:
        work = Path(folder)
        project = work / "project"
        tree = project / "tree"
        tree.mkdir(parents=True)
        (project / "main.py").write_text("print('hello')\n")
        for f in range(FILES):
            (tree / f"file{f:03}.txt").write_text("".join(
                f"    let value_{n} = compute_needle_total(item_{n}, other_{f}) + offset; // line {n}\n"
                for n in range(LINES)))
        (work / "home").mkdir()
        from conftest import base_env
        make_active_project(base_env(work / "home"), project)
        with code_app(work) as (server, debug, _env):
            (worker,) = workers_of(server.proc.pid)
            editors = [EditorClient(server.url, f"client_bench{n:07d}") for n in range(CLIENTS)]
            for editor in editors:
                editor.wait(lambda m: m.get("method") == "editor.state.ssot")
            time.sleep(3)
            idle = status(worker, "VmRSS")
            print(f"worker idle: {idle} MB")
            print(f"{'load':<8} {'peak MB':>8} {'+1 s':>6} {'+5 s':>6} {'+10 s':>6} {'+10 s/idle':>11}  what")
            for name, load in (("frames", lambda: frames_load(server, project, editors)),
                               ("search", lambda: search_load(debug, tree))):
                sampler = Sampler(worker)
                what = load()
                peak = sampler.stop()
                later = after(worker)
                print(f"{name:<8} {peak:>8} {later[0]:>6} {later[1]:>6} {later[2]:>6} {later[2] / idle:>11.2f}  {what}")
            for editor in editors:
                editor.close()


if __name__ == "__main__":
    main()
