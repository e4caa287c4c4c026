"""The theme catalog and the selected theme over real packs, the stand-in layout and the registry."""

import hashlib
import json
import logging

import pytest

from app.apps.code_zov import extension_registry as er
from app.apps.code_zov import theme_catalog as tc
from app.apps.code_zov.theme_catalog import catalog

DEFAULT = {"name": "Default", "colors": {"editor.background": "#000000"}}


@pytest.fixture
def packs(tmp_path, monkeypatch, layout):
    folder = tmp_path / "vendored"
    folder.mkdir()
    monkeypatch.setattr(catalog, "VENDORED_THEMES_DIR", folder)
    return folder


def pack(folder, name, records, files=None, source=None, index=None):
    (folder / name).mkdir(exist_ok=True)
    document = {"vendored": records} if source is None else {"source": source, "vendored": records}
    (folder / name / "theme_index.json").write_text(index if index is not None else json.dumps(document))
    for file, content in (files or {}).items():
        (folder / name / file).write_text(content if isinstance(content, str) else json.dumps(content))


def default_pack(folder, name="base"):
    pack(folder, name, [{"id": "github-dark-default", "label": "Dark", "file": "dark.json"}], {"dark.json": DEFAULT})


def test_nothing_gives_an_empty_catalog(packs, monkeypatch):
    assert tc.build_theme_catalog() == {"themes": []}
    monkeypatch.setattr(catalog, "VENDORED_THEMES_DIR", packs / "absent")
    assert tc.build_theme_catalog() == {"themes": []}


def test_packs_in_code_point_order_with_warnings_per_broken_index(packs, caplog):
    caplog.set_level(logging.WARNING)
    for name in ("b", "a", "B"):
        pack(packs, name, [{"id": f"{name}-id", "label": name, "file": f"{name}.json"}], source=f"Pack {name}")
    pack(packs, "broken", [], index="{not json")
    pack(packs, "broken2", [], index='\ufeff{"vendored": []}')
    (packs / "plain-file").write_text("x")
    (packs / "no-index").mkdir()
    themes = tc.build_theme_catalog()["themes"]
    assert [theme["id"] for theme in themes] == ["B-id", "a-id", "b-id"]
    assert themes[0] == {"id": "B-id", "label": "B", "uiTheme": "vs-dark", "source": "vendored",
                         "sourceLabel": "Pack B", "serveUrl": "monaco_editor/themes/vendored/B/B.json"}
    warnings = [record for record in caplog.records if record.name == "app.apps.code_zov.theme_catalog"]
    assert [record.getMessage().split(":")[0] for record in warnings] == [
        f"Cannot read theme index {packs / 'broken' / 'theme_index.json'}",
        f"Cannot read theme index {packs / 'broken2' / 'theme_index.json'}"]
    caplog.clear()
    default_pack(packs, "z")
    assert tc.resolve_selected_theme({})["id"] == "github-dark-default"
    assert caplog.records == []


def test_vendored_records(packs):
    pack(packs, "p", [{"id": 1, "label": "x", "file": "f.json"}, {"id": "e", "label": "", "file": "sub/f.json",
                                                                  "uiTheme": 3},
                      {"id": "m", "label": "M", "file": "missing.json", "uiTheme": "vs"}, "junk"])
    themes = tc.build_theme_catalog()["themes"]
    assert [(t["id"], t["label"], t["uiTheme"], t["sourceLabel"], t["serveUrl"]) for t in themes] == [
        ("e", "", "vs-dark", "p", "monaco_editor/themes/vendored/p/sub/f.json"),
        ("m", "M", "vs", "p", "monaco_editor/themes/vendored/p/missing.json")]


