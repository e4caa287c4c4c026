#!/usr/bin/python3
"""The draft diff (`compute_draft_diff`) beside GNU `diff` and `git diff --no-index` on the same
files in the same run, best of 5 each. Only time is compared: the algorithms differ (ours keeps
every line in the matching, the peers use Myers' algorithm). The peers are processes, so their
start-up time on two empty files is shown beside them. The cache hit (same path and texts within
two seconds) is timed too.

Run from the repository root: /usr/bin/python3 bench/draft_diff.py
"""

import glob
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from app.apps.code_zov import draft_diff_helper  # noqa: E402

ROUNDS = 5
MIB = 1048576


def source_text(size):
    """Python's own standard library as the source file: real code with its repeated lines."""
    text = ""
    for name in sorted(glob.glob("/usr/lib/python3.11/*.py")):
        text += Path(name).read_text(encoding="utf-8", errors="replace")
        if len(text) >= size:
            return text[:size]
    raise SystemExit("not enough source text under /usr/lib/python3.11")


def edited(text, edits):
    lines = text.splitlines(True)
    for n in range(edits):
        at = (n * 2 + 1) * len(lines) // (edits * 2)
        lines[at] = f"    edited_{n} = True\n"
    return "".join(lines)


def best(function):
    times = []
    for _ in range(ROUNDS):
        started = time.perf_counter()
        function()
        times.append(time.perf_counter() - started)
    return min(times)


def ours(old, new):
    def run():
        draft_diff_helper._DRAFT_CACHE.clear()
        return draft_diff_helper.compute_draft_diff("/bench/f.py", new, old)
    return run


def peer(command, old_path, new_path):
    # Both peers exit with 1 when the files differ.
    return lambda: subprocess.run([*command, str(old_path), str(new_path)], stdout=subprocess.DEVNULL, check=False)


PEERS = {"diff": ["diff"], "git": ["git", "diff", "--no-index", "--no-color", "--no-ext-diff"]}


def main():
    one_mib = source_text(MIB)
    cases = [("1 MiB source, 1 edit", one_mib, edited(one_mib, 1)),
             ("1 MiB source, 20 edits", one_mib, edited(one_mib, 20)),
             ("200 KB source, 5 edits", one_mib[:200_000], edited(one_mib[:200_000], 5)),
             ("30 KiB of one repeated line", "}\n" * 15360, "}\n" * 7680 + "{\n" + "}\n" * 7679)]
    with tempfile.TemporaryDirectory(prefix="draft-diff-bench-") as folder:
        empty_a, empty_b = Path(folder, "empty_a"), Path(folder, "empty_b")
        empty_a.write_text("")
        empty_b.write_text("")
        start_up = {name: best(peer(command, empty_a, empty_b)) for name, command in PEERS.items()}
        print(f"peer start-up on empty files: diff {start_up['diff'] * 1e3:.1f} ms, "
              f"git diff --no-index {start_up['git'] * 1e3:.1f} ms")
        print(f"{'case':32} {'ours ms':>9} {'diff ms':>9} {'git ms':>9} {'ours/diff':>10} {'ours/git':>9}  result")
        for label, old, new in cases:
            old_path, new_path = Path(folder, "old"), Path(folder, "new")
            old_path.write_text(old)
            new_path.write_text(new)
            result = ours(old, new)()
            outcome = result.get("error") or f"{len(result['hunks'])} hunks"
            mine = best(ours(old, new))
            peers = {name: best(peer(command, old_path, new_path)) for name, command in PEERS.items()}
            print(f"{label:32} {mine * 1e3:9.1f} {peers['diff'] * 1e3:9.1f} {peers['git'] * 1e3:9.1f} "
                  f"{mine / peers['diff']:10.1f} {mine / peers['git']:9.1f}  {outcome}")
        # An entry is served for two seconds from the start of its computation, so the hit is timed
        # on the 200 KB case, whose diff takes well under that.
        draft_diff_helper._DRAFT_CACHE.clear()
        old, new = cases[2][1], cases[2][2]
        draft_diff_helper.compute_draft_diff("/bench/f.py", new, old)
        hit = best(lambda: draft_diff_helper.compute_draft_diff("/bench/f.py", new, old))
        print(f"cache hit (200 KB source): {hit * 1e6:.1f} us")


if __name__ == "__main__":
    main()
