import asyncio
import importlib

import pytest

from app.apps.code_zov import run_profile_shell_facts as facts_module


@pytest.fixture
def facts():
    return importlib.reload(facts_module)


@pytest.mark.parametrize("label, run_profile", [
    ("runner-profile:code_zov:p1", True), ("page-preview:code_zov:x", True), ("Runner-profile:code_zov:p1", False),
    ("runner-profile:other:p1", False), ("code-editor-terminal:p:0123abcd:1", False), ("", False),
])
def test_run_profile_labels(facts, label, run_profile):
    assert facts.is_run_profile_shell_label(label) is run_profile


def test_the_revisioned_table(facts):
    assert not facts.run_profile_shell_facts_ready()
    assert facts.record_run_profile_shell(" s-1 ", " runner-profile:code_zov:a ") is True
    assert facts.record_run_profile_shell("s-1", "runner-profile:code_zov:a") is False
    assert facts.record_run_profile_shell("", "runner-profile:code_zov:a") is False
    assert facts.record_run_profile_shell("s-2", "code-editor-terminal") is False
    assert facts.run_profile_shell_label_for_id(" s-1 ") == "runner-profile:code_zov:a"
    assert facts.run_profile_shell_facts_revision() == 1
    facts.record_run_profile_shell("s-2", "runner-profile:code_zov:a")
    facts.record_run_profile_shell("s-3", "page-preview:code_zov:b")
    assert facts.remove_run_profile_shell(label="runner-profile:code_zov:a") is True  # every shell of the label
    assert facts.run_profile_shell_label_for_id("s-2") == "" and facts.run_profile_shell_label_for_id("s-3")
    assert facts.remove_run_profile_shell(shell_id="s-9") is False
    revision = facts.run_profile_shell_facts_revision()
    facts.replace_run_profile_shell_facts({" s-4 ": "page-preview:code_zov:c", "": "runner-profile:code_zov:x",
                                           "s-5": "code-editor-terminal"})
    assert facts._labels == {"s-4": "page-preview:code_zov:c"} and facts.run_profile_shell_facts_ready()
    assert facts.run_profile_shell_facts_revision() == revision + 1
    assert facts.run_profile_shell_label_for_id("") == ""


def test_the_state_is_published_when_its_signature_changes(bus, domain, tmp_path, monkeypatch):
    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "data"))
    from app.apps.code_zov import run_profile_events
    from app.apps.code_zov.stores import get_history_store

    events = importlib.reload(run_profile_events)
    seen = []

    async def handler(event):
        seen.append(event)

    domain.call(lambda: bus.subscribe("RunProfileStateChanged", handler))
    project = tmp_path / "proj"
    project.mkdir()
    get_history_store().set_active_project(str(project))
    try:
        first = domain.run(events.refresh_run_profile_state(source="zez_snapshot", reconcile_stale_route=True))
        same = domain.run(events.refresh_run_profile_state(source="zez.shell.spawned"))
        forced = domain.run(events.refresh_run_profile_state(source="forced", force=True))
        other_file = domain.run(events.refresh_run_profile_state({"path": str(project / "a.py")}, source="file"))
    finally:
        get_history_store().set_active_project(None)
    assert (first["revision"], first["source"], first["projectPath"]) == (1, "zez_snapshot", str(project.resolve()))
    assert "revision" not in same and "source" not in same
    assert forced["revision"] == 2 and other_file["revision"] == 3
    assert other_file["path"] == str((project / "a.py").resolve())
    for _ in range(1000):  # the bus delivers on its own task
        if len(seen) >= 3:
            break
        domain.run(asyncio.sleep(0.01))
    assert [e.payload["runProfileState"]["revision"] for e in seen] == [1, 2, 3]
    assert {e.project_root for e in seen} == {str(project.resolve())}
    assert [e.source for e in seen] == ["zez_snapshot", "forced", "file"]
