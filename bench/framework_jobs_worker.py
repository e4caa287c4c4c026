"""The app worker of bench/framework_jobs.cpp: speaks the pipe on its standard input and output,
runs one phase given by the JSON file argv[1] and writes what it measured, as text, to its `report`.

Phases:
  search  content-search jobs at each concurrency beside as many `rg --json` at the same threads
  clone   a clone job beside `git clone` of the same URL
  slow    `concurrent` content-search jobs while reading the pipe slowly
"""
import json
import os
import select
import selectors
import statistics
import subprocess
import sys
import time

import msgpack

config = json.load(open(sys.argv[1]))
out = sys.stdout.buffer
stdin = sys.stdin.buffer.raw
unpacker = msgpack.Unpacker(raw=False, max_buffer_size=256 << 20)
report = open(config["report"], "w")
sent = 0
awaiting = set()  # ids of requests not answered yet
STALL_SECONDS = 60


def say(line=""):
    report.write(line + "\n")
    report.flush()


def request(method, params, workspace_root=None):
    global sent
    sent += 1
    envelope = {"jsonrpc": "2.0", "protocolVersion": 1, "kind": "request", "id": "r%d" % sent,
                "method": method, "originNid": 300, "originName": "worker", "params": params}
    if workspace_root:
        envelope["workspaceRoot"] = workspace_root
    out.write(msgpack.packb(envelope, use_bin_type=True))
    awaiting.add(envelope["id"])
    return envelope["id"]


def envelopes(slow=False):
    """(arrival time, envelope) as they are read; slow: 4 KiB reads with a pause before each."""
    while True:
        now = time.monotonic()
        for envelope in unpacker:
            if envelope.get("kind") in ("response", "error"):
                awaiting.discard(envelope.get("id"))
            yield now, envelope
        if slow:
            time.sleep(config["slow_pause"])
        if not select.select([stdin], [], [], STALL_SECONDS)[0]:
            sys.exit("nothing arrived for %d s (%d requests unanswered)" % (STALL_SECONDS, len(awaiting)))
        chunk = stdin.read(4096 if slow else 1 << 16)
        if not chunk:
            sys.exit("the pipe closed")
        unpacker.feed(chunk)


class Job:
    def __init__(self):
        self.first = None
        self.done = None
        self.sequences = []
        self.files = 0
        self.lines = 0
        self.params = None


def lost(sequences):
    """Numbers missing from 1..the highest seen."""
    return max(sequences) - len(set(sequences)) if sequences else 0


def our_search_jobs(count, slow=False):
    """Starts `count` content-search jobs at once; per job: first result, end, numbers, counts.
    A job is followed by its notifications, so a start reply the bridge dropped is only counted."""
    start = time.monotonic()
    for _ in range(count):
        request("search.content.start", {"query": config["query"], "searchThreads": config["threads"]},
                config["tree"])
    out.flush()
    jobs = {}
    ended = 0
    for now, envelope in envelopes(slow):
        kind = envelope.get("kind")
        if kind == "error":
            sys.exit("refused: %s" % json.dumps(envelope.get("error")))
        if kind == "notification" and envelope.get("method", "").startswith("search.job."):
            params = envelope["params"]
            job = jobs.setdefault(params["jobId"], Job())
            job.sequences.append(params["sequence"])
            method = envelope["method"]
            if method == "search.job.result":
                if job.first is None:
                    job.first = now - start
                for found in params["result"].get("files", []):
                    job.files += 1
                    job.lines += len(found.get("matches", []))
            elif method in ("search.job.done", "search.job.error"):
                if method == "search.job.error":
                    sys.exit("job failed: %s" % json.dumps(params))
                job.done = now - start
                job.params = params
                ended += 1
        if ended == count:
            return list(jobs.values())


def rg_searches(count):
    """`count` ripgrep processes at once; per process: first match, end, files and lines."""
    start = time.monotonic()
    command = ["rg", "--no-config", "--json", "-j", str(config["threads"]), config["query"], config["tree"]]
    selector = selectors.DefaultSelector()
    runs = []
    for _ in range(count):
        process = subprocess.Popen(command, stdout=subprocess.PIPE)
        run = {"process": process, "rest": b"", "job": Job()}
        runs.append(run)
        selector.register(process.stdout, selectors.EVENT_READ, run)
    open_streams = count
    while open_streams:
        for key, _ in selector.select():
            run = key.data
            data = os.read(key.fileobj.fileno(), 1 << 16)
            now = time.monotonic() - start
            job = run["job"]
            if not data:
                job.done = now
                selector.unregister(key.fileobj)
                open_streams -= 1
                continue
            lines = (run["rest"] + data).split(b"\n")
            run["rest"] = lines.pop()
            for line in lines:
                if line.startswith(b'{"type":"match"'):
                    job.lines += 1
                    if job.first is None:
                        job.first = now
                elif line.startswith(b'{"type":"begin"'):
                    job.files += 1
    for run in runs:
        run["process"].wait()
    return [run["job"] for run in runs]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def ms(seconds):
    return "%8.1f" % (seconds * 1000)


