"""The outcomes of the editor back-end services: a save that met a newer file, and the services'
refusal."""

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True, slots=True, kw_only=True)
class SaveConflict:
    """`current`: the file's metadata as the conflicting write found it on disk."""

    current: Mapping[str, Any]


class EditorServiceError(Exception):
    """`kind` "invalid" (the request was wrong) reads as status 400, any other kind as 500."""

    def __init__(self, *, kind: str, detail: str) -> None:
        super().__init__(f"{400 if kind == 'invalid' else 500}: {detail}")
        self.kind = kind
        self.detail = detail
