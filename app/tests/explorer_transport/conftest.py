import pytest

from app.apps.code_zov import socketio_gateway
from app.apps.code_zov.explorer.transport import connection_manager as cm
from app.tests.worker_core.support import RecordingBridge


@pytest.fixture
def bridge(monkeypatch):
    """The app's socket server attached to a bridge that records what it is asked to send."""
    recording = RecordingBridge()
    monkeypatch.setattr(socketio_gateway.CODE_ZOV_SIO, "_bridge", None)
    socketio_gateway.CODE_ZOV_SIO.attach(recording)
    return recording


@pytest.fixture
def register(domain, monkeypatch):
    """A fresh connection register in place of the app's, its pulse stopped afterwards."""
    fresh = cm.ConnectionManager()
    monkeypatch.setattr(cm, "manager", fresh)
    yield fresh
    domain.call(fresh.stop_pulse)
