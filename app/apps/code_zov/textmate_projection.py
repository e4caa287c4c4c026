"""TextMate grammars served to the editor. No grammar is installed in this build: the catalog is
empty and every grammar request is refused."""

from typing import Any


def get_textmate_http_grammar(grammar_id: str, revision: str, sha256: str) -> Any:
    raise RuntimeError("TextMate grammars are not available in this build")


MAX_GRAMMAR_BATCH_SIZE = 32
MAX_GRAMMAR_KNOWN_IDS = 512


class TextmateProjectionError(Exception):
    """A grammar request the projection cannot serve."""


def get_textmate_catalog() -> dict[str, Any]:
    return {"grammars": []}


def _no_grammar(grammar_id: str) -> TextmateProjectionError:
    return TextmateProjectionError(f"unknown grammar: {grammar_id}")


def get_textmate_grammar_body(grammar_id: str, revision: str) -> Any:
    raise _no_grammar(grammar_id)


def get_textmate_grammar_bodies(grammar_ids: list[str], revision: str) -> Any:
    raise _no_grammar(grammar_ids[0] if grammar_ids else "")


def get_textmate_grammar_closure(scope: str, revision: str, known_ids: list[str], metadata_only: bool) -> dict[str, Any]:
    raise _no_grammar(scope)


def get_textmate_grammar_chunk(grammar_id: str, revision: str, offset: int) -> Any:
    raise _no_grammar(grammar_id)
