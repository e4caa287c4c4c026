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


def revision(facts):
    return facts.get_run_profile_shell_facts()["revision"]


def test_the_revisioned_table(facts):
    assert facts.get_run_profile_shell_facts() == {"initialized": False, "revision": 0, "shellsById": {}}
    assert facts.is_run_profile_shell_label(" runner-profile:code_zov:a") is False
    assert facts.record_run_profile_shell(" s-1 ", " runner-profile:code_zov:a ") is True
    assert facts.record_run_profile_shell("s-1", "runner-profile:code_zov:a") is False
    assert facts.record_run_profile_shell("", "runner-profile:code_zov:a") is False
    assert facts.record_run_profile_shell("s-2", "code-editor-terminal") is False
    assert facts.run_profile_shell_label_for_id(" s-1 ") == "runner-profile:code_zov:a"
    assert revision(facts) == 1 and not facts.run_profile_shell_facts_ready()
    facts.record_run_profile_shell("s-2", "runner-profile:code_zov:a")
    facts.record_run_profile_shell("s-3", "page-preview:code_zov:")
    assert facts.run_profile_shell_id(" runner-profile:code_zov:a ") == "s-1"
    assert facts.run_profile_shell_id("") == "" and facts.run_profile_shell_label_for_id("") == ""
    before = revision(facts)
    assert facts.remove_run_profile_shell(label="runner-profile:code_zov:a") is True  # every shell of the label
    assert revision(facts) == before + 1
    assert facts.get_run_profile_shell_facts()["shellsById"] == {"s-3": "page-preview:code_zov:"}
    for quiet in ({"shell_id": "s-9"}, {}, {"label": "runner-profile:code_zov:gone"}):
        assert facts.remove_run_profile_shell(**quiet) is False and revision(facts) == before + 1
    assert facts.remove_run_profile_shell(shell_id="s-9", label="page-preview:code_zov:") is True
    facts.replace_run_profile_shell_facts({" s-4 ": " page-preview:code_zov:c", "": "runner-profile:code_zov:x",
                                           "s-5": "code-editor-terminal"})
    assert facts.get_run_profile_shell_facts() == {"initialized": True, "revision": before + 3,
                                                   "shellsById": {"s-4": "page-preview:code_zov:c"}}
    facts.replace_run_profile_shell_facts({})
    assert facts.get_run_profile_shell_facts() == {"initialized": True, "revision": before + 4, "shellsById": {}}


def test_a_new_label_keeps_its_place_and_readers_own_their_copies(facts):
    for shell_id, label in (("a", "runner-profile:code_zov:1"), ("b", "runner-profile:code_zov:2"),
                            ("a", "page-preview:code_zov:3")):
        facts.record_run_profile_shell(shell_id, label)
    snapshot = facts.get_run_profile_shell_facts()
    assert list(snapshot["shellsById"].items()) == [("a", "page-preview:code_zov:3"), ("b", "runner-profile:code_zov:2")]
    assert snapshot["revision"] == 3
    snapshot["shellsById"].clear()
    snapshot["revision"] = 99
    assert facts.get_run_profile_shell_facts()["shellsById"] and revision(facts) == 3


def test_a_reset_starts_over(facts):
    facts.replace_run_profile_shell_facts({"s-1": "runner-profile:code_zov:a"})
    facts.record_run_profile_shell("s-2", "runner-profile:code_zov:b")
    facts.reset_run_profile_shell_facts()
    assert facts.get_run_profile_shell_facts() == {"initialized": False, "revision": 0, "shellsById": {}}
    assert not facts.run_profile_shell_facts_ready() and facts.run_profile_shell_id("runner-profile:code_zov:a") == ""
    facts.record_run_profile_shell("s-3", "runner-profile:code_zov:c")
    assert revision(facts) == 1  # a revision seen before the reset comes again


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
