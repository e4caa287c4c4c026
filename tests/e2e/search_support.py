"""rg as the oracle of the search tests: run as the worker's search sees the project (the same home,
no configuration file, its input closed so that it never reads that in place of the project); and
files whose search runs long enough to be stopped."""

import subprocess

# Each line of the slow files makes the expression try every way of matching its 22 a's (some 4 million
# steps, under the engine's limit), so that a search of them takes many seconds: long enough to stop.
SLOW_QUERY = "^(a|a)*b"
SLOW_FILES = {f"slow/{i:03}.txt": ("a" * 22 + "xb\n") * 10 for i in range(200)}


def rg(home, project, *args):
    out = subprocess.run(["rg", "--no-config", *args], cwd=project, capture_output=True, text=True, timeout=60,
                         stdin=subprocess.DEVNULL, env={"HOME": str(home), "PATH": "/usr/bin:/bin"})
    assert out.returncode in (0, 1), out.stderr
    return out.stdout


def rg_counts(home, project, *args):
    """Matches per file, as rg --count-matches counts them."""
    lines = rg(home, project, "--count-matches", *args).splitlines()
    return {path: int(count) for path, _, count in (line.rpartition(":") for line in lines)}
