"""The code app's stores inside the real worker: preferences written through the worker's bridge,
history and project sidecars beside them, and whole files after the worker is killed mid-write."""

import json
import os
import signal
import time
from pathlib import Path

from apps_support import Api, wait_for
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app, workers_of

pytestmark = requires_worker

PATHS = """
from app.apps.code_zov import persistence_io
from app.apps.code_zov.code_zov_paths import code_zov_paths
paths = code_zov_paths()
result = {'provider': type(persistence_io._native).__name__, 'preferences': str(paths.preferences_path),
          'history': str(paths.history_path), 'sidecars': str(paths.project_sidecars_dir)}
"""

UPDATE = """
from app.apps.code_zov.stores import get_history_store, get_preferences_store
prefs = get_preferences_store()
before = prefs.get_preferences('/srv/p')
after = prefs.update_preferences(editor={'wordWrap': True, 'theme': 'nord'}, ui={'webWorkersEnabled': True},
                                 project={'path': '/srv/p', 'last_file': '/srv/p/é.py'})
try:
    prefs.update_preferences(ui={'webWorkersEnabled': 'yes'})
except ValueError as error:
    refused = str(error)
history = get_history_store()
history.set_active_project(PROJECT)
history.upsert_cached_document(PROJECT, PROJECT + '/a.py', 'draft ✓', 'base', 'r', 's', 'sr', 1, 2)
result = {'before': before['editor']['wordWrap'], 'after': after, 'refused': refused,
          'drafts': len(history.list_project_drafts(PROJECT)), 'active': history.get_active_project()}
"""

CHURN = """
import threading
from app.apps.code_zov.stores import get_history_store, get_preferences_store
def churn():
    prefs, history, n = get_preferences_store(), get_history_store(), 0
    while True:
        n += 1
        prefs.update_preferences(editor={'fontScale': [0.7, 0.85, 1.0][n % 3]}, ui={'agentShortcuts': list(range(n % 400))})
        history.touch_file(PROJECT, f'{PROJECT}/f{n}.py')
        history.upsert_cached_document(PROJECT, f'{PROJECT}/d{n % 5}.py', 'x' * (n % 9000), 'b', 'r', 's', 'sr', 1, 2)
threading.Thread(target=churn, daemon=True, name='e2e-churn').start()
result = True
"""


def test_preferences_and_history_in_the_worker(debug_code_server, workdir):
    api = Api(debug_code_server)
    start_code_app(api)
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    paths = debug.eval(PATHS)
    assert paths["provider"] == "Bridge"
    preferences = Path(paths["preferences"])
    created = json.loads(preferences.read_text())
    assert list(created) == ["editor", "ui", "projects"] and "webWorkersEnabled" not in created["ui"]

    project = str(workdir / "project")
    state = debug.eval(f"PROJECT = {project!r}\n" + UPDATE)
    assert state["before"] is False and state["refused"] == "webWorkersEnabled must be a boolean"
    assert state["after"]["editor"]["theme"] == "nord" and state["after"]["ui"]["webWorkersEnabled"] is True
    assert state["after"]["project"] == {"path": "/srv/p", "last_file": "/srv/p/é.py"}
    assert state["drafts"] == 1 and state["active"] == project
    on_disk = json.loads(preferences.read_text(encoding="utf-8"))
    assert on_disk["editor"]["wordWrap"] is True and on_disk["projects"]["/srv/p"]["last_file"] == "/srv/p/é.py"
    assert json.loads((preferences.parent / "intelligence.json").read_text())["webWorkersEnabled"] is True
    assert sorted(p.name for p in preferences.parent.iterdir()) == ["intelligence.json", "intelligence.lock",
                                                                      "preferences.json"]
    assert json.loads(Path(paths["history"]).read_text())["active_project"] == project

    # A worker killed in the middle of its writes leaves every file whole.
    server_pid = debug_code_server.proc.pid
    (worker,) = workers_of(server_pid)
    assert debug.eval(f"PROJECT = {project!r}\n" + CHURN) is True
    sidecars = Path(paths["sidecars"])
    wait_for(lambda: len(list(sidecars.glob("*.json"))) == 2, timeout=30, interval=0.1)
    time.sleep(1.0)
    os.kill(worker, signal.SIGKILL)
    wait_for(lambda: worker not in workers_of(server_pid), timeout=30, interval=0.1)
    for path in [preferences, preferences.parent / "intelligence.json", Path(paths["history"]),
                 *sidecars.glob("*.json")]:
        assert isinstance(json.loads(path.read_bytes().decode("utf-8")), dict), path
    leftovers = [p.name for p in [*preferences.parent.iterdir(), *sidecars.iterdir()] if "unreadable" in p.name]
    assert leftovers == []