def user_theme(layout, ext_id, themes, files, display_name=None):
    publisher, name = ext_id.split(".")
    manifest = {"name": name, "publisher": publisher, "version": "1.0.0", "contributes": {"themes": themes}}
    if display_name is not None:
        manifest["displayName"] = display_name
    folder = layout.user(ext_id, "1.0.0", manifest)
    for relative, content in files.items():
        (folder / relative).parent.mkdir(parents=True, exist_ok=True)
        (folder / relative).write_text(json.dumps(content))
    return folder


@pytest.mark.parametrize("label, stem, expected", [
    ("Night Owl", "one_dark-pro", "Night Owl"),
    ("%theme.label%", "one_dark-pro", "One Dark Pro"),
    ("%", "x2y-z", "X2Y Z"),
    ("%", "mcDonald's_th", "Mcdonald'S Th"),
])
def test_extension_labels_and_ids(packs, layout, label, stem, expected):
    folder = user_theme(layout, "pub.t", [{"label": label, "path": f"./themes/{stem}.json", "uiTheme": "hc-black"}],
                        {f"themes/{stem}.json": {"colors": {}}}, display_name="Pretty")
    er.scan_and_rebuild()
    theme, = tc.build_theme_catalog()["themes"]
    assert expected == (label if not label.startswith("%") else stem.replace("-", " ").replace("_", " ").title())
    assert theme == {"id": tc._extension_theme_id("pub.t", expected), "label": expected, "uiTheme": "hc-black",
                     "source": "extension", "sourceLabel": "Pretty",
                     "serveUrl": f"monaco_editor/cs_themes/{folder.name}/themes/{stem}.json"}


def test_extension_themes_listed_only_when_they_resolve(packs, layout):
    default_pack(packs)
    user_theme(layout, "pub.a", [{"label": "Good", "path": "g.json"}, {"label": "Broken", "path": "b.json"},
                                 {"path": "one_dark-pro.json"}, {"label": "Missing", "path": "m.json"},
                                 {"label": "Text", "path": "t.txt"}],
               {"g.json": {"colors": {}}, "b.json": {"include": "nope.json"}, "one_dark-pro.json": {"colors": {}},
                "t.txt": {}})
    user_theme(layout, "pub.off", [{"label": "Off", "path": "o.json"}], {"o.json": {"colors": {}}})
    er.scan_and_rebuild()
    er.toggle_extension("pub.off", False)
    themes = tc.build_theme_catalog()["themes"]
    assert [(t["id"], t["sourceLabel"]) for t in themes] == [("github-dark-default", "base"), ("ext:pub.a:good", "a")]
    registry = er.load_registry()  # the manifest reader drops unlabelled themes; the registry may hold one
    registry["extensions"]["pub.a"]["themes"].append({"path": "one_dark-pro.json"})
    er.save_registry(registry)
    assert [(t["id"], t["label"]) for t in tc.build_theme_catalog()["themes"]][2:] == [
        ("ext:pub.a:one_dark-pro", "one_dark-pro")]


def test_selection_falls_back_and_prefers_vendored(packs, layout, caplog):
    caplog.set_level(logging.WARNING)
    default_pack(packs, "a")
    pack(packs, "b", [{"id": "ext:pub.a:good", "label": "V", "file": "v.json", "uiTheme": "vs"}],
         {"v.json": {"name": "vendored"}})
    user_theme(layout, "pub.a", [{"label": "Good", "path": "g.json", "uiTheme": "hc-light"},
                                 {"label": "%x%", "path": "one_dark-pro.json"}],
               {"g.json": {"name": "ext"}, "one_dark-pro.json": {"include": "g.json"}})
    er.scan_and_rebuild()
    assert tc.resolve_selected_theme({"editor": {"theme": "ext:pub.a:good"}}) == {
        "id": "ext:pub.a:good", "uiTheme": "vs", "theme": {"name": "vendored"}}
    chosen = tc.resolve_selected_theme({"editor": {"theme": "ext:pub.a:one-dark-pro"}})
    assert chosen["uiTheme"] == "vs-dark" and chosen["theme"]["name"] == "ext" and "uiTheme" not in chosen["theme"]
    assert caplog.records == []
    for preferences in ({}, {"editor": 3}, {"editor": {"theme": ""}}, {"editor": {"theme": 5}}):
        assert tc.resolve_selected_theme(preferences) == {"id": "github-dark-default", "uiTheme": "vs-dark",
                                                          "theme": DEFAULT}
    assert caplog.records == []
    assert tc.resolve_selected_theme({"editor": {"theme": "unknown"}})["id"] == "github-dark-default"
    assert [r.getMessage() for r in caplog.records] == [
        "Selected editor theme is unavailable; using github-dark-default instead: unknown"]


