"""Two processes changing the intelligence state at the same moment: each change is applied to what
the other left, so the file ends in one of the two serial outcomes, whole."""

import json
import subprocess
import textwrap
import time

import pytest

from app.tests.worker_core.support import PYTHON, ROOT, home_env

INSTALLED = {"installed": True, "version": "4.130.0", "layout": "standalone"}

SETTER = """
import os, sys, time
from app.apps.code_zov.intelligence_state import IntelligenceStateStore
go = sys.argv[1]
while not os.path.exists(go):
    time.sleep(0.001)
store = IntelligenceStateStore()
if sys.argv[2] == "workers":
    store.set_web_workers_enabled(True)
else:
    store.set_code_server_installation({"installed": True, "version": "4.130.0", "layout": "standalone"})
"""


@pytest.mark.parametrize("round_", range(6))
def test_both_setters_racing_end_in_a_serial_outcome(tmp_path, round_):
    env = {**home_env(tmp_path), "PYTHONPATH": str(ROOT), "PATH": "/usr/bin:/bin"}
    go = tmp_path / "go"
    children = [subprocess.Popen([PYTHON, "-c", textwrap.dedent(SETTER), str(go), kind], env=env,
                                 stderr=subprocess.PIPE, text=True) for kind in ("workers", "installation")]
    time.sleep(0.3)
    go.touch()
    for child in children:
        assert child.wait(60) == 0, child.stderr.read()
    state_file = tmp_path / "config" / "code_zov" / "intelligence.json"
    text = state_file.read_text()
    assert "\n" not in text
    document = json.loads(text)
    assert list(document) == ["version", "webWorkersEnabled", "codeServerInstallation"]
    assert document["webWorkersEnabled"] is True
    # workers first then the installation, or the installation first and then forgotten
    assert document["codeServerInstallation"] in (INSTALLED, {"installed": False})
    assert sorted(p.name for p in state_file.parent.iterdir()) == ["intelligence.json", "intelligence.lock"]
