"""The code-server settings file written from the gate, the slots and the user's own settings."""

import json

import pytest

from app.apps.code_zov import extension_registry as er
from app.tests.extensions.support import grammar_files, grammar_manifest

GATE = {"editor.quickSuggestions": {"other": "off", "comments": "off", "strings": "off"},
        "editor.suggestOnTriggerCharacters": False, "editor.parameterHints.enabled": False,
        "editor.hover.enabled": False, "editor.codeLens": False, "breadcrumbs.enabled": False}
OVERRIDE = {
    "editor.quickSuggestions": {"other": "on", "comments": "off", "strings": "off"},
    "editor.suggestOnTriggerCharacters": True,
    "editor.parameterHints.enabled": True,
    "editor.hover.enabled": True,
}


def written(layout):
    text = layout.settings_path.read_text()
    assert text == json.dumps(json.loads(text), indent=2) + "\n"
    return json.loads(text)


def test_without_any_file_the_gate_alone(layout, capsys):
    assert er.rebuild_settings_gate() == GATE
    assert written(layout) == GATE and list(written(layout)) == list(GATE)
    assert capsys.readouterr().out == "[ext_registry] settings gate written: 0 language overrides\n"
    assert not layout.registry_path.exists()


def slot(provides, **fields):
    return {"extension": "x", "source": "builtin", "provides": provides, **fields}


def test_order_overrides_and_user_settings(layout, capsys):
    layout.settings_path.parent.mkdir(parents=True)
    layout.settings_path.write_text(json.dumps({"editor.fontSize": 20, "[own]": {"a": 1},
                                                "files.watcherExclude": {"**/x": True}, "editor.hover.enabled": True}))
    registry = {"version": 2, "language_slots": {
        "css": slot("language-features"),
        "missing-active": slot("language-features", active="false"),
        "off": slot("language-features", active=False),
        "grammar": slot("grammar", active=True),
        "json": slot("language-features", active=True),
        "junk": [1]},
        "user_settings": {"editor.hover.enabled": True, "[json]": {"custom": 1}, "[nolang]": {}, "tail": "é"}}
    settings = er.rebuild_settings_gate(registry)
    assert list(settings) == [*GATE, "[css]", "[missing-active]", "[json]", "files.watcherExclude", "[nolang]", "tail"]
    assert settings["editor.hover.enabled"] is True
    assert settings["[css]"] == OVERRIDE and settings["[json]"] == {"custom": 1}
    assert settings["files.watcherExclude"] == {"**/x": True}
    assert written(layout) == settings
    assert "\\u00e9" in layout.settings_path.read_text()
    assert capsys.readouterr().out.endswith("[ext_registry] settings gate written: 4 language overrides\n")
    assert not layout.registry_path.exists()  # a given registry is not saved


def test_a_settings_file_with_comments_reads_as_empty_and_is_replaced(layout):
    layout.settings_path.parent.mkdir(parents=True)
    layout.settings_path.write_text('{"files.watcherExclude": {}, // mine\n}')
    assert er.rebuild_settings_gate() == GATE


def test_custom_settings_round_trip(layout, capsys):
    layout.builtin("css-language-features", {"name": "css-language-features", "publisher": "vscode"})
    er.ensure_registry_and_gate()
    assert written(layout) == {**GATE, "[css]": OVERRIDE}
    capsys.readouterr()
    er.set_custom_settings({"editor.fontSize": 13, "[css]": {"editor.hover.enabled": False}})
    assert capsys.readouterr().out.splitlines()[-1] == "[ext_registry] user settings saved: 2 keys"
    assert er.get_custom_settings() == {"editor.fontSize": 13, "[css]": {"editor.hover.enabled": False}}
    assert written(layout) == {**GATE, "[css]": {"editor.hover.enabled": False}, "editor.fontSize": 13}
    er.ensure_registry_and_gate()
    assert written(layout)["editor.fontSize"] == 13
    er.set_custom_settings({})
    assert capsys.readouterr().out.splitlines()[-1] == "[ext_registry] user settings saved: 0 keys"
    assert er.get_custom_settings() == {} and written(layout) == {**GATE, "[css]": OVERRIDE}


@pytest.mark.parametrize("user_settings", [["a"], "text"])
def test_custom_settings_of_the_wrong_kind_read_empty(layout, user_settings):
    layout.registry_path.parent.mkdir(parents=True)
    layout.registry_path.write_text(json.dumps({"version": 2, "extensions": {}, "user_settings": user_settings}))
    assert er.get_custom_settings() == {}


def test_ensure_rebuilds_registry_and_gate_together(layout):
    layout.builtin("python", grammar_manifest("python", "python"), files=grammar_files("python"))
    layout.user("pub.py", "1.0.0", grammar_manifest("py", "python", publisher="pub"))
    registry = er.ensure_registry_and_gate()
    assert layout.registry() == registry
    assert written(layout) == {**GATE, "[python]": OVERRIDE}
