"""The start-up trace in child interpreters: the switch, the line format, spans, and a standard
error whose reader has gone."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
PRELUDE = f"""
import json, os, sys, time
sys.path.insert(0, {str(ROOT)!r})
from app.libs.runtime_startup_trace import StartupTrace
"""
# A fixed clock: the performance counter at 10.25 s, the wall clock at 1,700,000,000,123.456 ms.
FIXED_CLOCK = "time.perf_counter = lambda: 10.25\ntime.time_ns = lambda: 1_700_000_000_123_456_789\n"


def run(code: str, switch: str | None = "1", stderr=subprocess.PIPE) -> subprocess.CompletedProcess:
    env = {key: value for key, value in os.environ.items() if key != "ZOV_RUNTIME_DEBUG"}
    if switch is not None:
        env["ZOV_RUNTIME_DEBUG"] = switch
    return subprocess.run([sys.executable, "-c", PRELUDE + code], env=env, stdout=subprocess.PIPE, stderr=stderr,
                          text=True, timeout=60)


def lines(stderr: str) -> list[dict]:
    prefix = "[startup_timing] "
    assert all(line.startswith(prefix) for line in stderr.splitlines()), stderr
    return [json.loads(line[len(prefix):]) for line in stderr.splitlines()]


@pytest.mark.parametrize("switch,enabled", [
    (" TRUE ", True), ("On", True), ("1", True), ("yes", True), ("\tyes\n", True),
    ("2", False), ("enabled", False), ("", False), (None, False),
])
def test_the_switch(switch, enabled):
    child = run("trace = StartupTrace('boot')\nprint(trace.enabled)\ntrace.mark('a')\n"
                "with trace.span('b'):\n    pass\n", switch)
    assert child.stdout == f"{enabled}\n"
    assert len(lines(child.stderr)) == (3 if enabled else 0)


def test_the_exact_line():
    child = run(FIXED_CLOCK + "StartupTrace('boot', started=10.0).mark('démarrage.日本')\nprint(os.getpid())\n")
    pid = int(child.stdout)
    assert child.stderr == (
        '[startup_timing] {"appId": "boot", "pid": %d, "phase": "d\\u00e9marrage.\\u65e5\\u672c", '
        '"unixMs": 1700000000123, "sinceEntryMs": 250.0, "elapsedMs": null, "outcome": "ok"}\n' % pid
    )


def test_keywords_and_the_default_start():
    child = run("trace = StartupTrace('boot')\ntrace.mark('x', elapsed_ms=1.5, outcome='skipped')\n")
    (line,) = lines(child.stderr)
    assert (line["elapsedMs"], line["outcome"]) == (1.5, "skipped")
    assert 0 <= line["sinceEntryMs"] < 60_000


def test_a_failing_span_marks_begin_and_end_and_lets_the_failure_through():
    child = run(
        "trace = StartupTrace('boot')\n"
        "try:\n"
        "    with trace.span('dependency.wait'):\n"
        "        raise KeyError('gone')\n"
        "except KeyError as error:\n"
        "    print(repr(error))\n"
        "with trace.span('ok.phase'):\n"
        "    pass\n"
    )
    assert child.stdout == "KeyError('gone')\n"
    begin, end, ok_begin, ok_end = lines(child.stderr)
    assert (begin["phase"], begin["elapsedMs"], begin["outcome"]) == ("dependency.wait.begin", None, "ok")
    assert (end["phase"], end["outcome"]) == ("dependency.wait.end", "error")
    assert isinstance(end["elapsedMs"], float) and end["elapsedMs"] >= 0
    assert (ok_end["phase"], ok_end["outcome"]) == ("ok.phase.end", "ok")


def test_a_standard_error_whose_reader_has_gone():
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        child = run(
            "trace = StartupTrace('boot')\n"
            "trace.mark('lost')\n"
            "with trace.span('also.lost'):\n"
            "    value = 7\n"
            "print('returned', value, flush=True)\n"
            "os._exit(0)\n",
            stderr=write_end,
        )
    finally:
        os.close(write_end)
    assert child.stdout == "returned 7\n"
    assert child.returncode == 0
