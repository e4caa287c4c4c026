import pytest

from app.apps.code_zov import socketio_gateway
from app.tests.worker_core.support import RecordingBridge


@pytest.fixture
def bridge(monkeypatch):
    """The app's socket server attached to a bridge that records what it is asked to send."""
    recording = RecordingBridge()
    monkeypatch.setattr(socketio_gateway.CODE_ZOV_SIO, "_bridge", None)
    socketio_gateway.CODE_ZOV_SIO.attach(recording)
    return recording
