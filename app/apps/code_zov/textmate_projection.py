"""TextMate grammars served to the editor: those the worker ships beside its editor files
(monaco_editor/textmate, filled by scripts/vendor) and those of the active installed extensions
that the extension registry lists. The catalog names each grammar by id with its scope, language and
file types under one revision; bodies are read when asked for, checked against that revision, and
sent whole or in chunks; a closure is a grammar with every grammar its includes reach."""

import hashlib
import json
import os
import re
import threading
from collections.abc import Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

JsonObject = dict[str, Any]

MAX_GRAMMAR_BATCH_SIZE = 32
MAX_GRAMMAR_KNOWN_IDS = 512
MAX_GRAMMAR_BYTES = 8 * 1024 * 1024
# Text of a body beyond this many characters comes in chunks ("editor.textmate.chunk.get").
CHUNK_CHARS = 256 * 1024

BUNDLED_DIR = Path(__file__).resolve().parent / "monaco_editor" / "textmate"

# Where each shipped grammar applies: file extensions (with their dot) and whole file names.
BUNDLED_LANGUAGES: dict[str, JsonObject] = {
    "toml": {"extensions": [".toml"], "filenames": ["Cargo.lock", "uv.lock", "poetry.lock"]},
    "shellscript": {"extensions": [".sh", ".bash", ".zsh", ".ksh", ".bats"],
                    "filenames": [".bashrc", ".bash_profile", ".bash_aliases", ".profile", ".zshrc", ".zprofile",
                                  "PKGBUILD"]},
    "make": {"extensions": [".mk", ".mak"], "filenames": ["Makefile", "makefile", "GNUmakefile"]},
    "diff": {"extensions": [".diff", ".patch", ".rej"], "filenames": []},
    "git-commit": {"extensions": [], "filenames": ["COMMIT_EDITMSG", "MERGE_MSG"]},
    "git-rebase": {"extensions": [], "filenames": ["git-rebase-todo"]},
    "ssh-config": {"extensions": [], "filenames": ["ssh_config", "sshd_config"]},
    "nginx": {"extensions": [".nginx", ".nginxconf"], "filenames": ["nginx.conf"]},
    "dotenv": {"extensions": [".env"], "filenames": [".env"]},
    "fish": {"extensions": [".fish"], "filenames": []},
    "nix": {"extensions": [".nix"], "filenames": []},
    "ini": {"extensions": [".ini", ".cfg", ".conf", ".properties"], "filenames": [".editorconfig", ".gitconfig"]},
}

_INCLUDE = re.compile(r'"include"\s*:\s*"([^"#$][^"#]*)')


class TextmateProjectionError(Exception):
    """A grammar request the projection cannot serve."""


@dataclass(frozen=True)
class _Grammar:
    id: str
    path: str
    scope_name: str
    language: str | None
    source: str
    extension_id: str | None
    size: int
    mtime_ns: int
    file_types: JsonObject = field(default_factory=dict)
    embedded_languages: JsonObject = field(default_factory=dict)
    token_types: JsonObject = field(default_factory=dict)
    inject_to: tuple[str, ...] = ()

    def metadata(self) -> JsonObject:
        return {"id": self.id, "scopeName": self.scope_name, "language": self.language, "source": self.source,
                "extensionId": self.extension_id, "size": self.size, **self.file_types,
                "embeddedLanguages": dict(self.embedded_languages), "tokenTypes": dict(self.token_types),
                "injectTo": list(self.inject_to)}


def _status(path: str) -> os.stat_result | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status if os.path.isfile(path) and status.st_size <= MAX_GRAMMAR_BYTES else None


def _scope_of(path: str) -> str | None:
    """The scope a grammar file declares, without keeping the rest of it."""
    try:
        with open(path, "rb") as stream:
            head = stream.read(MAX_GRAMMAR_BYTES + 1)
        found = json.loads(head).get("scopeName")
    except (OSError, ValueError, AttributeError):
        return None
    return found if isinstance(found, str) and found else None


def _bundled() -> list[_Grammar]:
    found = []
    for language, types in BUNDLED_LANGUAGES.items():
        path = str(BUNDLED_DIR / f"{language}.json")
        status = _status(path)
        scope = _scope_of(path) if status is not None else None
        if status is None or scope is None:
            continue
        found.append(_Grammar(id=f"bundled:{language}", path=path, scope_name=scope, language=language,
                              source="bundled", extension_id=None, size=status.st_size, mtime_ns=status.st_mtime_ns,
                              file_types={"extensions": list(types["extensions"]),
                                          "filenames": list(types["filenames"])}))
    return found


def _text_list(value: Any) -> list[str]:
    return [item for item in value if isinstance(item, str)] if isinstance(value, list) else []


def _object(value: Any) -> JsonObject:
    return {str(key): item for key, item in value.items()} if isinstance(value, dict) else {}


def _extension_grammars() -> list[_Grammar]:
    from app.apps.code_zov.extension_registry.registry_file import load_registry

    found = []
    extensions = _object(load_registry().get("extensions"))
    for ext_id in sorted(extensions):
        entry = _object(extensions[ext_id])
        if entry.get("active", True) is False or not isinstance(entry.get("path"), str):
            continue
        root = os.path.realpath(entry["path"])
        for record in entry.get("grammars") or []:
            record = _object(record)
            relative, scope = record.get("path"), record.get("scopeName")
            if not isinstance(relative, str) or not isinstance(scope, str) or not scope:
                continue
            path = os.path.realpath(os.path.join(root, relative))
            # A manifest names files of its own extension only.
            if os.path.commonpath([root, path]) != root:
                continue
            status = _status(path)
            if status is None:
                continue
            language = record.get("language")
            found.append(_Grammar(
                id=f"ext:{ext_id}:{relative}", path=path, scope_name=scope,
                language=language if isinstance(language, str) and language else None, source="extension",
                extension_id=ext_id, size=status.st_size, mtime_ns=status.st_mtime_ns,
                embedded_languages=_object(record.get("embeddedLanguages")),
                token_types=_object(record.get("tokenTypes")), inject_to=tuple(_text_list(record.get("injectTo")))))
    return found


