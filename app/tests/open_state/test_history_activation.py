"""A history ticket opened in a secondary window through the UI dispatcher, on a real history store,
sidecar, fact bus and handoff registry."""

import pytest

from app.apps.code_zov import stores
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.host import history_activation, history_handoff
from app.apps.code_zov.host import secondary_content_backend as secondary
from app.apps.code_zov.host.secondary_content_state import HistoricalContent, SecondaryContentState
from app.apps.code_zov.ui_ipc.rpc_dispatch import dispatch_ui_ipc_rpc_request
from app.tests.open_state.support import A
from app.tests.open_state.test_secondary_content_backend import PAIR


class Registry:
    """The real handoff registry, fresh per test, issuing tickets as the history's open does."""

    def __init__(self) -> None:
        self.handoffs = history_handoff.HistoryHandoffs()
        self.current = True

    def issue(self, project_path, generation, owner=A):
        return self.handoffs.issue(owner, project_path, generation, HistoricalContent("snap-1", PAIR),
                                   lambda: self.current)


@pytest.fixture
def registry(monkeypatch):
    made = Registry()
    monkeypatch.setattr(history_activation, "handoffs", made.handoffs)
    return made


@pytest.fixture
def generation(tmp_path, monkeypatch, project, bus):
    monkeypatch.setattr(secondary, "_state", SecondaryContentState())
    monkeypatch.setattr(secondary, "_foreground_revisions", {})
    monkeypatch.setattr(secondary, "_subscribed", False)
    history = HistoryStore(tmp_path / "data" / "history.json")
    monkeypatch.setattr(stores, "_history_store", history)
    history.set_active_project(str(project))
    return bus.next_project_generation(str(project))


@pytest.fixture
def seen(bus):
    facts = []

    async def record(event):
        facts.append(event)

    bus.subscribe("OpenStateChanged", record)
    bus.subscribe("ClientForegroundChanged", record)
    return facts


def history_open(domain, ticket, client=A):
    return domain.run(dispatch_ui_ipc_rpc_request(
        "ui.host.history.open", {"clientInstanceId": client, "clientRole": "secondary", "ticket": ticket},
        source_name="ui"))


def test_a_ticket_shows_its_diff_and_is_announced(domain, bus, registry, generation, project, seen, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(project)  # the history may name the project through a link
    ticket = registry.issue(str(link), generation)
    assert history_open(domain, ticket) == {"ok": True}
    domain.run(bus._queue.join())
    record = secondary.secondary_content_projection(A, "secondary", str(project), None)
    assert (record["snapshotId"], record["commitId"], record["projectGeneration"]) == ("snap-1", "c0ffee", generation)
    assert [(fact.type, fact.project_generation, fact.source) for fact in seen] == [
        ("OpenStateChanged", generation, secondary.HISTORICAL_REASON),
        ("ClientForegroundChanged", generation, secondary.HISTORICAL_REASON)]
    foreground = seen[1].payload["clientForeground"]
    assert (foreground["clientInstanceId"], foreground["path"], foreground["clientRole"]) == (A, None, "secondary")
    with pytest.raises(ValueError, match="^history_ticket_unknown$"):  # a ticket is redeemed once
        history_open(domain, ticket)


@pytest.mark.parametrize("change, error, text", [
    ("generation", RuntimeError, "history_ticket_stale"), ("project", RuntimeError, "history_ticket_stale"),
    ("superseded", ValueError, "history_ticket_unknown"), ("another client", ValueError, "history_ticket_unknown"),
])
def test_a_ticket_that_no_longer_fits_is_refused_and_leaves_nothing_pending(domain, bus, registry, generation,
                                                                           project, seen, change, error, text):
    path, owner = str(project), A
    if change == "generation":
        generation -= 1
    elif change == "project":
        path = str(project / "other")
    elif change == "superseded":
        registry.current = False
    else:
        owner = "another-client"
    ticket = registry.issue(path, generation, owner)
    with pytest.raises(error, match=f"^{text}$"):
        history_open(domain, ticket)
    domain.run(bus._queue.join())
    slot = secondary._state._slots.get(A)
    assert (slot is None or (slot.pending is None and slot.snapshot.content is None)) and seen == []


def test_an_unknown_ticket_begins_nothing(domain, registry, generation):
    with pytest.raises(ValueError, match="^history_ticket_unknown$"):
        history_open(domain, "nope")
    assert secondary._state._slots == {}


def test_a_failing_foreground_write_aborts(domain, registry, generation, project, monkeypatch):
    ticket = registry.issue(str(project), generation)

    def refuse(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(secondary, "write_client_foreground", refuse)
    with pytest.raises(OSError):
        history_open(domain, ticket)
    assert secondary._state._slots[A].pending is None
