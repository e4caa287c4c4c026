"""Opening a file that lies outside the active project over the editor channel: the answer hands it
to the read-only view of the requesting client's UI, which receives the text and where it lives."""

import hashlib
import os
import re

import pytest

from app.tests.editor_rpc.channel import A, B

UI = "/ui_ipc"


@pytest.fixture
def outside(tmp_path):
    folder = tmp_path / "elsewhere"
    folder.mkdir()
    path = folder / "notes.toml"
    path.write_text("[tool]\nname = 'x'\n")
    return path


def connected(channel):
    channel.connect("a1", A)
    channel.connect("u1", A, namespace=UI)
    channel.connect("u2", B, namespace=UI)


def test_a_file_outside_goes_to_the_clients_read_only_view(channel, outside):
    connected(channel)
    answer = channel.request("a1", "editor.open", {"path": str(outside)})["result"]
    assert answer == {"path": str(outside), "source_client": A, "request_id": answer["request_id"],
                      "state": "external_sidebar"}
    [shown] = channel.notified("u1", "ui.externalDocument.opened", namespace=UI)
    assert shown["path"] == str(outside) and shown["directory"] == str(outside.parent)
    assert shown["content"] == outside.read_text() and shown["readOnly"] is True
    assert shown["sha256"] == hashlib.sha256(outside.read_bytes()).hexdigest()
    assert shown["requestId"] == answer["request_id"]
    assert channel.notified("u2", "ui.externalDocument.opened", namespace=UI) == []
    assert channel.notified("a1", "editor.file.opened") == []


def test_a_link_in_the_project_that_points_outside_opens_its_target(channel, project, outside):
    os.symlink(outside, project / "linked.toml")
    connected(channel)
    answer = channel.request("a1", "editor.open", {"path": str(project / "linked.toml")})["result"]
    assert answer["state"] == "external_sidebar" and answer["path"] == str(outside)
    assert [p["path"] for p in channel.notified("u1", "ui.externalDocument.opened", namespace=UI)] == [str(outside)]


def test_a_save_outside_the_project_stays_refused(channel, outside):
    connected(channel)
    answer = channel.request("a1", "editor.save", {"path": str(outside), "content": "changed"})["result"]
    assert answer["ok"] is False and answer["error"] == "outside_project"
    assert outside.read_text() == "[tool]\nname = 'x'\n"


REFUSED = [
    ("binary", lambda folder: _write(folder / "a.png", b"\x89PNG"), -32602, "editor_document_rejected:"),
    ("too large", lambda folder: _write(folder / "big.log", b"x" * 384_001), -32602, "editor_document_rejected:"),
    ("missing", lambda folder: str(folder / "none.txt"), -32603, None),
    ("a fifo", lambda folder: _fifo(folder / "pipe.txt"), -32602, None),
    ("a process's environment", lambda folder: "/proc/self/environ", -32602, r"/proc/\d+/environ is not a document$"),
]


def _write(path, data):
    path.write_bytes(data)
    return str(path)


def _fifo(path):
    os.mkfifo(path)
    return str(path)


@pytest.mark.parametrize("case, make, code, message", REFUSED, ids=[case for case, *_ in REFUSED])
def test_what_the_view_refuses(channel, outside, case, make, code, message):
    connected(channel)
    path = make(outside.parent)
    channel.rpc("a1", {"jsonrpc": "2.0", "id": 7, "method": "editor.open", "params": {"path": path}})
    answer = channel.to("a1")[-1]
    assert answer["error"]["code"] == code, answer
    if message:
        assert re.match(message, answer["error"]["message"]), answer
    assert channel.notified("u1", "ui.externalDocument.opened", namespace=UI) == []
