"""The event bridge's diagnostics: each update of the adapter becomes the active project's whole
diagnostics detail on the fact bus (a real bus on a domain loop)."""

import time
import types

import pytest

from app.apps.code_zov import wba_event_bridge


@pytest.fixture
def facts(bus, domain, monkeypatch, tmp_path):
    """The DiagnosticsDetailChanged facts, with `tmp_path` the active project."""
    project = types.SimpleNamespace(path=str(tmp_path))
    monkeypatch.setattr(wba_event_bridge, "get_history_store",
                        lambda: types.SimpleNamespace(get_active_project=lambda: project.path))
    monkeypatch.setattr(wba_event_bridge, "_markers", {})
    seen, marks = [], []

    async def keep(event):
        (marks if event.type == "PreferencesChanged" else seen).append(event)
    for event_type in ("DiagnosticsDetailChanged", "PreferencesChanged"):
        domain.call(lambda name=event_type: bus.subscribe(name, keep))

    def dispatch(event):
        """The facts the event gave: those delivered before a mark published after it."""
        before, marked = len(seen), len(marks) + 1
        domain.run(wba_event_bridge.dispatch_wba_pipe_event(event))
        domain.run(bus.publish(bus.build_event("PreferencesChanged", source="mark")))
        for _ in range(3000):
            if len(marks) >= marked:
                break
            time.sleep(0.01)
        return seen[before:]
    return types.SimpleNamespace(dispatch=dispatch, project=project, seen=seen)


def update(owner, *items):
    return {"type": "diagnostics/update", "owner": owner, "items": list(items)}


def test_updates_become_the_projects_detail(facts, tmp_path):
    a, b = tmp_path / "a b.py", tmp_path / "b.py"
    one, two = {"severity": 8, "message": "x"}, {"severity": 4, "message": "y"}
    cases = [
        (update("lint", {"uri": a.as_uri(), "diagnostics": [one]}, {"uri": "untitled:1", "diagnostics": [two]}),
         {str(a): [one], "untitled:1": [two]}),
        # malformed items are passed over; an item without markers clears its document for its owner
        (update(None, {"uri": a.as_uri(), "diagnostics": [two]}, "junk", {"diagnostics": [one]}, {"uri": 5}),
         {str(a): [one, two], "untitled:1": [two]}),
        (update("lint", {"uri": a.as_uri()}, {"uri": "untitled:1", "diagnostics": []}), {str(a): [two]}),
    ]
    for event, detail in cases:
        published, = facts.dispatch(event)
        assert published.payload == {"detail": detail}
        assert published.project_root == str(tmp_path) and published.source == "wba_event_bridge:diagnostics"
    assert facts.dispatch({"type": "adapter/other", "items": []}) == []
    wba_event_bridge.reset_wba_project_event_state()
    published, = facts.dispatch(update("lint", {"uri": b.as_uri(), "diagnostics": [one]}))
    assert published.payload == {"detail": {str(b): [one]}}
    facts.project.path = None
    assert facts.dispatch(update("lint", {"uri": b.as_uri(), "diagnostics": [two]})) == []
