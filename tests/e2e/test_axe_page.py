"""The IDE page for a screen reader: axe-core's WCAG 2.1 A and AA rules over its main states, in the
light and the dark theme, in headless Debian chromium (tests/e2e/browser/axe_page.mjs) against the real
server and worker, on a temporary git repository; the editor widget's own internals left out."""

import pytest

# The fixtures are used by name.
from code_app_support import active, code_server  # noqa: F401
from code_app_support import requires_worker
from ide_page_support import drive, git_project

pytestmark = requires_worker

# A line wider than Review's diff of it, which scrolls sideways.
FILES = {"notes.txt": "first line\nsecond line\n", "src/app.py": "print('app')  # " + "wide " * 80 + "\n",
         "third.md": "# third\n"}


@pytest.fixture
def project(workdir):
    root = git_project(workdir / "repo", FILES)
    (root / "notes.txt").write_text(FILES["notes.txt"] + "changed\n")
    (root / "new.txt").write_text("new\n")
    # A change in a folder: its row names the folder.
    (root / "src" / "part.py").write_text("part = 1\n")
    (root / "bad.json").write_text('{\n  "a": ,\n  "b": ,\n  "c": 1\n}\n')
    # More matches than a file shows at first: its "Show more" among them.
    (root / "many.txt").write_text("a line\n" * 120)
    return root


def test_no_state_of_the_page_breaks_a_critical_or_serious_rule(active, project):
    seen = drive("axe_page", active, project, "states", bad="bad.json")
    assert len(seen["states"]) == 22, list(seen["states"])
    # The palette's box names its list and the row the arrows are on, says the count, and keeps the keyboard.
    assert seen["palette"] == {"focus": "Command palette", "activeRow": 1, "controls": True, "count": True}, seen["palette"]
    assert seen["terminalRead"] is True
    # Delete closes the tab it is pressed on, an editor's and a terminal's.
    (editors, terminals), after = seen["closing"]
    assert after == [editors - 1, terminals - 1], seen["closing"]
    broken = {state: found for state, found in seen["states"].items() if found}
    assert broken == {}, "\n".join(f"{state}: {rule}: {nodes}" for state, found in broken.items()
                                   for rule, nodes in found.items())
