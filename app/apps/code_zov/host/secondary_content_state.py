"""What a second window shows besides a working file: the historical diff handed to it."""

import dataclasses

from app.apps.code_zov.worker_services.history_service import HistoryBlobPair


@dataclasses.dataclass(frozen=True)
class HistoricalContent:
    snapshot_id: str
    pair: HistoryBlobPair
    kind: str = "historicalDiff"
