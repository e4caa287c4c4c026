"""The run-profile shells a person stopped (the stop request), newest last: every window's state says
so, and shows such a run's end as stopped, not as the failure its signal's status would read as. Only
a run that just ended needs it, so a few dozen are kept."""

import threading

_KEPT = 32

_lock = threading.Lock()
_stopped: list[str] = []


def note_stopped_on_request(shell_id: str) -> None:
    if not isinstance(shell_id, str) or not shell_id:
        return
    with _lock:
        if shell_id in _stopped:
            _stopped.remove(shell_id)
        _stopped.append(shell_id)
        del _stopped[:-_KEPT]


def stopped_shell_ids() -> list[str]:
    with _lock:
        return list(_stopped)


def reset_stopped_shells() -> None:
    with _lock:
        _stopped.clear()
