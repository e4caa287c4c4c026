import pytest

from app.libs import pipe_runtime
from app.tests.git_client.support import GitPeer, RecordedCalls, install_transport


@pytest.fixture
def transport():
    recording = install_transport()
    yield recording
    pipe_runtime.close_transport("test over")


@pytest.fixture
def peer(transport):
    answering = GitPeer(transport)
    yield answering
    answering.stop()


@pytest.fixture
def calls(monkeypatch):
    return RecordedCalls(monkeypatch)
