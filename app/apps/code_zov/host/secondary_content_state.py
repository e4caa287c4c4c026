"""What each secondary editor window shows (a working file or a historical diff), in a bounded table,
and the arbitration of overlapping activations: `begin` hands out a revision-stamped token, and only
the newest token of a client can `commit` or `abort`.

No lock and no suspension: every operation runs whole on the app's event loop."""

import dataclasses

from app.apps.code_zov.worker_services.history_service import HistoryBlobPair

DEFAULT_CAPACITY = 64


@dataclasses.dataclass(frozen=True, slots=True)
class WorkingContent:
    path: str
    kind: str = "workingFile"


@dataclasses.dataclass(frozen=True, slots=True)
class HistoricalContent:
    snapshot_id: str
    pair: HistoryBlobPair
    kind: str = "historicalDiff"


SecondaryContent = WorkingContent | HistoricalContent


@dataclasses.dataclass(frozen=True, slots=True)
class ContentTransition:
    client_id: str
    project_path: str
    project_generation: int
    revision: int


@dataclasses.dataclass(frozen=True, slots=True)
class ContentSnapshot:
    project_path: str
    project_generation: int
    revision: int
    content: SecondaryContent | None


@dataclasses.dataclass(slots=True)
class _Slot:
    snapshot: ContentSnapshot
    pending: ContentTransition | None = None


class SecondaryContentState:
    def __init__(self, capacity: int = DEFAULT_CAPACITY) -> None:
        if isinstance(capacity, bool) or not isinstance(capacity, int):
            raise TypeError(f"capacity must be an integer, not {type(capacity).__name__}")
        if capacity < 1:
            raise ValueError("secondary_content_capacity_invalid")
        self._capacity = capacity
        self._revision = 0
        self._slots: dict[str, _Slot] = {}

    def begin(self, client_id: str, client_role: str, project_path: str, project_generation: int) -> ContentTransition:
        if not client_id or not project_path or project_generation < 0:
            raise ValueError("secondary_content_identity_required")
        if client_role != "secondary":
            raise PermissionError("secondary_client_required")
        slot = self._slots.get(client_id)
        if slot is None and len(self._slots) >= self._capacity:
            raise RuntimeError("secondary_content_capacity_reached")
        self._revision += 1
        token = ContentTransition(client_id, project_path, project_generation, self._revision)
        if (slot is None or slot.snapshot.project_path != project_path
                or slot.snapshot.project_generation != project_generation):
            slot = _Slot(ContentSnapshot(project_path, project_generation, token.revision, None))
            self._slots[client_id] = slot
        slot.pending = token
        return token

    def is_current(self, token: ContentTransition) -> bool:
        slot = self._slots.get(token.client_id)
        return slot is not None and slot.pending is not None and slot.pending == token

    def commit(self, token: ContentTransition, content: SecondaryContent) -> bool:
        if not self.is_current(token):
            return False
        slot = self._slots[token.client_id]
        slot.snapshot = ContentSnapshot(token.project_path, token.project_generation, token.revision, content)
        slot.pending = None
        return True

    def abort(self, token: ContentTransition) -> None:
        if self.is_current(token):
            self._slots[token.client_id].pending = None

    def snapshot(self, client_id: str, project_path: str, project_generation: int) -> ContentSnapshot | None:
        slot = self._slots.get(client_id)
        if slot is None:
            return None
        snapshot = slot.snapshot
        if snapshot.project_path != project_path or snapshot.project_generation != project_generation:
            return None
        return snapshot

    def close(self, client_id: str) -> None:
        self._slots.pop(client_id, None)

    def clear_project(self, project_path: str) -> None:
        for client_id, slot in list(self._slots.items()):
            if slot.snapshot.project_path == project_path:
                del self._slots[client_id]

    def clear(self) -> None:
        self._slots.clear()
