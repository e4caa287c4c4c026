"""The TextMate grammars the editor is offered: the shipped ones (here written to a temporary folder)
and those of active installed extensions found through the real registry's scan; bodies whole or
in chunks under one revision, closures over includes, and the worker's grammar query."""

import hashlib
import json

import pytest

from app.apps.code_zov import textmate_projection as tm
from app.apps.code_zov.extension_registry.registry_file import scan_and_rebuild
from app.apps.code_zov.extension_registry.queries import toggle_extension

TOML = {"name": "toml", "scopeName": "source.toml", "patterns": [{"include": "#comment"}],
        "repository": {"comment": {"match": "#.*", "name": "comment.line.number-sign.toml"}}}
SHELL = {"name": "shellscript", "scopeName": "source.shell", "patterns": [{"include": "source.toml"},
                                                                          {"include": "source.nowhere#x"}]}
FENCE = {"scopeName": "markdown.fence.demo", "injectionSelector": "L:text.demo", "patterns": []}
DEMO = {"scopeName": "text.demo", "patterns": [{"include": "$self"}, {"include": "source.toml#comment"}]}


@pytest.fixture
def shipped(tmp_path, monkeypatch):
    folder = tmp_path / "shipped"
    folder.mkdir()
    (folder / "toml.json").write_text(json.dumps(TOML))
    (folder / "shellscript.json").write_text(json.dumps(SHELL) + " " * 300_000)  # two chunks
    (folder / "nix.json").write_text("{not json")
    monkeypatch.setattr(tm, "BUNDLED_DIR", folder)
    return folder


@pytest.fixture
def extension(layout):
    manifest = {"name": "demo", "publisher": "acme", "version": "1.0.0", "contributes": {
        "languages": [{"id": "demo", "extensions": [".demo"]}],
        "grammars": [{"language": "demo", "scopeName": "text.demo", "path": "./syntaxes/demo.json"},
                     {"scopeName": "markdown.fence.demo", "path": "./syntaxes/fence.json", "injectTo": ["text.demo"]},
                     {"scopeName": "source.escape", "path": "../../outside.json"}]}}
    layout.user("acme.demo", "1.0.0", manifest, files={"syntaxes/demo.json": json.dumps(DEMO),
                                                       "syntaxes/fence.json": json.dumps(FENCE)})
    (layout.extensions_dir.parent / "outside.json").write_text(json.dumps({"scopeName": "source.escape"}))
    scan_and_rebuild()
    return layout


def test_the_catalog_lists_shipped_and_extension_grammars(shipped, extension):
    catalog = tm.get_textmate_catalog()
    by_id = {grammar["id"]: grammar for grammar in catalog["grammars"]}
    # The broken shipped file and the grammar outside its extension's folder are left out.
    assert set(by_id) == {"bundled:toml", "bundled:shellscript", "ext:acme.demo:./syntaxes/demo.json",
                          "ext:acme.demo:./syntaxes/fence.json"}
    assert by_id["bundled:toml"]["scopeName"] == "source.toml" and by_id["bundled:toml"]["extensions"] == [".toml"]
    assert ".sh" in by_id["bundled:shellscript"]["extensions"]
    assert by_id["ext:acme.demo:./syntaxes/demo.json"]["language"] == "demo"
    assert by_id["ext:acme.demo:./syntaxes/fence.json"]["injectTo"] == ["text.demo"]
    toggle_extension("acme.demo", False)
    after = tm.get_textmate_catalog()
    assert after["revision"] != catalog["revision"]
    assert {grammar["id"] for grammar in after["grammars"]} == {"bundled:toml", "bundled:shellscript"}


def test_bodies_come_whole_or_in_chunks_under_the_current_revision(shipped, layout):
    revision = tm.get_textmate_catalog()["revision"]
    body = tm.get_textmate_grammar_body("bundled:toml", revision)
    assert json.loads(body["text"]) == TOML and body["nextOffset"] is None
    assert body["sha256"] == hashlib.sha256((shipped / "toml.json").read_bytes()).hexdigest()
    long = tm.get_textmate_grammar_body("bundled:shellscript", revision)
    text, offset = long["text"], long["nextOffset"]
    while offset is not None:
        chunk = tm.get_textmate_grammar_chunk("bundled:shellscript", revision, offset)
        text, offset = text + chunk["text"], chunk["nextOffset"]
    assert text == (shipped / "shellscript.json").read_text() and len(text) == long["length"]
    both = tm.get_textmate_grammar_bodies(["bundled:toml", "bundled:shellscript"], revision)
    assert set(both["bodies"]) == {"bundled:toml", "bundled:shellscript"}


@pytest.mark.parametrize("call, message", [
    (lambda revision: tm.get_textmate_grammar_body("bundled:none", revision), "unknown grammar: bundled:none"),
    (lambda revision: tm.get_textmate_grammar_body("bundled:toml", "old"), "textmate revision old is superseded"),
    (lambda revision: tm.get_textmate_grammar_chunk("bundled:toml", revision, 10**6), "offset 1000000 is outside"),
    (lambda revision: tm.get_textmate_grammar_closure("source.none", revision, [], False), "no grammar for scope"),
    (lambda revision: tm.get_textmate_http_grammar("bundled:toml", revision, "0" * 64), "grammar bundled:toml changed"),
])
def test_refusals(shipped, layout, call, message):
    revision = tm.get_textmate_catalog()["revision"]
    with pytest.raises(tm.TextmateProjectionError, match=message):
        call(revision)


def test_a_closure_follows_includes_and_injections_and_skips_what_the_editor_holds(shipped, extension):
    revision = tm.get_textmate_catalog()["revision"]
    closure = tm.get_textmate_grammar_closure("source.shell", revision, [], False)
    assert set(closure["bodies"]) == {"bundled:shellscript", "bundled:toml"}
    assert closure["complete"] is False and closure["missing"] == ["source.nowhere"]
    demo = tm.get_textmate_grammar_closure("text.demo", revision, ["bundled:toml"], True)
    assert set(demo["bodies"]) == {"ext:acme.demo:./syntaxes/demo.json", "ext:acme.demo:./syntaxes/fence.json"}
    assert demo["complete"] is True and "text" not in demo["bodies"]["ext:acme.demo:./syntaxes/demo.json"]


def test_the_worker_query_answers_the_whole_grammar(shipped, layout):
    revision = tm.get_textmate_catalog()["revision"]
    digest = hashlib.sha256((shipped / "toml.json").read_bytes()).hexdigest()
    for sha in ("", digest):
        answer = tm.get_textmate_http_grammar("bundled:toml", revision, sha)
        assert json.loads(answer["text"]) == TOML and answer["sha256"] == digest
