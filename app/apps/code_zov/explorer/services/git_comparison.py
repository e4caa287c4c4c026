"""How the explorer reads git state: the flags each changed file shows."""

from collections.abc import Mapping
from typing import Any

# Untracked files show as modified: the explorer marks only what is staged and what differs.
_FLAG_OF_LIST = (("staged", "staged"), ("unstaged", "modified"), ("untracked", "modified"))


def actual_flags(snapshot: Mapping[str, Any] | None) -> dict[str, list[str]]:
    """Relative path -> its flag names, each at most once, files in the order first met."""
    flags: dict[str, list[str]] = {}
    if not snapshot:
        return flags
    for member, flag in _FLAG_OF_LIST:
        for path in snapshot.get(member) or ():
            names = flags.setdefault(path, [])
            if flag not in names:
                names.append(flag)
    return flags
