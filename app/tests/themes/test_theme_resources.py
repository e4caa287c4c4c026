"""Extension theme files: the read check, include chains and the served document, over the
stand-in layout and the registry."""

import json
import os

import pytest

from app.apps.code_zov import extension_registry as er
from app.apps.code_zov import theme_catalog as tc


def theme_extension(layout, *, folder_root=None, name="themes", themes=None, files=None, builtin=False):
    """A user (or built-in) extension contributing `themes`, with its files, scanned into the registry."""
    manifest = {"name": name, "publisher": "pub", "version": "1.0.0",
                "contributes": {"themes": themes or [{"label": "Dark (Pro) Theme", "uiTheme": "vs-dark",
                                                      "path": "./themes/dark.json"}]}}
    if builtin:
        folder = layout.builtin(name, manifest)
    else:
        folder = layout.user(f"pub.{name}", "1.0.0", manifest)
    for relative, content in (files or {}).items():
        path = folder / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    er.scan_and_rebuild()
    return folder


def entry(ext_id="pub.themes"):
    return er.load_registry()["extensions"][ext_id]


def test_roots_follow_the_data_homes(layout):
    managed = layout.tmp_path / "data" / "code_server" / "4.130.0" / "lib"
    assert tc._extension_roots() == [layout.extensions_dir,
                                     managed / "code-server" / "lib" / "vscode" / "extensions",
                                     managed / "code-server-4.130.0" / "lib" / "vscode" / "extensions"]


@pytest.mark.parametrize("relative, ok", [
    ("themes/dark.json", True), ("./themes/../themes/dark.json", True), ("themes/DARK.JSON", True),
    ("themes/dark.txt", False), ("themes/dark", False), ("../outside.json", False), ("themes/missing.json", False),
    ("themes", False),
])
def test_theme_resource_paths(layout, relative, ok):
    folder = theme_extension(layout, files={"themes/dark.json": {"colors": {}}, "themes/DARK.JSON": {"colors": {}},
                                            "themes/dark.txt": "{}", "themes/dark": "{}"})
    (folder.parent / "outside.json").write_text("{}")
    found = tc._theme_resource(entry(), relative)
    assert (found == os.path.realpath(folder / relative)) if ok else found is None


@pytest.mark.parametrize("active", [False, None, "true", 1])
def test_inactive_or_unmarked_extensions_are_refused(layout, active):
    theme_extension(layout, files={"themes/dark.json": {"colors": {}}})
    extension = entry()
    if active is None:
        del extension["active"]
    else:
        extension["active"] = active
    assert tc._theme_resource(extension, "themes/dark.json") is None
    assert tc._resolve_theme(extension, "themes/dark.json") is None


def test_a_root_itself_is_refused_and_two_levels_below_accepted(layout):
    (layout.extensions_dir / "a" / "b" / "t.json").parent.mkdir(parents=True)
    (layout.extensions_dir / "a" / "b" / "t.json").write_text('{"colors": {"x": "#000"}}')
    (layout.extensions_dir / "t.json").write_text('{"colors": {}}')
    assert tc._theme_resource({"path": str(layout.extensions_dir), "active": True}, "t.json") is None
    assert tc._theme_resource({"path": str(layout.extensions_dir / "a" / "b"), "active": True}, "t.json")
    assert tc._theme_resource({"path": str(layout.tmp_path), "active": True}, "data") is None


def test_a_builtin_theme_is_readable_in_its_root(layout):
    theme_extension(layout, builtin=True, files={"themes/dark.json": {"colors": {"a": "#111"}}})
    assert tc._resolve_theme(entry("pub.themes"), "themes/dark.json")["colors"] == {"a": "#111"}


def test_include_chain_merge(layout):
    theme_extension(layout, files={
        "themes/base.json": '{"name": "Base", "colors": {"a": "#1", "b": "#2"}, "tokenColors": [{"scope": "p"}],\n'
                            ' "semanticTokenColors": {"x": 1, "y": 2}, "semanticHighlighting": true, "extra": 1}',
        "themes/dark.json": '// child\n{"include": "./base.json", "name": "Dark", "colors": {"b": "#9", "c": "#3"},'
                            ' "tokenColors": [{"scope": "c"}], "semanticTokenColors": {"x": 5, "z": 6},}',
    })
    theme = tc._resolve_theme(entry(), "themes/dark.json")
    assert theme == {"name": "Dark", "colors": {"a": "#1", "b": "#9", "c": "#3"},
                     "tokenColors": [{"scope": "p"}, {"scope": "c"}],
                     "semanticTokenColors": {"y": 2, "x": 5, "z": 6}, "semanticHighlighting": True, "extra": 1}
    assert list(theme) == ["name", "colors", "tokenColors", "semanticTokenColors", "semanticHighlighting", "extra"]


def test_semantic_highlighting_defaults_to_false_and_members_are_added(layout):
    theme_extension(layout, files={"themes/dark.json": {"name": "Plain", "semanticHighlighting": 0}})
    assert tc._resolve_theme(entry(), "themes/dark.json") == {
        "name": "Plain", "semanticHighlighting": False, "colors": {}, "semanticTokenColors": {}, "tokenColors": []}


