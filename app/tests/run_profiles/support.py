"""A project made active in the history store, its run_profiles.json, and shell facts as the
velmor event bridge records them."""

import json

import pytest

from app.apps.code_zov import run_profile_shell_facts, run_profile_stops
from app.apps.code_zov.page_preview_shell_manager import page_preview_shell_label
from app.apps.code_zov.runner_profile_shell_manager import runner_profile_shell_label


class Project:
    def __init__(self, root) -> None:
        self.root = root
        self.resolved = str(root.resolve())

    def profiles(self, *profiles) -> None:
        folder = self.root / ".code_zov"
        folder.mkdir(exist_ok=True)
        (folder / "run_profiles.json").write_text(json.dumps(list(profiles)))

    def label(self, profile_id: str, runner: str = "node") -> str:
        make = page_preview_shell_label if runner == "pagePreview" else runner_profile_shell_label
        return make(self.resolved, profile_id)

    def running(self, shells: dict[str, str], *, ready: bool = True) -> None:
        """`shells`: shell id -> profile id (a page preview when the id starts with "pp")."""
        labels = {shell_id: self.label(pid, "pagePreview" if pid.startswith("pp") else "node")
                  for shell_id, pid in shells.items()}
        if ready:
            run_profile_shell_facts.replace_run_profile_shell_facts(labels)
        else:
            for shell_id, label in labels.items():
                run_profile_shell_facts.record_run_profile_shell(shell_id, label)


def node(profile_id, *include, **members):
    return {"profileId": profile_id, "runner": "node", "include": list(include), "exec": "app.js", **members}


@pytest.fixture
def project(tmp_path, monkeypatch):
    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "data"))
    from app.apps.code_zov.stores import get_history_store

    run_profile_shell_facts.reset_run_profile_shell_facts()
    run_profile_stops.reset_stopped_shells()
    root = tmp_path / "proj"
    root.mkdir()
    # The store is kept: a later fixture may put another in its place until after this one ends.
    history = get_history_store()
    history.set_active_project(str(root))
    yield Project(root)
    history.set_active_project(None)
    run_profile_shell_facts.reset_run_profile_shell_facts()
    run_profile_stops.reset_stopped_shells()
