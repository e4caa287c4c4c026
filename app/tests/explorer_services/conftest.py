import pytest

from app.libs import pipe_runtime
from app.apps.code_zov.explorer import project_root_state
from app.tests.git_client.support import GitPeer, RecordedCalls, install_transport


@pytest.fixture
def transport():
    recording = install_transport()
    yield recording
    pipe_runtime.close_transport("test over")


@pytest.fixture
def calls(monkeypatch):
    return RecordedCalls(monkeypatch)


@pytest.fixture
def project(tmp_path, monkeypatch):
    root = tmp_path / "proj"
    root.mkdir()
    monkeypatch.setattr(project_root_state, "_project_root", root.resolve())
    return root.resolve()


@pytest.fixture
def fs_peer(transport):
    """Answers each file-service request with `answers[method]` (a callable of the params, or a value);
    mutations default to a completed result naming `changedPaths` ["x"]."""
    answers = {}

    def answer(method, params):
        given = answers.get(method)
        if callable(given):
            return given(params)
        if given is not None:
            return given
        return {"dto": "FsMutationResult", "version": 1, "root": params["root"], "ok": True,
                "changedPaths": ["x"], "absolutePaths": [params["root"] + "/x"]}

    peer = GitPeer(transport, answer)
    peer.answers = answers
    yield peer
    peer.stop()
