"""What the velmor hub last said about each editor terminal shell: one immutable fact per shell id.
Writers report whether they changed anything; they decide when the change callback runs."""

from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

TERMINAL_LABEL_PREFIX = "code-editor-terminal"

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
    _facts[fact.shell_id] = fact
    return True


def replace_terminal_shell_facts(shells: Any) -> bool:
    fresh: dict[str, TerminalShellFact] = {}
    for item in shells if isinstance(shells, list) else ():
        fact = terminal_shell_fact_from_payload(item)
        if fact is not None:
            fresh[fact.shell_id] = fact
    if fresh == _facts:
        return False
    _facts.clear()
    _facts.update(fresh)
    return True


def remove_terminal_shell_fact(shell_id: str) -> bool:
    return _facts.pop(_text(shell_id), None) is not None


def get_terminal_shell_fact(shell_id: str) -> TerminalShellFact | None:
    return _facts.get(_text(shell_id))


def configure_terminal_facts_changed(callback: TerminalFactsChanged | None) -> None:
    global _facts_changed
    _facts_changed = callback


async def notify_terminal_facts_changed() -> None:
    callback = _facts_changed
    if callback is not None:
        await callback()
