"""A content search's results as the page takes them. Each match of the service carries its whole line,
and a line of a minified file can be megabytes long, once per match on it; the page shows a snippet
around the match and selects the match in the editor by its line and byte column, so the line is
left out and an overlong snippet or match text is cut short."""

from collections.abc import Mapping
from typing import Any

MAX_TEXT_CHARS = 400


def _slim_match(match: Any) -> Any:
    if not isinstance(match, dict):
        return match
    match.pop("lineText", None)
    text = match.get("matchText")
    if isinstance(text, str) and len(text) > MAX_TEXT_CHARS:
        match["matchText"] = text = text[:MAX_TEXT_CHARS]
    snippet = match.get("snippet")
    if isinstance(snippet, str) and len(snippet) > MAX_TEXT_CHARS and isinstance(text, str):
        # A snippet that could not be cut at its window is the whole line: the match alone stands for it.
        match["snippet"] = text
        match["snippetRanges"] = [{"start": 0, "end": len(text.encode("utf-8"))}]
    return match


def slim_content_result(result: Any) -> Any:
    """`result` (a SearchContentResult) with every match slimmed, in place."""
    files = result.get("files") if isinstance(result, Mapping) else None
    for file in files if isinstance(files, list) else []:
        matches = file.get("matches") if isinstance(file, Mapping) else None
        for match in matches if isinstance(matches, list) else []:
            _slim_match(match)
    return result
