import dataclasses
from pathlib import Path

import pytest

from app.apps.code_zov.explorer import context as ctx


async def emit(method, payload, reply_to=None):
    pass


async def nothing():
    pass


def mark(project_root=None):
    pass


ROOT = Path("/p")
BUILDERS = {
    ctx.ExplorerSearchReviewHandlerContext: lambda cid: ctx.ExplorerSearchReviewHandlerContext(
        ROOT, cid, emit, nothing, nothing, emit, mark, mark),
    ctx.ExplorerFileTreeHandlerContext: lambda cid: ctx.ExplorerFileTreeHandlerContext(
        ROOT, cid, emit, nothing, nothing),
    ctx.ExplorerGitHandlerContext: lambda cid: ctx.ExplorerGitHandlerContext(
        ROOT, set(), emit, emit, nothing, nothing, cid),
}


def test_git_context_defaults_to_no_client():
    assert ctx.ExplorerGitHandlerContext(ROOT, set(), emit, emit, nothing, nothing).client_instance_id == ""


@pytest.mark.parametrize("kind", list(BUILDERS))
@pytest.mark.parametrize("client", [None, 7, b"client"])
def test_a_client_id_must_be_text(kind, client):
    with pytest.raises(TypeError):
        BUILDERS[kind](client)


@pytest.mark.parametrize("job_ids", [[], ("a",), {"a": 1}, frozenset(), None])
def test_job_ids_must_be_a_set_held_by_reference(job_ids):
    with pytest.raises(TypeError):
        ctx.ExplorerGitHandlerContext(ROOT, job_ids, emit, emit, nothing, nothing)
    with pytest.raises(TypeError):
        ctx.ExplorerProjectHandlerContext(object(), job_ids, emit)


def test_records_cannot_change_but_share_their_job_set():
    jobs = set()
    git = ctx.ExplorerGitHandlerContext(ROOT, jobs, emit, emit, nothing, nothing, "c")
    project = ctx.ExplorerProjectHandlerContext(object(), jobs, emit)
    with pytest.raises(dataclasses.FrozenInstanceError):
        git.project_root = Path("/q")
    with pytest.raises(dataclasses.FrozenInstanceError):
        del project.tracked_job_ids
    assert git.project_root == ROOT
    project.tracked_job_ids.add("job-1")
    assert git.tracked_job_ids == {"job-1"}


def test_records_compare_by_value():
    first = ctx.ExplorerWatcherHandlerContext(ROOT, emit, emit)
    assert first == ctx.ExplorerWatcherHandlerContext(Path("/p"), emit, emit)
    assert first != ctx.ExplorerWatcherHandlerContext(Path("/q"), emit, emit)
    assert ctx.ExplorerPrefsHandlerContext(emit, emit) != ctx.ExplorerIntegrationHandlerContext(emit, emit)
    with pytest.raises(TypeError):
        ctx.ExplorerExtensionHandlerContext(ROOT)