def search_phase():
    say("content search: query %r, %d threads per search, tree %s" % (config["query"], config["threads"], config["tree"]))
    rg_searches(1)  # warms the page cache for both
    say("%-6s %-30s %-30s %-46s %s" % ("jobs", "first result p50 ours/rg (x)", "done p50 ours/rg (x)",
                                        "done p50/p90/p99 ours | rg (ms)", "lost"))
    for count in config["concurrency"]:
        ours, theirs = [], []
        for _ in range(config["rounds"]):
            ours += our_search_jobs(count)
            theirs += rg_searches(count)
        for job in ours + theirs:
            if (job.files, job.lines) != (theirs[0].files, theirs[0].lines):
                sys.exit("counts differ: %d files %d lines against rg's %d files %d lines"
                         % (job.files, job.lines, theirs[0].files, theirs[0].lines))
        first = [statistics.median(j.first for j in jobs) for jobs in (ours, theirs)]
        done = [[j.done for j in jobs] for jobs in (ours, theirs)]
        middle = [statistics.median(d) for d in done]
        spread = ["/".join(ms(percentile(d, f)).strip() for f in (0.5, 0.9, 0.99)) for d in done]
        say("%-6d %s/%s %5.2f   %s/%s %5.2f   %-22s | %-21s %d" % (
            count, ms(first[0]), ms(first[1]), first[1] / first[0], ms(middle[0]), ms(middle[1]),
            middle[1] / middle[0], spread[0], spread[1], sum(lost(j.sequences) for j in ours)))
    say("(%d files with %d matching lines per search; %d rounds; ratios rg/ours, above 1: ours is faster)"
        % (theirs[0].files, theirs[0].lines, config["rounds"]))


def head(repository):
    return subprocess.run(["git", "-C", repository, "rev-parse", "HEAD"], capture_output=True, text=True,
                          check=True).stdout.strip()


def clone_phase():
    ours, theirs = [], []
    for round_ in range(config["rounds"]):
        target = os.path.join(config["work"], "job-%d" % round_)
        start = time.monotonic()
        request("git.clone.start", {"url": config["url"], "destination": target})
        out.flush()
        sequences = []
        for now, envelope in envelopes():
            if envelope.get("kind") == "error":
                sys.exit("refused: %s" % json.dumps(envelope.get("error")))
            if envelope.get("method") == "git.job.progress":
                params = envelope["params"]
                sequences.append(params["sequence"])
                if params["status"] != "running":
                    if params["status"] != "succeeded":
                        sys.exit("clone job ended %s: %s" % (params["status"], json.dumps(params.get("error"))))
                    ours.append(now - start)
                    break
        cli = os.path.join(config["work"], "cli-%d" % round_)
        start = time.monotonic()
        subprocess.run(["git", "clone", "-q", config["url"], cli], check=True)
        theirs.append(time.monotonic() - start)
        if head(target) != head(cli):
            sys.exit("the clones differ")
    ours, theirs = statistics.median(ours), statistics.median(theirs)
    say("clone of %s (%s): job %s ms, git clone %s ms, ratio %.2f (git/ours, median of %d; %d notifications lost)"
        % (config["url"], config["size"], ms(ours).strip(), ms(theirs).strip(), theirs / ours, config["rounds"],
           lost(sequences)))


def slow_phase():
    start = time.monotonic()
    jobs = our_search_jobs(config["concurrency"], slow=True)
    took = time.monotonic() - start
    waits = sum(j.params["requiredEventBackpressureCount"] for j in jobs)
    dropped = sum(j.params["optionalEventsDropped"] for j in jobs)
    failures = sum(j.params["requiredEventFailures"] for j in jobs)
    pages = sum(j.files for j in jobs)
    say("slow reader (4 KiB reads, %.0f ms apart): %d jobs, %d result pages in %.1f s; back-pressure waits %d, "
        "progress dropped %d, delivery failures %d, lost notifications %d"
        % (config["slow_pause"] * 1000, len(jobs), pages, took, waits, dropped, failures,
           sum(lost(j.sequences) for j in jobs)))


try:
    {"search": search_phase, "clone": clone_phase, "slow": slow_phase}[config["phase"]]()
    if awaiting:
        say("replies never received (dropped by the bridge while its writer queue was full): %d" % len(awaiting))
    say("END")
except SystemExit as failure:
    say("FAILED: %s" % failure)
    raise
