import asyncio

import pytest

from app.apps.code_zov import edit_tracker
from app.apps.code_zov import terminal_shell_facts as facts
from app.apps.code_zov.terminal_shell_facts import TerminalShellFact

LABEL = "code-editor-terminal:proj:0123abcd:1"


def payload(**fields):
    return {"id": "vlm_1", "label": LABEL, "status": "running", "pid": 10, "exit_code": None,
            "stdout_log": "/logs/1.log", **fields}


@pytest.mark.parametrize("value, expected", [
    (payload(id="  vlm_1 "), TerminalShellFact("vlm_1", LABEL, "running", 10, None, "/logs/1.log")),
    ({"shell_id": "vlm_1", "label": LABEL}, None),
    (payload(id=7), None),
    (payload(id="   "), None),
    (payload(label="runner-profile:code_zov:x"), None),
    (payload(label=None), None),
    (payload(label="code-editor-terminalX"), TerminalShellFact("vlm_1", "code-editor-terminalX", "running", 10,
                                                                None, "/logs/1.log")),
    (["not", "a", "map"], None),
    (None, None),
])
def test_payloads_to_facts(value, expected):
    assert facts.terminal_shell_fact_from_payload(value) == expected


@pytest.mark.parametrize("field, value, expected", [
    ("status", None, "unknown"), ("status", "", "unknown"), ("status", "   ", "unknown"), ("status", 3, "unknown"),
    ("pid", True, None), ("pid", 4321.9, 4321), ("pid", -2.5, -2), ("pid", "4321", None), ("pid", float("inf"), None),
    ("exit_code", False, None), ("exit_code", 137, 137), ("exit_code", [1], None),
    ("stdout_log", None, ""), ("stdout_log", 5, ""), ("stdout_log", " /l.log ", "/l.log"),
])
def test_wrongly_typed_members_are_coerced(field, value, expected):
    fact = facts.terminal_shell_fact_from_payload(payload(**{field: value}))
    assert getattr(fact, field) == expected


def test_facts_are_immutable():
    fact = facts.terminal_shell_fact_from_payload(payload())
    with pytest.raises(AttributeError):
        fact.status = "exited"


def test_record_replace_remove_get():
    assert facts.record_terminal_shell_fact(payload()) is True
    assert facts.record_terminal_shell_fact(payload()) is False
    assert facts.record_terminal_shell_fact(payload(status="exited", exit_code=1)) is True
    assert facts.get_terminal_shell_fact("vlm_1").status == "exited"
    # By the exact id alone.
    assert facts.get_terminal_shell_fact(" vlm_1 ") is None and facts.get_terminal_shell_fact(1) is None
    assert facts.record_terminal_shell_fact({"id": "x"}) is False
    assert facts.get_terminal_shell_fact("nope") is None

    run_profile = {"id": "vlm_2", "label": "runner-profile:code_zov:a", "status": "running"}
    assert facts.replace_terminal_shell_facts([payload(id="vlm_3"), run_profile, payload(id="vlm_3", pid=99)]) is True
    assert [f.shell_id for f in facts._facts.values()] == ["vlm_3"]
    assert facts.get_terminal_shell_fact("vlm_3").pid == 99
    both = [payload(id="vlm_4"), payload(id="vlm_3", pid=99)]
    assert facts.replace_terminal_shell_facts(both) is True
    assert facts.replace_terminal_shell_facts(list(reversed(both))) is False

    assert facts.remove_terminal_shell_fact("nope") is False
    assert facts.remove_terminal_shell_fact("  vlm_4 ") is False
    assert facts.remove_terminal_shell_fact("vlm_4") is True
    assert facts.replace_terminal_shell_facts({"vlm_3": payload()}) is True
    assert facts._facts == {}
    assert facts.replace_terminal_shell_facts(None) is False


def test_the_change_notice():
    asyncio.run(facts.notify_terminal_facts_changed())  # no callback: nothing to do
    calls = []

    async def changed():
        calls.append("changed")

    facts.configure_terminal_facts_changed(changed)
    asyncio.run(facts.notify_terminal_facts_changed())
    assert calls == ["changed"]

    async def failing():
        raise OSError("broadcast failed")

    facts.configure_terminal_facts_changed(failing)
    facts.record_terminal_shell_fact(payload())
    with pytest.raises(OSError, match="broadcast failed"):
        asyncio.run(facts.notify_terminal_facts_changed())
    assert facts.get_terminal_shell_fact("vlm_1") is not None
    facts.configure_terminal_facts_changed(None)
    asyncio.run(facts.notify_terminal_facts_changed())


def test_running_terminals_are_the_edit_trackers_watched_shells(monkeypatch):
    monkeypatch.setattr(edit_tracker, "_active_shells", {})
    monkeypatch.setattr(edit_tracker, "_subscribers", {})
    statuses = []
    edit_tracker.subscribe(statuses.append)

    def watched():
        return [shell["id"] for shell in edit_tracker.get_tracking_status()["shells"]]
    facts.record_terminal_shell_fact(payload(id="vlm_1"))
    facts.record_terminal_shell_fact(payload(id="vlm_1", pid=11))  # still running: no second registration
    facts.record_terminal_shell_fact(payload(id="vlm_2", status="starting"))
    assert watched() == ["vlm_1"] and len(statuses) == 2
    facts.record_terminal_shell_fact(payload(id="vlm_2"))
    facts.record_terminal_shell_fact(payload(id="vlm_1", status="exited", exit_code=0))
    assert watched() == ["vlm_2"]
    facts.replace_terminal_shell_facts([payload(id="vlm_2"), payload(id="vlm_3")])
    assert watched() == ["vlm_2", "vlm_3"]
    facts.replace_terminal_shell_facts([payload(id="vlm_3", status="exited")])
    assert watched() == [] and statuses[-1] == {"event": "tracking_status", "active": False, "shells": [],
                                                "last_edit": None}
    facts.record_terminal_shell_fact(payload(id="vlm_4"))
    facts.remove_terminal_shell_fact("vlm_4")
    facts.remove_terminal_shell_fact("vlm_4")
    assert watched() == [] and [s["active"] for s in statuses[-2:]] == [True, False]
