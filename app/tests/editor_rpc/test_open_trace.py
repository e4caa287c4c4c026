"""The latency stages of an editor open, read from the metrics lines the app writes."""

import json

import pytest

from app.apps.code_zov import diagnostics_latency_metrics as metrics
from app.tests.editor_rpc.channel import A


@pytest.fixture
def metrics_on(monkeypatch):
    monkeypatch.setattr(metrics, "_METRICS", metrics.DiagnosticsLatencyMetrics(enabled=True))


def stages(text, request_id):
    lines = [json.loads(line) for line in text.splitlines() if line.startswith("{")]
    return [(line["stage"], line.get("error")) for line in lines
            if line.get("kind") == "open_stage" and line.get("request_id") == request_id]


def test_an_open_and_its_completion(channel, project, metrics_on, capfd):
    (project / "a.py").write_text("a")
    channel.connect("a1", A)
    capfd.readouterr()
    channel.request("a1", "editor.open", {"path": str(project / "a.py"), "request_id": "r1"})
    channel.request("a1", "editor.openComplete.publish", {"requestId": "r1"})
    assert stages(capfd.readouterr().out, "r1") == [
        ("backend_received", None), ("backend_file_read", None), ("backend_state_recorded", None),
        ("backend_editor_notification_enqueued", None), ("backend_open_state_enqueued", None),
        ("backend_open_complete_received", None), ("backend_open_complete_published", None)]


def test_a_refused_open_finishes_its_trace_failed(channel, project, metrics_on, capfd):
    (project / "b.png").write_bytes(b"\x89PNG")
    channel.connect("a1", A)
    capfd.readouterr()
    channel.rpc("a1", {"jsonrpc": "2.0", "id": 1, "method": "editor.open",
                       "params": {"path": str(project / "b.png"), "request_id": "r2"}})
    channel.settle()
    assert stages(capfd.readouterr().out, "r2") == [("backend_received", None),
                                                     ("backend_open_failed", "DocumentOpenRejectedError")]
    assert metrics._METRICS.open_trace_count == 0
