"""The one error of the terminal operations: a kind the browser can be told about in plain words, its
HTTP-style status written into the text."""

from typing import Literal

TerminalErrorKind = Literal["invalid", "missing", "conflict", "internal"]

_STATUS: dict[str, int] = {"invalid": 400, "missing": 404, "conflict": 409, "internal": 500}


class TerminalServiceError(Exception):
    def __init__(self, kind: TerminalErrorKind, detail: str) -> None:
        if kind not in _STATUS:
            raise ValueError(f"unknown terminal error kind: {kind!r}")
        self.kind = kind
        self.detail = detail
        super().__init__(f"{_STATUS[kind]}: {detail}")
