"""A content search's files as the page takes them. A search sends the page thousands of matches, which
it reads and the worker writes far more cheaply as rows than as records: each match becomes
[lineNumber, columnNumber, byteLength, snippet, markStart, markEnd, startByte], its length and place
in bytes of the line, the marked part's in bytes of the snippet, and its first byte in the file, None
when it has no edit target; beside them the file's SHA-256 at search time, which every edit target of
one file shares. The worker trims the pages of the search jobs it relays to the page the same way
(worker/src/code_zov/pipe/search_event_relay.cpp)."""

from collections.abc import Mapping
from typing import Any

JsonObject = dict[str, Any]


def _row(match: Mapping[str, Any]) -> list[Any]:
    [line] = match["lineRanges"]
    [mark] = match["snippetRanges"]
    target = match.get("editTarget")
    return [match["lineNumber"], match["columnNumber"], line["end"] - line["start"], match["snippet"],
            mark["start"], mark["end"], target["startByte"] if target else None]


def _file(file: Mapping[str, Any]) -> JsonObject:
    matches = file.get("matches") or []
    sha = next((match["editTarget"]["sourceSha256"] for match in matches if match.get("editTarget")), None)
    return {"relativePath": file["relativePath"], "sourceSha256": sha, "matches": [_row(match) for match in matches]}


def page_files(result: Any) -> list[JsonObject]:
    """The files of `result` (a SearchContentResult, or a job's result page) as the page takes them."""
    files = result.get("files") if isinstance(result, Mapping) else None
    return [_file(file) for file in files or []]