def test_an_empty_extension_id_is_selectable_but_not_listed(packs, layout):
    user_theme(layout, "pub.a", [{"label": "X", "path": "x.json"}], {"x.json": {"colors": {}}})
    er.scan_and_rebuild()
    registry = er.load_registry()
    registry["extensions"]["pub.a"]["id"] = ""
    er.save_registry(registry)
    assert tc.build_theme_catalog() == {"themes": []}
    assert tc.resolve_selected_theme({"editor": {"theme": "ext::x"}})["theme"]["colors"] == {}


def test_a_missing_first_file_goes_on_to_the_next_pack(packs, caplog):
    pack(packs, "a", [{"id": "github-dark-default", "label": "A", "file": "missing.json"}])
    pack(packs, "b", [{"id": "github-dark-default", "label": "B", "file": "../a/escape.json"}])
    (packs / "a" / "escape.json").write_text("{}")
    pack(packs, "c", [{"id": "github-dark-default", "label": "C", "file": "d.json"},
                      {"id": "github-dark-default", "label": "C2", "file": "never.json"}], {"d.json": DEFAULT})
    assert tc.resolve_selected_theme({"editor": {"theme": "github-dark-default"}})["theme"] == DEFAULT


def test_without_the_default_theme_selection_fails(packs):
    for preferences in ({}, {"editor": {"theme": "unknown"}}):
        with pytest.raises(ValueError, match="^Default editor theme is unavailable: github-dark-default$"):
            tc.resolve_selected_theme(preferences)


@pytest.mark.parametrize("value, traced", [(" On ", True), ("yes", True), ("2", False), (None, False), ("", False)])
def test_the_trace(packs, monkeypatch, capsys, value, traced):
    document = {"b": [1, "é𝄞"], "a": {"z": None, "y": 1.5}}
    pack(packs, "p", [{"id": "github-dark-default", "label": "D", "file": "d.json"}], {"d.json": document})
    if value is None:
        monkeypatch.delenv("ZOV_RUNTIME_DEBUG", raising=False)
    else:
        monkeypatch.setenv("ZOV_RUNTIME_DEBUG", value)
    tc.resolve_selected_theme({})
    digest = hashlib.sha256(json.dumps(document, sort_keys=True).encode()).hexdigest()[:32]
    line = f"[cold_boot_trace] phase=theme.resolved id=github-dark-default source=vendored:d.json sha256={digest}\n"
    assert capsys.readouterr().err == (line if traced else "")


def test_the_catalog_is_built_off_the_loop(packs, domain):
    default_pack(packs)
    assert domain.run(tc.get_theme_catalog())["themes"][0]["id"] == "github-dark-default"


def test_the_delivered_pack(layout):
    themes = tc.build_theme_catalog()["themes"]
    assert [(t["id"], t["uiTheme"], t["source"]) for t in themes[:2]] == [
        ("github-dark-default", "vs-dark", "vendored"), ("github-light-default", "vs", "vendored")]
    for theme in themes[:2]:
        selected = tc.resolve_selected_theme({"editor": {"theme": theme["id"]}})
        assert selected["id"] == theme["id"] and selected["theme"]["colors"]["editor.background"].startswith("#")
        assert json.loads((tc.VENDORED_THEMES_DIR.parent.parent.parent / theme["serveUrl"]).read_text())
