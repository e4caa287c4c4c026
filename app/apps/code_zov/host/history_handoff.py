"""Hand-offs of historical content from an explorer's history to a second window: the history issues
a ticket for the content, the second window redeems it once. The issuer is registered with the
explorer's history when this module loads."""

import dataclasses
import secrets
import threading
from collections import OrderedDict
from collections.abc import Callable
from typing import Any

from app.apps.code_zov.explorer.services import history_projection
from app.apps.code_zov.host.secondary_content_state import HistoricalContent
from app.apps.code_zov.worker_services.history_service import HistoryBlobPair

MAX_HANDOFFS = 64


@dataclasses.dataclass(frozen=True)
class HistoryHandoff:
    owner: str
    project_path: str
    project_generation: int
    content: Any
    still_current: Callable[[], bool]


class HistoryHandoffs:
    """The live hand-offs, oldest dropped first past `MAX_HANDOFFS`. A ticket is the only key: it is
    long and random, so it can be neither guessed nor forged."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._live: OrderedDict[str, HistoryHandoff] = OrderedDict()

    def issue(self, owner: str, project_path: str, project_generation: int, content: Any,
              still_current: Callable[[], bool]) -> str:
        ticket = secrets.token_urlsafe(32)
        handoff = HistoryHandoff(owner, project_path, project_generation, content, still_current)
        with self._lock:
            self._live[ticket] = handoff
            while len(self._live) > MAX_HANDOFFS:
                self._live.popitem(last=False)
        return ticket

    def redeem(self, ticket: str, owner: str) -> HistoryHandoff | None:
        """The hand-off of `ticket` when `owner` is the one it was issued to and its content is still
        current; once only. Another owner's attempt leaves it in place; a stale one is dropped."""
        if not isinstance(ticket, str):
            return None
        with self._lock:
            handoff = self._live.get(ticket)
            if handoff is None or handoff.owner != owner:
                return None
            del self._live[ticket]
        return handoff if handoff.still_current() else None


handoffs = HistoryHandoffs()


def _issue_historical(owner: str, project_path: str, project_generation: int, snapshot_id: str,
                      pair: HistoryBlobPair, still_current: Callable[[], bool]) -> str:
    return handoffs.issue(owner, project_path, project_generation,
                          HistoricalContent(snapshot_id=snapshot_id, pair=pair), still_current)


history_projection.set_history_handoff_issuer(_issue_historical)
