"""Manifests read from real files into the registry's summary, and the forgiving value readers."""

import json
import os

import pytest

from app.apps.code_zov import extension_registry as er
from app.tests.extensions.support import write_extension

KEYS = ["id", "name", "publisher", "version", "languages", "language_contributions", "grammar_languages", "grammars",
        "themes", "configuration_schema", "display_name", "description", "icon"]


def read(tmp_path, manifest, *, folder="ext", nls=None, files=None):
    path = write_extension(tmp_path / folder, manifest, nls=nls, files=files)
    return er._parse_package_json(path / "package.json")


@pytest.mark.parametrize("manifest, nls, expected", [
    ({"name": "a", "displayName": "%title%", "description": "%desc%"}, {"title": "Title", "desc": ["x"]},
     ("Title", ["x"])),
    ({"name": "a", "displayName": "%title%"}, None, ("%title%", "")),
    ({"name": "a", "displayName": "%title%"}, {"other": "x"}, ("%title%", "")),
    ({"name": "a", "description": "%"}, {"": "empty key"}, ("a", "empty key")),
    ({"name": "a", "displayName": "%title%", "description": "%d%"}, "{broken", ("%title%", "%d%")),
    ({"name": "a", "displayName": "title%"}, {"title": "T"}, ("title%", "")),
    ({"name": "a", "displayName": 7}, {"7": "T"}, (7, "")),
])
def test_localisation(tmp_path, manifest, nls, expected):
    summary = read(tmp_path, manifest, nls=nls)
    assert (summary["display_name"], summary["description"]) == expected


@pytest.mark.parametrize("text", ["\ufeff{\"name\": \"a\"}", "[1, 2]", "{not json", "", "\"text\""])
def test_rejected_manifests(tmp_path, text):
    assert read(tmp_path, text) is None


def test_unreadable_or_missing_manifest_is_rejected(tmp_path):
    assert er._parse_package_json(tmp_path / "none" / "package.json") is None
    folder = write_extension(tmp_path / "bad", "{}")
    (folder / "package.json").write_bytes(b'{"name": "\xff"}')
    assert er._parse_package_json(folder / "package.json") is None


def test_identity_defaults(tmp_path):
    summary = read(tmp_path, {}, folder="my-folder")
    assert list(summary) == KEYS
    assert (summary["id"], summary["name"], summary["publisher"], summary["version"]) == (
        "vscode.my-folder", "my-folder", "vscode", "0.0.0")
    assert (summary["display_name"], summary["description"], summary["icon"]) == ("my-folder", "", "")
    assert read(tmp_path, {"name": "n", "publisher": "", "version": 3}, folder="b")["id"] == ".n"
    assert read(tmp_path, {"name": "n", "publisher": "", "version": 3}, folder="b")["version"] == 3
    assert read(tmp_path, {"name": 5, "publisher": None}, folder="c")["id"] == "vscode.c"


@pytest.mark.parametrize("configuration, expected", [
    ({"properties": {"a.x": {"type": "string"}}}, {"a.x": {"type": "string"}}),
    ([{"properties": {"a.x": {"type": "string"}, "a.y": {}}}, "junk", {"properties": {"a.x": {"type": "number"}}}],
     {"a.x": {"type": "number"}, "a.y": {}}),
    ("junk", {}),
    ({"properties": []}, {}),
])
def test_configuration_schema(tmp_path, configuration, expected):
    assert read(tmp_path, {"contributes": {"configuration": configuration}})["configuration_schema"] == expected


