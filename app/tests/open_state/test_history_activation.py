"""A history ticket opened in a secondary window through the UI dispatcher, on a real history store,
sidecar and fact bus; a small registry stands in for the history handoffs."""

import dataclasses
import sys
import types

import pytest

from app.apps.code_zov import stores
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.host import secondary_content_backend as secondary
from app.apps.code_zov.host.secondary_content_state import HistoricalContent, SecondaryContentState
from app.apps.code_zov.ui_ipc.rpc_dispatch import dispatch_ui_ipc_rpc_request
from app.tests.open_state.support import A
from app.tests.open_state.test_secondary_content_backend import PAIR


@dataclasses.dataclass
class Handoff:
    project_path: str
    project_generation: int
    content: HistoricalContent
    current: bool = True

    def is_current(self) -> bool:
        return self.current


class Registry:
    def __init__(self) -> None:
        self.tickets: dict[str, Handoff] = {}

    def redeem(self, ticket):
        try:
            return self.tickets.pop(ticket)
        except KeyError:
            raise ValueError("history_ticket_unknown") from None


@pytest.fixture
def registry(monkeypatch):
    made = Registry()
    monkeypatch.setitem(sys.modules, "app.apps.code_zov.host.history_handoff", types.SimpleNamespace(handoffs=made))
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


def history_open(domain, ticket="t-1", client=A):
    return domain.run(dispatch_ui_ipc_rpc_request(
        "ui.host.history.open", {"clientInstanceId": client, "clientRole": "secondary", "ticket": ticket},
        source_name="ui"))


def test_a_ticket_shows_its_diff_and_is_announced(domain, bus, registry, generation, project, seen, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(project)  # the history may name the project through a link
    registry.tickets["t-1"] = Handoff(str(link), generation, HistoricalContent("snap-1", PAIR))
    assert history_open(domain) == {"ok": True}
    domain.run(bus._queue.join())
    record = secondary.secondary_content_projection(A, "secondary", str(project), None)
    assert (record["snapshotId"], record["commitId"], record["projectGeneration"]) == ("snap-1", "c0ffee", generation)
    assert [(fact.type, fact.project_generation, fact.source) for fact in seen] == [
        ("OpenStateChanged", generation, secondary.HISTORICAL_REASON),
        ("ClientForegroundChanged", generation, secondary.HISTORICAL_REASON)]
    foreground = seen[1].payload["clientForeground"]
    assert (foreground["clientInstanceId"], foreground["path"], foreground["clientRole"]) == (A, None, "secondary")
    with pytest.raises(ValueError, match="^history_ticket_unknown$"):  # a ticket is redeemed once
        history_open(domain)


@pytest.mark.parametrize("change, text", [
    ("generation", "history_ticket_stale"), ("project", "history_ticket_stale"),
    ("superseded", "history_ticket_superseded"),
])
def test_a_ticket_that_no_longer_fits_is_refused_and_leaves_nothing_pending(domain, bus, registry, generation,
                                                                           project, seen, change, text):
    handoff = Handoff(str(project), generation, HistoricalContent("snap-1", PAIR))
    if change == "generation":
        handoff.project_generation = generation - 1
    elif change == "project":
        handoff.project_path = str(project / "other")
    else:
        handoff.current = False
    registry.tickets["t-1"] = handoff
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        history_open(domain)
    domain.run(bus._queue.join())
    slot = secondary._state._slots[A]
    assert slot.pending is None and slot.snapshot.content is None and seen == []


def test_an_unknown_ticket_begins_nothing(domain, registry, generation):
    with pytest.raises(ValueError, match="^history_ticket_unknown$"):
        history_open(domain, "nope")
    assert secondary._state._slots == {}


def test_a_failing_foreground_write_aborts(domain, registry, generation, project, monkeypatch):
    registry.tickets["t-1"] = Handoff(str(project), generation, HistoricalContent("snap-1", PAIR))

    def refuse(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(secondary, "write_client_foreground", refuse)
    with pytest.raises(OSError):
        history_open(domain)
    assert secondary._state._slots[A].pending is None
