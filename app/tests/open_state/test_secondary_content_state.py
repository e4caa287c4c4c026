"""The table of what secondary windows show: tokens, revisions, capacity, and which activation wins."""

import pytest

from app.apps.code_zov.host.secondary_content_state import (ContentSnapshot, ContentTransition, HistoricalContent,
                                                            SecondaryContentState, WorkingContent)

A, B = "client_aaaaaaaaaaaa", "client_bbbbbbbbbbbb"
DIFF = HistoricalContent("snap-1", ("pair",))
FILE = WorkingContent("/w/app/a.py")


def test_records_compare_by_value_and_keep_their_kinds():
    assert HistoricalContent("s", 1) == HistoricalContent("s", 1) and DIFF.kind == "historicalDiff"
    assert FILE.kind == "workingFile"
    assert ContentTransition(A, "/w", 0, 1) == ContentTransition(A, "/w", 0, 1)


@pytest.mark.parametrize("capacity", [0, -1])
def test_a_capacity_below_one_is_refused(capacity):
    with pytest.raises(ValueError, match="^secondary_content_capacity_invalid$"):
        SecondaryContentState(capacity)


def test_the_default_capacity_is_64():
    state = SecondaryContentState()
    for number in range(64):
        state.begin(f"client_{number:012d}", "secondary", "/w", 1)
    with pytest.raises(RuntimeError, match="^secondary_content_capacity_reached$"):
        state.begin("client_xxxxxxxxxxxx", "secondary", "/w", 1)


@pytest.mark.parametrize("client, role, project, generation, error, text", [
    ("", "secondary", "/w", 1, ValueError, "secondary_content_identity_required"),
    (A, "secondary", "", 1, ValueError, "secondary_content_identity_required"),
    (A, "secondary", "/w", -1, ValueError, "secondary_content_identity_required"),
    (A, "primary", "/w", 1, PermissionError, "secondary_client_required"),
    (A, "", "/w", 1, PermissionError, "secondary_client_required"),
    (A, "Secondary", "/w", 1, PermissionError, "secondary_client_required"),
])
def test_begin_refusals_hand_out_no_revision(client, role, project, generation, error, text):
    state = SecondaryContentState()
    with pytest.raises(error, match=f"^{text}$"):
        state.begin(client, role, project, generation)
    assert state.begin(B, "secondary", "/w", 0).revision == 1  # generation 0 is accepted


def test_revisions_start_at_one_and_survive_clear():
    state = SecondaryContentState()
    assert state.begin(A, "secondary", "/w", 1).revision == 1
    state.clear()
    assert state.begin(A, "secondary", "/w", 1).revision == 2
    assert state.begin(B, "secondary", "/w", 1).revision == 3


def test_a_full_table_refuses_a_newcomer_but_not_a_holder():
    state = SecondaryContentState(1)
    first = state.begin(A, "secondary", "/w", 1)
    with pytest.raises(RuntimeError, match="^secondary_content_capacity_reached$"):
        state.begin(B, "secondary", "/w", 1)
    assert state.begin(A, "secondary", "/w", 1).revision == first.revision + 1  # no revision spent on B
    state.close(A)
    assert state.begin(B, "secondary", "/w", 1).revision == first.revision + 2


def test_only_the_newest_token_commits():
    state = SecondaryContentState()
    older = state.begin(A, "secondary", "/w", 1)
    newer = state.begin(A, "secondary", "/w", 1)
    assert not state.is_current(older) and state.is_current(newer)
    assert state.commit(older, DIFF) is False
    assert state.snapshot(A, "/w", 1) == ContentSnapshot("/w", 1, older.revision, None)
    assert state.commit(newer, DIFF) is True
    assert state.snapshot(A, "/w", 1) == ContentSnapshot("/w", 1, newer.revision, DIFF)
    assert not state.is_current(newer) and state.commit(newer, FILE) is False


@pytest.mark.parametrize("project, generation", [("/w", 2), ("/other", 1)])
def test_another_project_or_generation_empties_at_once_and_abort_keeps_it_empty(project, generation):
    state = SecondaryContentState()
    state.commit(state.begin(A, "secondary", "/w", 1), DIFF)
    token = state.begin(A, "secondary", project, generation)
    assert state.snapshot(A, project, generation) == ContentSnapshot(project, generation, token.revision, None)
    assert state.snapshot(A, "/w", 1) is None
    state.abort(token)
    assert state.snapshot(A, project, generation).content is None and not state.is_current(token)


def test_the_same_project_keeps_what_is_shown_until_the_commit_and_after_an_abort():
    state = SecondaryContentState()
    shown = state.begin(A, "secondary", "/w", 1)
    state.commit(shown, DIFF)
    token = state.begin(A, "secondary", "/w", 1)
    assert state.snapshot(A, "/w", 1) == ContentSnapshot("/w", 1, shown.revision, DIFF)
    state.abort(token)
    assert state.snapshot(A, "/w", 1) == ContentSnapshot("/w", 1, shown.revision, DIFF)
    assert not state.is_current(token)
    state.abort(token)  # a stale abort does nothing


@pytest.mark.parametrize("forget", [
    lambda state: state.close(A), lambda state: state.clear(), lambda state: state.clear_project("/w"),
])
def test_a_commit_after_the_slot_is_gone_answers_false(forget):
    state = SecondaryContentState()
    token = state.begin(A, "secondary", "/w", 1)
    forget(state)
    assert state.commit(token, DIFF) is False and state.snapshot(A, "/w", 1) is None


def test_clear_project_removes_only_that_project():
    state = SecondaryContentState()
    state.commit(state.begin(A, "secondary", "/w", 1), DIFF)
    state.commit(state.begin(B, "secondary", "/v", 1), FILE)
    state.clear_project("/w")
    assert state.snapshot(A, "/w", 1) is None and state.snapshot(B, "/v", 1).content == FILE
    state.close("client_nobody000000")  # no slot: nothing happens


def test_a_snapshot_of_another_generation_is_none_and_a_pending_token_does_not_change_it():
    state = SecondaryContentState()
    state.commit(state.begin(A, "secondary", "/w", 1), DIFF)
    state.begin(A, "secondary", "/w", 1)
    assert state.snapshot(A, "/w", 2) is None
    assert state.snapshot(A, "/w", 1).content == DIFF
