"""rg as the oracle of the search tests: run as the worker's search sees the project (the same home,
no configuration file, its input closed so that it never reads that in place of the project)."""

import subprocess


def rg(home, project, *args):
    out = subprocess.run(["rg", "--no-config", *args], cwd=project, capture_output=True, text=True, timeout=60,
                         stdin=subprocess.DEVNULL, env={"HOME": str(home), "PATH": "/usr/bin:/bin"})
    assert out.returncode in (0, 1), out.stderr
    return out.stdout


def rg_counts(home, project, *args):
    """Matches per file, as rg --count-matches counts them."""
    lines = rg(home, project, "--count-matches", *args).splitlines()
    return {path: int(count) for path, _, count in (line.rpartition(":") for line in lines)}
