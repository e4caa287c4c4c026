"""Whole log lines: threads of an unbuffered interpreter writing at once, to standard output and
to standard error, each line arriving whole."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
THREADS = 8
LINES = 400
CHILD = f"""
import sys, threading
sys.path.insert(0, {str(ROOT)!r})
from app.libs.log_lines import log_line

to_stderr = sys.argv[1] == "stderr"
start = threading.Barrier({THREADS})

def writer(number):
    start.wait()
    for i in range({LINES}):
        # Lines of many lengths, some over a pipe's atomic size.
        log_line(f"<{{number}}:{{i}}:" + "x" * (i * 37 % 5000) + ">", stderr=to_stderr)

threads = [threading.Thread(target=writer, args=(n,)) for n in range({THREADS})]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_lines_from_many_threads_arrive_whole(stream):
    done = subprocess.run([sys.executable, "-u", "-c", CHILD, stream], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stderr if stream == "stderr" else done.stdout
    assert (done.stdout if stream == "stderr" else done.stderr) == ""
    assert out.endswith("\n")
    lines = out.split("\n")[:-1]
    expected = {f"<{n}:{i}:" + "x" * (i * 37 % 5000) + ">" for n in range(THREADS) for i in range(LINES)}
    torn = [line[:60] for line in lines if line not in expected]
    assert torn == []
    assert len(lines) == len(expected) and set(lines) == expected


def test_no_stream_writes_nothing():
    code = (f"import sys; sys.path.insert(0, {str(ROOT)!r}); from app.libs.log_lines import log_line; "
            "sys.stdout = None; log_line('gone'); sys.stderr.write('done')")
    done = subprocess.run([sys.executable, "-u", "-c", code], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "done")


# The log filter as the server reads SPDLOG_LEVEL, for the app's target: traces need debug or trace.
@pytest.mark.parametrize("spdlog_level,written", [
    (None, False),
    ("", False),
    ("info", False),
    ("debug", True),
    ("TRACE", True),
    (" warn , code_zov=debug ", True),
    ("debug,code_zov=info", False),
    ("warn,zov_server=debug", False),
    ("zov_server=debug", False),  # no directive for the app: nothing of it is written
    ("code_zov=trace", True),
    ("verbose", False),  # not a filter: the default, info
    ("debug,=info", False),
])
def test_traces_follow_the_log_filter(monkeypatch, capsys, spdlog_level, written):
    from app.libs import log_lines

    if spdlog_level is None:
        monkeypatch.delenv("SPDLOG_LEVEL", raising=False)
    else:
        monkeypatch.setenv("SPDLOG_LEVEL", spdlog_level)
    log_lines.traces_enabled.cache_clear()
    try:
        log_lines.trace_line("[probe] traced", stderr=True)
        log_lines.log_line("[probe] kept", stderr=True)
    finally:
        log_lines.traces_enabled.cache_clear()
    assert capsys.readouterr().err.splitlines() == (["[probe] traced"] if written else []) + ["[probe] kept"]