def test_contributions(tmp_path):
    manifest = {"name": "lang", "contributes": {
        "languages": [{"id": "x", "extensions": [".x", 3], "filenames": "no", "aliases": ["X"]}, {"id": ""},
                      {"extensions": [".y"]}, "junk", {"id": "x"}],
        "grammars": [
            {"language": "x", "scopeName": "source.x", "path": "./x.json", "injectTo": ["a", 1],
             "embeddedLanguages": {"a": "b"}},
            {"language": "missing", "scopeName": "source.m", "path": "./missing.json"},
            {"language": "", "scopeName": "source.z", "path": "/abs/none.json"},
            {"language": "noscope", "path": "./x.json"},
            {"scopeName": "source.inj", "path": "sub/inj.json"},
        ],
        "themes": [{"label": "Dark", "path": "./t.json"}, {"label": "L", "uiTheme": 5, "path": "./l.json"},
                   {"label": "NoPath"}, {"path": "./nolabel.json"}],
    }}
    summary = read(tmp_path, manifest, files={"x.json": "{}", "sub/inj.json": "{\"a\": 1}"})
    assert summary["languages"] == ["x", "x"]
    assert summary["language_contributions"] == [{"id": "x", "extensions": [".x"], "filenames": []},
                                                 {"id": "x", "extensions": [], "filenames": []}]
    assert summary["grammar_languages"] == ["x", "missing", "noscope"]
    first, injection = summary["grammars"]
    status = os.stat(tmp_path / "ext" / "x.json")
    assert first == {"path": "./x.json", "scopeName": "source.x", "language": "x", "embeddedLanguages": {"a": "b"},
                     "tokenTypes": {}, "injectTo": ["a"], "balancedBracketScopes": [], "unbalancedBracketScopes": [],
                     "size": 2, "mtime_ns": status.st_mtime_ns}
    assert (injection["language"], injection["size"]) == (None, len("{\"a\": 1}"))
    assert summary["themes"] == [{"label": "Dark", "uiTheme": "vs-dark", "path": "./t.json"},
                                 {"label": "L", "uiTheme": "vs-dark", "path": "./l.json"}]


def test_a_grammar_through_a_link_describes_the_linked_file(tmp_path):
    target = tmp_path / "shared" / "g.json"
    target.parent.mkdir()
    target.write_text("{\"patterns\": []}")
    folder = write_extension(tmp_path / "ext", {"contributes": {"grammars": [
        {"language": "g", "scopeName": "source.g", "path": "g.json"}]}})
    (folder / "g.json").symlink_to(target)
    grammar, = er._parse_package_json(folder / "package.json")["grammars"]
    assert (grammar["size"], grammar["mtime_ns"]) == (target.stat().st_size, target.stat().st_mtime_ns)


def test_a_manifest_over_the_size_limit_is_rejected(tmp_path):
    from app.apps.code_zov.extension_registry import values
    manifest = json.dumps({"name": "big", "description": "x" * values.MAX_JSON_FILE_BYTES})
    assert read(tmp_path, manifest) is None


@pytest.mark.parametrize("operation, args, expected", [
    ("_entry_bool", ({"a": 1}, "a"), False),
    ("_entry_bool", ({"a": 1}, "a", True), True),
    ("_entry_bool", ({"a": False}, "a", True), False),
    ("_entry_string", ({"a": None}, "a", "d"), "d"),
    ("_entry_string", ({"a": ""}, "a", "d"), ""),
    ("_entry_string_list", ({"a": ["x", 1, None, "y"]}, "a"), ["x", "y"]),
    ("_entry_string_list", ({}, "a"), []),
    ("_entry_object_dict", ({"a": [1]}, "a"), {}),
    ("_extension_map", ({"a": {"id": "a"}, "b": [1], "c": "x"},), {"a": {"id": "a"}}),
    ("_slot_map", ("not a map",), {}),
    ("_grammar_entries", ({"grammars": [{"path": "p"}, 3]},), [{"path": "p"}, {}]),
    ("_json_object_from_text", ("[1]",), None),
    ("_json_object_from_text", ("{\"a\": 1}",), {"a": 1}),
    ("_json_list_from_text", ("{}",), None),
    ("_json_list_from_text", ("nope",), None),
    ("_registry_extension_count", ({"extensions": {"a": {}, "b": 1}},), 1),
    ("_registry_slot_count", ({"language_slots": []},), 0),
])
def test_value_readers(operation, args, expected):
    assert getattr(er, operation)(*args) == expected


def test_the_atomic_writer_makes_folders_and_writes_indented_ascii(tmp_path):
    target = tmp_path / "a" / "b" / "file.json"
    value = {"z": "é𝄞", "a": [1, {"k": None}]}
    er._write_json_object_atomic(target, value)
    assert target.read_bytes() == (json.dumps(value, indent=2) + "\n").encode()
    assert sorted(os.listdir(target.parent)) == ["file.json"]