def chain(length):
    files = {f"themes/t{index}.json": {"include": f"t{index + 1}.json", "colors": {f"c{index}": "#0"}}
             for index in range(length - 1)}
    files[f"themes/t{length - 1}.json"] = {"colors": {"last": "#f"}}
    return files


@pytest.mark.parametrize("length, resolves", [(16, True), (17, False)])
def test_chain_length_bound(layout, length, resolves):
    theme_extension(layout, themes=[{"label": "T", "path": "themes/t0.json"}], files=chain(length))
    theme = tc._resolve_theme(entry(), "themes/t0.json")
    assert (theme is not None) is resolves
    if resolves:
        assert len(theme["colors"]) == 16


@pytest.mark.parametrize("files", [
    {"themes/dark.json": {"include": "base.json"}, "themes/base.json": {"include": "dark.json"}},
    {"themes/dark.json": {"include": "../../outside.json"}},
    {"themes/dark.json": {"include": "/etc/passwd.json"}},
    {"themes/dark.json": {"include": ""}},
    {"themes/dark.json": {"include": 3}},
    {"themes/dark.json": {"include": "missing.json"}},
    {"themes/dark.json": {"include": "base.tmTheme"}, "themes/base.tmTheme": "{}"},
    {"themes/dark.json": {"settings": []}},
    {"themes/dark.json": {"tokenColors": "./old.tmTheme"}},
    {"themes/dark.json": {"colors": None}},
    {"themes/dark.json": {"tokenColors": {}}},
    {"themes/dark.json": {"semanticTokenColors": []}},
    {"themes/dark.json": {"include": "base.json"}, "themes/base.json": {"settings": {}}},
    {"themes/dark.json": {}},
    {"themes/dark.json": ""},
    {"themes/dark.json": "\ufeff{\"colors\": {}}"},
    {"themes/dark.json": "[1]"},
])
def test_anything_wrong_in_the_chain_gives_no_theme(layout, files):
    folder = theme_extension(layout, files=files)
    (folder.parent / "outside.json").write_text('{"colors": {}}')
    assert tc._resolve_theme(entry(), "themes/dark.json") is None


def test_bytes_that_are_not_utf8_reach_the_caller(layout):
    folder = theme_extension(layout, files={"themes/dark.json": "{}"})
    (folder / "themes" / "dark.json").write_bytes(b'{"name": "\xff"}')
    with pytest.raises(UnicodeDecodeError):
        tc._resolve_theme(entry(), "themes/dark.json")


def test_theme_ids():
    assert tc._extension_theme_id("pub.sample", "Dark (Pro) Theme") == "ext:pub.sample:dark-pro-theme"
    assert tc._extension_theme_id("pub.sample", "") == "ext:pub.sample:"
    assert tc._extension_theme_id("p", "Ünï.Code\tTab_x") == "ext:p:ünï.code\ttab_x"


def test_load_extension_theme_by_folder_and_normalised_path(layout):
    folder = theme_extension(layout, themes=[{"label": "A", "path": ".//themes/./dark.json", "uiTheme": "vs"},
                                             {"label": "B", "path": "themes/base.json"}],
                             files={"themes/dark.json": {"include": "base.json", "colors": {"x": "#1"}},
                                    "themes/base.json": {"colors": {"y": "#2"}}})
    theme = tc.load_extension_theme(folder.name, "themes/dark.json")
    assert theme["colors"] == {"y": "#2", "x": "#1"} and theme["uiTheme"] == "vs"
    assert tc.load_extension_theme(folder.name, "themes/base.json")["uiTheme"] == "vs-dark"
    assert tc.load_extension_theme(folder.name, ".//themes/./dark.json") is None
    assert tc.load_extension_theme("other", "themes/dark.json") is None


def test_load_extension_theme_stops_at_the_first_match(layout):
    layout.builtin("same", {"name": "one", "publisher": "pub", "contributes": {
        "themes": [{"label": "X", "path": "t.json"}]}}, files={"t.json": '{"colors": {"from": "builtin"}}'})
    layout.user("pub.two", "1.0.0", {"name": "two", "publisher": "pub", "contributes": {
        "themes": [{"label": "X", "path": "t.json"}]}})
    user_folder = layout.extensions_dir / "same"
    user_folder.mkdir()
    (user_folder / "package.json").write_text(json.dumps({"name": "two", "publisher": "pub", "contributes": {
        "themes": [{"label": "X", "path": "t.json"}]}}))
    (user_folder / "t.json").write_text('{"colors": {"from": "user"}}')
    layout.write_list([{"identifier": {"id": "pub.two"}, "location": {"path": str(user_folder)}}])
    er.scan_and_rebuild()
    assert tc.load_extension_theme("same", "t.json")["colors"] == {"from": "builtin"}
    (layout.builtin_dir / "same" / "t.json").write_text("{broken")
    assert tc.load_extension_theme("same", "t.json") is None


def test_a_theme_file_over_the_size_limit_gives_no_theme(layout, monkeypatch):
    from app.apps.code_zov.theme_catalog import resources
    theme_extension(layout, files={"themes/dark.json": {"include": "base.json"},
                                   "themes/base.json": {"colors": {"x": "#" + "0" * 200}}})
    assert tc._resolve_theme(entry(), "themes/dark.json") is not None
    monkeypatch.setattr(resources, "MAX_THEME_FILE_BYTES", 100)
    assert tc._resolve_theme(entry(), "themes/dark.json") is None
