"""Seeded random runs of a person typing steadily into three files while what moves the keyboard or
takes the page away happens under the keys (tests/e2e/browser/typing_transitions_page.mjs): a reload,
Go to File, Go to Line, a tab's key, the worker killed, the server stopped and started again, another
window switching the project away and back, a server started again on the port from another folder.
Every mark typed is in the file it was typed for, once and whole, and in no other file (nor in the
other project's).

CI runs the fixed seeds below; any seed for any length:
    ZOV_TYPING_SEEDS=1234,99 ZOV_TYPING_STEPS=40 /usr/bin/python3 -m pytest tests/e2e/test_typing_through_transitions.py
"""

import os

import pytest

from code_app_support import requires_worker
from editor_channel_support import make_active_project
from ide_page_support import drive, git_project
from test_recovery_page import BUILD, start_script
from test_recovery_page import restartable  # noqa: F401 (a fixture, used by name)

pytestmark = requires_worker

FILES = {f"notes/f{n}.txt": "".join(f"line {line} of file {n}\n" for line in range(1, 41)) for n in range(3)}
SEEDS = [int(seed) for seed in os.environ.get("ZOV_TYPING_SEEDS", "11,23,37").split(",")]
STEPS = int(os.environ.get("ZOV_TYPING_STEPS", "10"))


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", FILES)


@pytest.fixture
def elsewhere(server_env, workdir):
    """Another project the app knows, with files of the same names."""
    folder = git_project(workdir / "elsewhere", FILES)
    make_active_project(server_env, folder)
    return folder


def taking_over(restartable, folder):
    """A server started with scripts/start from `folder` on the port, which takes it over; the moves
    after it stop, start and kill that one."""
    def take_over():
        old = restartable.server
        restartable.server = start_script(dict(restartable.env, BUILD_DIR=str(BUILD)), folder)
        assert old.proc.wait(timeout=60) == 0
    return take_over


@pytest.mark.long
@pytest.mark.parametrize("seed", SEEDS)
def test_every_mark_typed_through_the_moves_is_in_its_file_once_and_nowhere_else(elsewhere, restartable, project,
                                                                                  seed):
    seen = drive("typing_transitions_page", restartable, project, "typing", files=FILES, seed=seed, steps=STEPS,
                 elsewhere=str(elsewhere),
                 asks={"kill": restartable.kill_worker, "stop": restartable.stop, "start": restartable.start,
                       "takeover": taking_over(restartable, elsewhere)})
    assert all((elsewhere / rel).read_text() == text for rel, text in FILES.items())
    texts = seen["texts"]
    wrong = [(mark, rel, {other: text.count(mark) for other, text in texts.items() if text.count(mark)})
             for mark, rel in seen["marks"]
             if texts[rel].count(mark) != 1 or any(mark in text for other, text in texts.items() if other != rel)]
    typed = {rel: [line for line in text.splitlines() if "<" in line or ">" in line] for rel, text in texts.items()}
    assert not wrong, (seen["moves"], wrong, typed)