def _grammars() -> list[_Grammar]:
    grammars = _bundled()
    try:
        grammars += _extension_grammars()
    except Exception:
        pass  # an unreadable registry hides the extensions' grammars, never the shipped ones
    return grammars


def _revision(grammars: Iterable[_Grammar]) -> str:
    text = json.dumps([[g.id, g.path, g.scope_name, g.size, g.mtime_ns] for g in grammars], separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


_lock = threading.Lock()


def _current(revision: str | None = None) -> tuple[str, dict[str, _Grammar]]:
    with _lock:
        grammars = _grammars()
    current = _revision(grammars)
    if revision is not None and revision != current:
        raise TextmateProjectionError(f"textmate revision {revision} is superseded by {current}")
    return current, {grammar.id: grammar for grammar in grammars}


def _find(grammars: dict[str, _Grammar], grammar_id: str) -> _Grammar:
    grammar = grammars.get(grammar_id)
    if grammar is None:
        raise TextmateProjectionError(f"unknown grammar: {grammar_id}")
    return grammar


def _text(grammar: _Grammar) -> str:
    try:
        with open(grammar.path, "rb") as stream:
            data = stream.read(MAX_GRAMMAR_BYTES + 1)
    except OSError as error:
        raise TextmateProjectionError(f"grammar {grammar.id} cannot be read: {error.strerror}") from None
    if len(data) > MAX_GRAMMAR_BYTES:
        raise TextmateProjectionError(f"grammar {grammar.id} is larger than {MAX_GRAMMAR_BYTES} bytes")
    return data.decode("utf-8", errors="replace")


def _chunk(grammar: _Grammar, revision: str, text: str, offset: int) -> JsonObject:
    if offset < 0 or offset > len(text):
        raise TextmateProjectionError(f"offset {offset} is outside grammar {grammar.id}")
    end = min(len(text), offset + CHUNK_CHARS)
    return {"id": grammar.id, "revision": revision, "offset": offset, "text": text[offset:end],
            "nextOffset": end if end < len(text) else None, "length": len(text)}


def _body(grammar: _Grammar, revision: str, *, metadata_only: bool = False) -> JsonObject:
    body = {**grammar.metadata(), "revision": revision}
    if metadata_only:
        return body
    text = _text(grammar)
    body["sha256"] = hashlib.sha256(text.encode("utf-8")).hexdigest()
    chunk = _chunk(grammar, revision, text, 0)
    body.update(text=chunk["text"], nextOffset=chunk["nextOffset"], length=chunk["length"])
    return body


def get_textmate_catalog() -> JsonObject:
    revision, grammars = _current()
    return {"revision": revision, "grammars": [grammar.metadata() for grammar in grammars.values()]}


def get_textmate_grammar_body(grammar_id: str, revision: str) -> JsonObject:
    current, grammars = _current(revision)
    return _body(_find(grammars, grammar_id), current)


def get_textmate_grammar_bodies(grammar_ids: list[str], revision: str) -> JsonObject:
    current, grammars = _current(revision)
    return {"revision": current, "bodies": {grammar_id: _body(_find(grammars, grammar_id), current)
                                            for grammar_id in grammar_ids}}


def get_textmate_grammar_chunk(grammar_id: str, revision: str, offset: int) -> JsonObject:
    current, grammars = _current(revision)
    grammar = _find(grammars, grammar_id)
    return _chunk(grammar, current, _text(grammar), offset)


def get_textmate_grammar_closure(scope: str, revision: str, known_ids: list[str], metadata_only: bool) -> JsonObject:
    """The grammar of `scope` and every grammar its includes and injections reach, leaving out the
    ids the editor already holds; `missing` names scopes no grammar serves."""
    current, grammars = _current(revision)
    by_scope: dict[str, _Grammar] = {}
    for grammar in grammars.values():
        by_scope.setdefault(grammar.scope_name, grammar)
    if scope not in by_scope:
        raise TextmateProjectionError(f"no grammar for scope {scope}")
    known = set(known_ids)
    bodies: JsonObject = {}
    missing: list[str] = []
    seen: set[str] = set()
    pending = [scope]
    while pending:
        wanted = pending.pop()
        if wanted in seen:
            continue
        seen.add(wanted)
        grammar = by_scope.get(wanted)
        if grammar is None:
            missing.append(wanted)
            continue
        text = _text(grammar)
        if grammar.id not in known:
            bodies[grammar.id] = _body(grammar, current, metadata_only=metadata_only)
        pending.extend(_INCLUDE.findall(text))
        pending.extend(inject.scope_name for inject in grammars.values() if wanted in inject.inject_to)
    return {"revision": current, "scope": scope, "bodies": bodies, "complete": not missing,
            "missing": sorted(missing)}


def get_textmate_http_grammar(grammar_id: str, revision: str, sha256: str) -> JsonObject:
    """The worker's grammar query: the whole grammar as JSON text, refused when the revision or the
    text's hash (when given) is not the current one."""
    current, grammars = _current(revision)
    grammar = _find(grammars, grammar_id)
    text = _text(grammar)
    digest = hashlib.sha256(text.encode("utf-8")).hexdigest()
    if sha256 and sha256 != digest:
        raise TextmateProjectionError(f"grammar {grammar_id} changed")
    return {**grammar.metadata(), "revision": current, "sha256": digest, "text": text}
