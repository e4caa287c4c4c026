"""Many threads on one project's sidecar through the history store and directly, as the open-state
store does from its pool threads; and processes killed in the middle of their saves."""

import concurrent.futures
import json
import os
import signal
import subprocess
import time

import pytest

from app.apps.code_zov.draft_index_sidecar import DraftIndexSidecar
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.tests.history_store.support import assert_durable_replace, traced
from app.tests.worker_core.support import PYTHON, ROOT, home_env

THREADS = 8
ROUNDS = 25


@pytest.fixture
def env(tmp_path, monkeypatch):
    for key, value in home_env(tmp_path).items():
        monkeypatch.setenv(key, value)
    (tmp_path / "home").mkdir()
    return tmp_path


def test_eight_threads_on_one_project_lose_nothing(env):
    store = HistoryStore()
    project = str(env / "proj")
    os.makedirs(project)

    def work(worker):
        revisions = []
        for n in range(ROUNDS):
            path = f"{project}/w{worker}/f{n}.py"
            store.upsert_cached_document(project, path, f"draft {worker} {n}", "base", "r", "s", "sr", 1, 2)
            assert store.update_file_scroll_line(project, path, n + 1) is True
            revisions.append(store.advance_document_revision(project, f"{project}/shared.py"))
            store.touch_file(project, path)
            # As the open state does: its own load, reload, change and save.
            sidecar = ProjectSidecar.load_or_create(project)
            sidecar.reload()
            sidecar.set_last_file(path)
            sidecar.save()
        return revisions

    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        revisions = [r for result in pool.map(work, range(THREADS)) for r in result]
    assert sorted(revisions) == list(range(1, THREADS * ROUNDS + 1))

    document = json.loads(ProjectSidecar.get_sidecar_path(project).read_text())
    expected = {f"{project}/w{w}/f{n}.py" for w in range(THREADS) for n in range(ROUNDS)}
    assert set(document["drafts"]) == expected
    assert {path: line for path, line in document["scroll_lines"].items()} == {
        f"{project}/w{w}/f{n}.py": float(n + 1) for w in range(THREADS) for n in range(ROUNDS)}
    assert document["document_revisions"][f"{project}/shared.py"] == THREADS * ROUNDS
    index = json.loads(DraftIndexSidecar.index_path(project).read_text())["files"]
    assert sorted(index) == sorted(expected)
    assert len(HistoryStore().list_projects()) == 1  # history.json parses and holds the project once
    leftovers = [p.name for p in ProjectSidecar.get_sidecar_path(project).parent.iterdir() if p.name.endswith(".tmp")]
    assert leftovers == []


def test_every_spelling_of_a_project_reaches_one_file(env):
    real = env / "home" / "real"
    real.mkdir()
    (env / "link").symlink_to(real)
    spellings = [str(env / "link"), str(real), "~/real", str(env / "home" / "x" / ".." / "real") + "/"]
    with concurrent.futures.ThreadPoolExecutor(len(spellings)) as pool:
        sidecars = list(pool.map(ProjectSidecar.load_or_create, spellings * 4))
    assert len({id(s) for s in sidecars}) == 1 and len({ProjectSidecar.get_sidecar_path(s) for s in spellings}) == 1
    assert not ProjectSidecar.get_sidecar_path(str(real)).parent.exists()  # nothing written yet
    store = HistoryStore()
    for n, spelling in enumerate(spellings):
        store.upsert_cached_document(spelling, f"/f{n}", "x", "y", "r", "s", "sr", 1, 2)
    assert len(store.list_project_drafts(str(real))) == 4
    assert [p.name.endswith(".json") for p in ProjectSidecar.get_sidecar_path(str(real)).parent.iterdir()] == [True, True]


CRASH_LOOP = """
import os, sys
from app.apps.code_zov.history_store import HistoryStore
store = HistoryStore()
project = sys.argv[1]
print("ready", flush=True)
n = 0
while True:
    n += 1
    store.upsert_cached_document(project, f"{project}/f{n % 7}.py", "x" * (n % 5000), "b", "r", "s", "sr", 1, 2)
    store.touch_file(project, f"{project}/f{n}.py")
    store.update_session_state({"n": n, "pad": "y" * (n % 3000)})
    store.clear_cached_document(project, f"{project}/f{(n + 3) % 7}.py")
"""


def test_processes_killed_mid_save_leave_whole_files(env):
    project = str(env / "proj")
    full_env = {**os.environ, **home_env(env), "PYTHONPATH": str(ROOT)}
    for round_ in range(5):
        child = subprocess.Popen([PYTHON, "-c", CRASH_LOOP, project], env=full_env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(0.05 + 0.07 * round_)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        data = env / "data" / "code_zov"
        files = [data / "history.json", *sorted((data / "projects").glob("*.json"))]
        assert len(files) == 3
        for path in files:
            assert isinstance(json.loads(path.read_bytes().decode("utf-8")), dict), path
        assert not list(data.rglob("*.unreadable-*"))


def test_each_save_flushes_the_file_renames_and_flushes_the_folder(env, tmp_path):
    lines = traced(f"""
        from app.apps.code_zov.history_store import HistoryStore
        store = HistoryStore()
        store.upsert_cached_document({str(env / 'p')!r}, "/f", "x", "y", "r", "s", "sr", 1, 2)
        store.touch_project({str(env / 'p')!r})
    """, home_env(env), tmp_path / "trace")
    data = str(env / "data" / "code_zov")
    assert_durable_replace(lines, f"{data}/history.tmp", f"{data}/history.json")
    for target in (str(ProjectSidecar.get_sidecar_path(str(env / "p"))), str(DraftIndexSidecar.index_path(str(env / "p")))):
        assert_durable_replace(lines, target + ".tmp", target)
