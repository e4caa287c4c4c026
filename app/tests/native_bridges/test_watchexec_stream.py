"""watchexec's JSON event lines turned into file-change notices and `WorkspaceFilesChanged` facts:
lines cut from chunks as the worker happens to deliver them (scripted here: a real worker cannot
pin chunk boundaries), the line limit, the tag rules, and the reader's end."""

import asyncio
import importlib
import json
import logging

import pytest

from app.apps.code_zov import watchexec_shell_manager as watchexec
from app.apps.code_zov.native_shells import OutputReader
from app.apps.code_zov.worker_services import event_bus
from app.tests.native_bridges.support import PipedOutput, ScriptedBridge, cancel, outcome, run

ROOT = "/p"


@pytest.fixture
def facts():
    importlib.reload(event_bus)  # fresh and unbound, whatever an earlier test in this process left
    seen = []

    async def record(event):
        seen.append(event)

    event_bus.subscribe("WorkspaceFilesChanged", record)
    yield seen
    event_bus.unsubscribe("WorkspaceFilesChanged", record)


def event(*tags):
    return {"tags": list(tags)}


def path(absolute):
    return {"kind": "path", "absolute": absolute, "filetype": "file"}


def fs(simple):
    return {"kind": "fs", "simple": simple, "full": "Any"}


def chunks_reader(chunks):
    """An output reader whose reads hand out `chunks`, then the worker's end of output."""
    output = PipedOutput(*chunks, RuntimeError("intelligence stdout closed"))
    bridge = ScriptedBridge(shell_read_fd=output.fd, shell_read_now=output.read_now)
    return bridge, OutputReader(bridge, 1)


def stream(domain, chunks):
    """Runs the reader loop over the chunks to its end and lets the notices' batch publish."""
    bridge, reader = chunks_reader(chunks)
    assert outcome(domain, run(domain, watchexec._stdout_reader_loop(reader, ROOT))) is None

    async def published():
        while watchexec._publish_tasks:
            await asyncio.gather(*watchexec._publish_tasks)

    outcome(domain, run(domain, published()))
    return bridge, reader


def lists(fact):
    return [fact.payload[key] for key in ("created_abs", "changed_abs", "deleted_abs")]


@pytest.mark.parametrize("evt, expected", [
    (event(path("/p/src/a.txt"), fs("create")), [["/p/src/a.txt"], [], []]),
    (event(path("/p/a"), fs("remove")), [[], [], ["/p/a"]]),
    (event(path("/p/a"), fs("modify")), [[], ["/p/a"], []]),
    (event(path("/p/a"), fs("access")), [[], ["/p/a"], []]),
    (event(path("/p/a"), fs("")), [[], ["/p/a"], []]),
    (event(path("/p/a")), [[], ["/p/a"], []]),
    (event(fs("create"), path("/p/first"), path("/p/last")), [["/p/last"], [], []]),
    (event(path("/p/a"), {"kind": "fs", "simple": 3}), [[], ["/p/a"], []]),
    (event(path("/p/a"), {"kind": "path", "absolute": 5}), None),
    (event(path(""), fs("create")), None),
    (event(fs("create")), None),
    ({"tags": {"kind": "path"}}, None),
    ({"tags": 7}, None),
    ([path("/p/a")], None),
    (5, None),
    (event("not an object", path("/p/b"), fs("remove")), [[], [], ["/p/b"]]),
])
def test_events_become_notices_by_their_last_tags(domain, facts, evt, expected):
    stream(domain, [json.dumps(evt).encode() + b"\n"])
    if expected is None:
        assert facts == []
    else:
        [fact] = facts
        assert lists(fact) == expected and fact.project_root == ROOT and fact.source.startswith("workspace_events")


def test_lines_are_cut_across_chunks_and_notices_of_a_burst_make_one_fact(domain, facts, capfd):
    a = json.dumps(event(path("/p/a"), fs("create"))).encode()
    b = json.dumps(event(path("/p/b"), fs("remove"))).encode()
    c = json.dumps(event(path("/p/c"), fs("modify"))).encode()
    stream(domain, [a + b"\n" + b[:10], b[10:] + b"\r\n   \n" + c[:5], b"", c[5:] + b"\n", b"not json\n", b"[1]\n"])
    [fact] = facts
    assert lists(fact) == [["/p/a"], ["/p/c"], ["/p/b"]]
    echoed = [line for line in capfd.readouterr().err.splitlines() if line.startswith("[watchexec] ")]
    assert echoed == ["[watchexec] " + a.decode(), "[watchexec] " + b.decode(), "[watchexec] " + c.decode(),
                      "[watchexec] not json", "[watchexec] [1]"]


@pytest.mark.parametrize("length, ends", [(65536, False), (65537, True)])
def test_a_line_over_the_limit_ends_the_stream(domain, facts, caplog, length, ends):
    line = json.dumps(event(path("/p/x"), fs("create"))).encode()
    padded = line + b" " * (length - len(line) - 1) + b"\r"
    assert len(padded) == length
    half = len(padded) // 2
    tail = json.dumps(event(path("/p/after"), fs("create"))).encode() + b"\n"
    with caplog.at_level(logging.WARNING, logger="watchexec_shell_manager"):
        bridge, reader = stream(domain, [padded[:half], padded[half:] + b"\n" + tail])
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if ends:
        assert facts == [] and warnings == ["[watchexec] stdout reader error: watchexec event exceeds line limit"]
    else:
        [fact] = facts
        assert lists(fact)[0] == ["/p/x", "/p/after"]
        assert warnings == ["[watchexec] stdout reader error: intelligence stdout closed"]
    assert reader.closed and bridge.count("shell_release") == 1


def test_cancellation_while_waiting_closes_the_reader_then_ends_cancelled(domain):
    output = PipedOutput()
    bridge = ScriptedBridge(shell_read_fd=output.fd, shell_read_now=output.read_now)
    reader = OutputReader(bridge, 1)
    task = run(domain, watchexec._stdout_reader_loop(reader, ROOT))

    async def waits():
        while reader.waiting is None:
            await asyncio.sleep(0)

    outcome(domain, run(domain, waits()))
    cancel(domain, task)
    assert isinstance(outcome(domain, task), asyncio.CancelledError)
    assert reader.closed and [call[0] for call in bridge.calls] == ["shell_read_fd", "shell_read_now",
                                                                    "shell_unsubscribe", "shell_release"]
    output.close()


@pytest.mark.parametrize("root, same", [
    ("{d}/project", True), ("{d}/link", True), ("{d}/project/sub/..", True), ("{d}/project/.", True),
    ("{d}/other", False),
])
def test_roots_naming_one_directory_share_a_label(tmp_path, root, same):
    (tmp_path / "project" / "sub").mkdir(parents=True)
    (tmp_path / "other").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "project")
    label = watchexec._label(watchexec._resolved_root(root.format(d=tmp_path)))
    assert len(label) == 27 and label.startswith("watchexec:code_zov:")
    assert (label == watchexec._label(watchexec._resolved_root(str(tmp_path / "project")))) is same
