"""TextMate grammars served to the editor. The grammar projection is not part of this build yet, so
every request fails with a plain error."""

from typing import Any


def get_textmate_http_grammar(grammar_id: str, revision: str, sha256: str) -> Any:
    raise RuntimeError("TextMate grammars are not available in this build")
