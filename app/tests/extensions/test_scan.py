"""The scans of built-in and user extensions over the stand-in layout, and the three slot passes."""

import json

import pytest

from app.apps.code_zov import extension_registry as er
from app.tests.extensions.support import grammar_files, grammar_manifest

ENTRY_KEYS = ["id", "name", "version", "source", "active", "languages", "language_contributions", "grammar_languages",
              "grammars", "themes", "is_language_features", "display_name", "description", "icon",
              "configuration_schema", "path"]


def test_builtin_admission_rules(layout):
    layout.builtin("python", grammar_manifest("python", "python"), files=grammar_files("python"))
    layout.builtin("configuration-editing", {"name": "configuration-editing", "publisher": "vscode"})
    layout.builtin("plain-tool", {"name": "plain-tool", "publisher": "vscode"})
    layout.builtin("css-language-features", {"name": "css-language-features", "publisher": "vscode"})
    layout.builtin("named-otherwise", {"name": "x-language-features", "publisher": "vscode",
                                       "contributes": {"themes": [{"label": "T", "path": "t.json"}]}})
    layout.builtin("emmet", {"name": "emmet", "publisher": "vscode", "contributes": {"languages": [{"id": "e"}]}})
    layout.builtin("git", grammar_manifest("git", "git-commit"))
    layout.builtin("broken", "{")
    (layout.builtin_dir / "stray-file").write_text("x")
    (layout.builtin_dir / "no-manifest").mkdir()
    found = er._scan_builtin_extensions()
    assert list(found) == ["vscode.configuration-editing", "vscode.css-language-features",
                           "vscode.x-language-features", "vscode.python"]
    assert found["vscode.css-language-features"]["is_language_features"] is True
    assert found["vscode.x-language-features"]["is_language_features"] is False
    python = found["vscode.python"]
    assert list(python) == ENTRY_KEYS
    assert (python["source"], python["active"], python["path"]) == ("builtin", True, str(layout.builtin_dir / "python"))
    assert python["grammars"][0]["scopeName"] == "source.python"


def test_two_builtin_folders_with_one_id_keep_the_first_place(layout):
    layout.builtin("a-first", grammar_manifest("dup", "one"))
    layout.builtin("b-middle", grammar_manifest("mid", "mid"))
    layout.builtin("c-last", grammar_manifest("dup", "two"))
    found = er._scan_builtin_extensions()
    assert list(found) == ["vscode.dup", "vscode.mid"]
    assert found["vscode.dup"]["languages"] == ["two"]


def test_user_scan_locations_fallbacks_and_exclusions(layout):
    layout.user("pub.full", "2.0.0", grammar_manifest("full", "python", publisher="pub"), files=grammar_files("python"))
    layout.user("pub.bare", element={"identifier": {"id": "pub.bare"}})
    layout.user("pub.relative", element={"identifier": {"id": "pub.relative"}, "version": 4,
                                         "location": {"path": ""}, "relativeLocation": "rel-folder"})
    (layout.extensions_dir / "rel-folder").mkdir()
    (layout.extensions_dir / "rel-folder" / "package.json").write_text(json.dumps(
        {"name": "relative", "publisher": "pub", "version": "9.9.9", "displayName": "Rel"}))
    layout.user("vscode.git", element={"identifier": {"id": "vscode.git"}})
    layout.user("", element={"identifier": {"id": ""}})
    layout.write_list([*layout.listed(), "junk", {"identifier": "x"}])
    found = er._scan_user_extensions()
    assert list(found) == ["pub.full", "pub.bare", "pub.relative"]
    assert found["pub.full"]["path"] == str(layout.extensions_dir / "pub.full-2.0.0")
    assert found["pub.full"]["languages"] == ["python"]
    assert found["pub.bare"] == {
        "id": "pub.bare", "name": "bare", "version": "0.0.0", "source": "user", "active": True, "languages": [],
        "language_contributions": [], "grammar_languages": [], "grammars": [], "themes": [],
        "is_language_features": False, "display_name": "pub.bare", "description": "", "icon": "",
        "configuration_schema": {}, "path": ""}
    relative = found["pub.relative"]
    assert (relative["path"], relative["version"], relative["display_name"]) == (
        str(layout.extensions_dir / "rel-folder"), "0.0.0", "Rel")


def test_a_repeated_user_id_replaces_the_value_at_the_first_place(layout):
    first = {"identifier": {"id": "p.a"}, "version": "1"}
    layout.write_list([first, {"identifier": {"id": "p.b"}}, {**first, "version": "2"}])
    found = er._scan_user_extensions()
    assert list(found) == ["p.a", "p.b"]
    assert found["p.a"]["version"] == "2"


@pytest.mark.parametrize("content, message", [
    (None, ""), (b"{}", ""), (b"not json", ""), (b"[\xff]", "[ext_registry] failed to parse extensions.json\n")])
def test_user_list_missing_or_broken(layout, capsys, content, message):
    if content is not None:
        layout.extensions_dir.mkdir(parents=True)
        (layout.extensions_dir / "extensions.json").write_bytes(content)
    assert er._scan_user_extensions() == {}
    assert capsys.readouterr().out == message


def entry(ext_id, source, languages=(), grammar_languages=(), *, features=False, active=True, name=None):
    return {"id": ext_id, "name": name or ext_id.split(".")[-1], "source": source, "active": active,
            "languages": list(languages), "grammar_languages": list(grammar_languages),
            "is_language_features": features}


def slot(ext_id, source, provides, active=True):
    return {"extension": ext_id, "active": active, "source": source, "provides": provides}


def test_slot_passes():
    extensions = {e["id"]: e for e in [
        entry("vscode.javascript", "builtin", ["javascript"], ["javascript", "jsx-tags"]),
        entry("vscode.other-js", "builtin", ["javascript", "python"]),
        entry("vscode.typescript-language-features", "builtin", features=True),
        entry("vscode.foo", "builtin", ["foo"], ["foo-embedded"]),
        entry("vscode.foo-language-features", "builtin", features=True, active=False),
        entry("vscode.nothing-language-features", "builtin", features=True),
        entry("u.py1", "user", ["python"]),
        entry("u.py2", "user", [], ["python", "rst"], active=False),
        entry("odd.source", "other", ["odd"]),
    ]}
    assert er._build_language_slots(extensions) == {
        "javascript": slot("vscode.typescript-language-features", "builtin", "language-features"),
        "jsx-tags": slot("vscode.javascript", "builtin", "grammar"),
        "python": slot("u.py2", "user", "language-features", False),
        "foo": slot("vscode.foo-language-features", "builtin", "language-features", False),
        "foo-embedded": slot("vscode.foo-language-features", "builtin", "language-features", False),
        "typescript": slot("vscode.typescript-language-features", "builtin", "language-features"),
        "typescriptreact": slot("vscode.typescript-language-features", "builtin", "language-features"),
        "javascriptreact": slot("vscode.typescript-language-features", "builtin", "language-features"),
        "rst": slot("u.py2", "user", "language-features", False),
    }
    assert list(er._build_language_slots(extensions))[:5] == ["javascript", "jsx-tags", "python", "foo",
                                                               "foo-embedded"]
    assert extensions["u.py2"]["active"] is False and "slots" not in extensions["u.py2"]
    assert er._build_language_slots({}) == {}


def test_odd_fields_read_as_defaults():
    odd = {"x": {"id": "x", "source": "builtin", "active": "yes", "languages": "python", "grammar_languages": ["g", 1],
                 "is_language_features": 1}}
    assert er._build_language_slots(odd) == {"g": slot("x", "builtin", "grammar")}
