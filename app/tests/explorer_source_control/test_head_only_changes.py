"""Every request that changes the index or the working tree is refused while the project is compared
against another base than HEAD, before the git service is asked; with HEAD selected it goes through."""

import asyncio
from pathlib import Path

import pytest

from app.apps.code_zov import stores
from app.apps.code_zov.explorer.context import ExplorerGitHandlerContext
from app.apps.code_zov.explorer.handlers import git_restore, source_control
from app.apps.code_zov.explorer.services import git_comparison
from app.libs import pipe_runtime
from app.tests.git_client.support import GitPeer, install_transport

HEAD_ONLY = "Return to HEAD view before staging, committing, or restoring files"
PREVIEW = {"path": "a.txt", "commit": "HEAD", "state": "modified", "staged": False, "delete": False}

CHANGES = [
    (source_control.stage, {"paths": ["a.txt"]}),
    (source_control.unstage, {"paths": ["a.txt"]}),
    (source_control.stage_all, {}),
    (source_control.unstage_all, {}),
    (source_control.commit, {"message": "m"}),
    (source_control.restore_preview, {"path": "a.txt"}),
    (source_control.apply_restore, {"preview": PREVIEW}),
    (git_restore.restore, {"paths": ["a.txt", "b.txt"]}),
]


class Bases:
    """The history store's diff base of each project, as `get_diff_base` answers it."""

    def __init__(self):
        self.bases = {}

    def get_diff_base(self, project_path):
        return self.bases.get(project_path)


@pytest.fixture
def bases(monkeypatch):
    store = Bases()
    monkeypatch.setattr(stores, "get_history_store", lambda: store)
    monkeypatch.setattr(git_comparison, "_cache", {})
    return store


@pytest.fixture
def git_requests():
    """The methods the git service was asked for; it answers each as done."""
    transport = install_transport()
    peer = GitPeer(transport)
    yield lambda: [envelope.method for envelope in transport.envelopes]
    peer.stop()
    pipe_runtime.close_transport("test over")


@pytest.fixture
def context(tmp_path):
    async def nothing(*args, **kwargs):
        pass
    return ExplorerGitHandlerContext(project_root=tmp_path, tracked_job_ids=set(), emit_personal=nothing,
                                     broadcast=nothing, broadcast_git_status=nothing, broadcast_git_decorations=nothing)


@pytest.mark.parametrize("handler, params", CHANGES, ids=lambda value: getattr(value, "__name__", ""))
@pytest.mark.parametrize("base", ["main", "0123abc", "head"])
def test_another_base_refuses_the_change_before_git_is_asked(bases, git_requests, context, handler, params, base):
    bases.bases[str(Path(context.project_root).resolve())] = base
    with pytest.raises(ValueError, match=f"^{HEAD_ONLY}$"):
        asyncio.run(handler(context, params))
    assert git_requests() == []


def test_with_head_selected_each_path_is_restored(bases, git_requests, context, bus, domain):
    restored = domain.run(git_restore.restore(context, {"paths": ["a.txt", "b.txt"]}))
    assert restored == {"restored": ["a.txt", "b.txt"]}
    assert [method for method in git_requests() if method == "git.restore"] == ["git.restore", "git.restore"]
