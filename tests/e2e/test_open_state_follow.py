"""How a window follows the project's open state (app/apps/code_zov/static/views/editor/open_state_follow.mjs),
run in node: a state is followed once and only when newer, a tab opens only for a file that entered the
open state, never for one this window closed in a state the worker made before it took that close, the
announcement of its own close closes nothing, and the worker is asked an open and a close of one file
in the order the window made them."""

import pytest

from ide_page_support import node_check


def run(cases):
    return node_check("open_state_follow_check.mjs", cases)


def take(revision, *paths, **more):
    return {"take": {"revision": revision, "paths": list(paths), **more}}


def change(entered=(), closed=None):
    return {"entered": list(entered), "closed": closed}


CLOSED = {"reason": "recent_file_closed"}

# (steps, what each "take" answers)
CASES = {
    "the first state is where the tabs start from": (
        [take(3, "/p/a", "/p/b")], [change()]),
    "a newer state opens what entered it": (
        [take(3, "/p/a"), take(4, "/p/b", "/p/a")], [change(), change(["/p/b"])]),
    "an older or the same state changes nothing": (
        [take(5, "/p/a"), take(4, "/p/a", "/p/b"), take(5, "/p/c", "/p/a")], [change(), None, None]),
    "a file listed before does not open again": (
        [take(1, "/p/a", "/p/b"), take(2, "/p/b", "/p/a")], [change(), change()]),
    "a file that left the open state and came back opens": (
        [take(1, "/p/a", "/p/b"), take(2, "/p/a"), take(3, "/p/b", "/p/a")], [change(), change(), change(["/p/b"])]),
    "a close elsewhere is told": (
        [take(1, "/p/a", "/p/b"), take(2, "/p/a", closedPath="/p/b", **CLOSED)], [change(), change(closed="/p/b")]),
    "a closed path without the close's reason closes nothing": (
        [take(1, "/p/a", "/p/b"), take(2, "/p/a", closedPath="/p/b")], [change(), change()]),
    "another project's state starts afresh": (
        [take(7, "/p/a"), take(1, "/q/x", project="/q")], [change(), change()]),
    # this window closed /p/b; the worker left revision 3 with that close
    "a state made before this window's close does not reopen the file": (
        [take(1, "/p/a"), {"close": "/p/b", "answer": 3}, take(2, "/p/b", "/p/a")], [change(), change()]),
    "the announcement of this window's own close closes nothing here": (
        [take(1, "/p/a", "/p/b"), {"close": "/p/b", "answer": 2}, take(2, "/p/a", closedPath="/p/b", **CLOSED)],
        [change(), change()]),
    "an open after the close reopens the file": (
        [take(1, "/p/a"), {"close": "/p/b", "answer": 2}, take(2, "/p/a"), take(3, "/p/b", "/p/a")],
        [change(), change(), change(["/p/b"])]),
    "an unknown answer to the close leaves the file as the worker lists it": (
        [take(1, "/p/a"), {"close": "/p/b", "answer": "fails"}, take(2, "/p/b", "/p/a")],
        [change(), change(["/p/b"])]),
}


@pytest.mark.parametrize("name", CASES)
def test_what_each_open_state_asks_of_the_tabs(name):
    steps, expected = CASES[name]
    (answers,) = run([steps])
    assert answers == expected


def test_an_open_and_a_close_of_one_file_reach_the_worker_in_the_order_they_were_made():
    ((race,),) = run([[{"race": "/p/b"}]])
    # The close waits for the open's answer, the open again for the close's.
    assert race == {"before": ["open"], "afterOpen": ["open", "close"], "after": ["open", "close", "open again"]}
