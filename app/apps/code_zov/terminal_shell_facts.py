"""What the velmor hub last said about each editor terminal shell: one immutable fact per shell id.
Writers report whether they changed anything; they decide when the change callback runs. A terminal
that runs is a watched shell of the edit tracker, from its first running fact until it is gone or
has ended."""

from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

from app.apps.code_zov import edit_tracker

TERMINAL_LABEL_PREFIX = "code-editor-terminal"
EDIT_TRACKER_SHELL_TYPE = "terminal"

TerminalFactsChanged = Callable[[], Awaitable[None]]

__all__ = [
    "TERMINAL_LABEL_PREFIX", "TerminalShellFact", "configure_terminal_facts_changed", "get_terminal_shell_fact",
    "notify_terminal_facts_changed", "record_terminal_shell_fact", "remove_terminal_shell_fact",
    "replace_terminal_shell_facts", "terminal_shell_fact_from_payload",
]


@dataclass(frozen=True, slots=True)
class TerminalShellFact:
    shell_id: str
    label: str
    status: str
    pid: int | None
    exit_code: int | None
    stdout_log: str


_facts: dict[str, TerminalShellFact] = {}
_facts_changed: TerminalFactsChanged | None = None


def _text(value: Any) -> str:
    return value.strip() if isinstance(value, str) else ""


def _integer(value: Any) -> int | None:
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        try:
            return int(value)
        except (OverflowError, ValueError):  # inf and nan have no integer part
            return None
    return None


def _running(fact: TerminalShellFact | None) -> bool:
    return fact is not None and fact.status == "running"


def _follow_in_edit_tracker(before: TerminalShellFact | None, after: TerminalShellFact | None) -> None:
    if _running(after) and not _running(before):
        edit_tracker.register_shell_watcher(after.shell_id, EDIT_TRACKER_SHELL_TYPE)
    elif _running(before) and not _running(after):
        edit_tracker.unregister_shell_watcher(before.shell_id)


def terminal_shell_fact_from_payload(payload: Any) -> TerminalShellFact | None:
    if not isinstance(payload, dict):
        return None
    shell_id, label = _text(payload.get("id")), _text(payload.get("label"))
    if not shell_id or not label.startswith(TERMINAL_LABEL_PREFIX):
        return None
    return TerminalShellFact(shell_id=shell_id, label=label, status=_text(payload.get("status")) or "unknown",
                             pid=_integer(payload.get("pid")), exit_code=_integer(payload.get("exit_code")),
                             stdout_log=_text(payload.get("stdout_log")))


def record_terminal_shell_fact(payload: Any) -> bool:
    fact = terminal_shell_fact_from_payload(payload)
    if fact is None or _facts.get(fact.shell_id) == fact:
        return False
    before, _facts[fact.shell_id] = _facts.get(fact.shell_id), fact
    _follow_in_edit_tracker(before, fact)
    return True


def replace_terminal_shell_facts(shells: Any) -> bool:
    fresh: dict[str, TerminalShellFact] = {}
    for item in shells if isinstance(shells, list) else ():
        fact = terminal_shell_fact_from_payload(item)
        if fact is not None:
            fresh[fact.shell_id] = fact
    if fresh == _facts:
        return False
    before = dict(_facts)
    _facts.clear()
    _facts.update(fresh)
    for shell_id in {**before, **fresh}:
        _follow_in_edit_tracker(before.get(shell_id), fresh.get(shell_id))
    return True


# By the exact id: a look-up that took " id " for "id" would let a padded id act on the shell.
def remove_terminal_shell_fact(shell_id: str) -> bool:
    before = _facts.pop(shell_id, None) if isinstance(shell_id, str) else None
    _follow_in_edit_tracker(before, None)
    return before is not None


def get_terminal_shell_fact(shell_id: str) -> TerminalShellFact | None:
    return _facts.get(shell_id) if isinstance(shell_id, str) else None


def configure_terminal_facts_changed(callback: TerminalFactsChanged | None) -> None:
    global _facts_changed
    _facts_changed = callback


async def notify_terminal_facts_changed() -> None:
    callback = _facts_changed
    if callback is not None:
        await callback()
