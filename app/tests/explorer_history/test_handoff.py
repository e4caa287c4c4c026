"""The hand-off registry of historical content: tickets, their owner, their bound and one redemption."""

from app.apps.code_zov.host.history_handoff import MAX_HANDOFFS, HistoryHandoffs


def test_a_ticket_redeems_once_for_its_owner_while_current():
    registry = HistoryHandoffs()
    current = [True]
    ticket = registry.issue("me", "/p", 0, "content", lambda: current[0])
    assert len(ticket) >= 40 and ticket != registry.issue("me", "/p", 0, "content", lambda: True)
    assert registry.redeem(ticket, "someone else") is None
    assert registry.redeem(None, "me") is None
    handoff = registry.redeem(ticket, "me")
    assert (handoff.owner, handoff.project_path, handoff.project_generation, handoff.content) == ("me", "/p", 0,
                                                                                                   "content")
    assert registry.redeem(ticket, "me") is None
    stale = registry.issue("me", "/p", 1, "old", lambda: current[0])
    current[0] = False
    assert registry.redeem(stale, "me") is None
    current[0] = True
    assert registry.redeem(stale, "me") is None  # dropped when found stale


def test_the_oldest_handoff_goes_first_past_the_bound():
    registry = HistoryHandoffs()
    tickets = [registry.issue("me", "/p", 1, n, lambda: True) for n in range(MAX_HANDOFFS + 1)]
    assert registry.redeem(tickets[0], "me") is None
    assert registry.redeem(tickets[1], "me").content == 1
    assert registry.redeem(tickets[-1], "me").content == MAX_HANDOFFS
