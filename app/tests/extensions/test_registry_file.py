"""The registry file: loading and migration, saving, the textmate revision and the rebuild, against
the stand-in layout and the real fact bus."""

import hashlib
import json
import os
import time

import pytest

from app.apps.code_zov import extension_registry as er
from app.tests.extensions.support import grammar_files, grammar_manifest

EMPTY = {"version": 2, "updated_at": 0, "textmate_revision": "", "extensions": {}, "language_slots": {},
         "user_settings": {}}


def test_without_a_file_the_empty_registry_and_no_file(layout):
    assert er.load_registry() == EMPTY
    assert list(er.load_registry()) == list(EMPTY)
    assert not layout.registry_path.exists()


@pytest.mark.parametrize("content", [b"{}", b"[1, 2]", b"not json", b"", b'{"version": 2}'])
def test_a_file_that_does_not_read_gives_the_empty_registry_and_stays(layout, content):
    layout.registry_path.parent.mkdir(parents=True)
    layout.registry_path.write_bytes(content)
    assert er.load_registry() == EMPTY
    assert layout.registry_path.read_bytes() == content


def test_bytes_that_are_not_utf8_fail_the_load(layout):
    layout.registry_path.parent.mkdir(parents=True)
    layout.registry_path.write_bytes(b'{"extensions": "\xff"}')
    with pytest.raises(UnicodeDecodeError):
        er.load_registry()


def test_a_broken_file_is_set_aside_by_the_first_save(layout, capsys):
    layout.registry_path.parent.mkdir(parents=True)
    layout.registry_path.write_bytes(b'{"extensions": {}, "user_settings": {"a": 1}')  # cut short
    er.scan_and_rebuild()
    aside, = layout.registry_path.parent.glob("zov_extension_registry.json.unreadable-*")
    assert aside.read_bytes() == b'{"extensions": {}, "user_settings": {"a": 1}'
    assert layout.registry()["extensions"] == {}
    out = capsys.readouterr().out
    assert f"[ext_registry] unreadable registry {layout.registry_path} set aside as {aside}\n" in out
    er.scan_and_rebuild()
    assert len(list(layout.registry_path.parent.glob("*.unreadable-*"))) == 1


def write_registry(layout, document):
    layout.registry_path.parent.mkdir(parents=True, exist_ok=True)
    layout.registry_path.write_text(json.dumps(document))


def write_settings(layout, settings):
    layout.settings_path.parent.mkdir(parents=True, exist_ok=True)
    layout.settings_path.write_text(json.dumps(settings))


def test_version_one_is_migrated_and_rewritten(layout):
    write_settings(layout, {"ordinary": "from-file", "editor.hover.enabled": False, "files.watcherExclude": {},
                            "[python]": {"x": 1}, "shared": "file"})
    write_registry(layout, {"version": 1, "extensions": {
        "a.one": {"id": "a.one", "configuration_values": {"shared": "ext", "own": 1}},
        "a.two": {"id": "a.two", "configuration_values": "junk"}, "bad": [1]},
        "custom_settings": {"shared": "custom"}})
    loaded = er.load_registry()
    assert loaded["version"] == 2
    assert loaded["user_settings"] == {"ordinary": "from-file", "shared": "custom", "own": 1}
    assert loaded["extensions"] == {"a.one": {"id": "a.one"}, "a.two": {"id": "a.two"}}
    assert "custom_settings" not in loaded
    on_disk = layout.registry()
    assert on_disk == loaded and on_disk["updated_at"] > 0


@pytest.mark.parametrize("user_settings", [[1], None, "x"])
def test_version_two_without_settings_object_is_migrated(layout, user_settings):
    write_settings(layout, {"kept": True, "breadcrumbs.enabled": False})
    write_registry(layout, {"version": 2, "extensions": {}, "user_settings": user_settings})
    assert er.load_registry()["user_settings"] == {"kept": True}


def test_a_current_registry_is_returned_as_stored(layout):
    stored = {"version": 2, "extensions": {"x": 1}, "user_settings": {"a": 1}, "extra": [1]}
    write_registry(layout, stored)
    before = layout.registry_path.stat().st_mtime_ns
    assert er.load_registry() == stored
    assert layout.registry_path.stat().st_mtime_ns == before


@pytest.mark.parametrize("settings_text", ['{"a": 1, // comment\n}', "[1]", "\xff"])
def test_settings_that_do_not_read_as_plain_json_object_give_no_legacy_settings(layout, settings_text):
    layout.settings_path.parent.mkdir(parents=True)
    layout.settings_path.write_bytes(settings_text.encode("latin-1"))
    assert er._read_user_settings_file() == {}
    assert er._legacy_user_settings_from_file() == {}


def test_save_stamps_updated_at_last_and_writes_the_exact_format(layout, capsys):
    registry = {"version": 2, "extensions": {"é": {"id": "é"}, "b": 2}, "language_slots": {"x": {}}}
    before = int(time.time() * 1000)
    er.save_registry(registry)
    assert list(registry)[-1] == "updated_at" and registry["updated_at"] >= before
    assert layout.registry_path.read_text() == json.dumps(registry, indent=2) + "\n"
    assert capsys.readouterr().out == "[ext_registry] registry saved: 1 extensions, 1 slots\n"
    assert [p.name for p in layout.registry_path.parent.iterdir()] == ["zov_extension_registry.json"]


def expected_revision(records):
    return hashlib.sha256(json.dumps(records, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


def test_the_revision_against_the_standard_encoder():
    grammars = [{"path": "b", "scopeName": "s", "size": 1, "mtime_ns": 2, "language": "é\u0001\n\"\\/𝄞"},
                {"path": "a", "scopeName": "z"}, {"path": "a", "scopeName": "y", "tokenTypes": {"t\u2028": "x"}}]
    extensions = {
        "z.last": {"id": "z.last", "version": "1", "path": "/p/𝄞", "grammars": grammars,
                   "language_contributions": [{"id": "\u0000"}]},
        "a.first": {"version": 3, "path": None, "grammars": [{"path": "g"}], "language_contributions": "x"},
        "m.off": {"active": False, "grammars": [{"path": "g"}]},
        "n.none": {"grammars": []},
    }
    records = [
        {"id": "a.first", "version": "", "path": "", "language_contributions": [], "grammars": [{"path": "g"}]},
        {"id": "z.last", "version": "1", "path": "/p/𝄞", "language_contributions": [{"id": "\u0000"}],
         "grammars": [grammars[2], grammars[1], grammars[0]]},
    ]
    assert er._textmate_revision(extensions) == expected_revision(records)
    assert er._textmate_revision({}) == hashlib.sha256(b"[]").hexdigest()


def revision_events(bus, domain):
    seen = []

    async def handler(event):
        seen.append(event)

    bus.subscribe(bus.EventType.TextmateProjectionChanged, handler)
    return seen


def settle(domain):
    for _ in range(3):
        domain.run(_tick())


async def _tick():
    import asyncio
    await asyncio.sleep(0.01)


def test_first_rebuild_publishes_once_and_a_second_never(layout, bus, domain):
    seen = revision_events(bus, domain)
    layout.builtin("python", grammar_manifest("python", "python"), files=grammar_files("python"))
    first = er.scan_and_rebuild()
    settle(domain)
    assert [(e.source, e.payload) for e in seen] == [("extension_registry", {"revision": first["textmate_revision"]})]
    stamp = layout.registry()["updated_at"]
    time.sleep(0.002)
    second = er.scan_and_rebuild()
    settle(domain)
    assert len(seen) == 1
    assert second["textmate_revision"] == first["textmate_revision"]
    assert layout.registry()["updated_at"] > stamp
    assert layout.registry_path.read_text() == json.dumps(second, indent=2) + "\n"


def test_an_empty_installation_still_publishes_the_first_time(layout, bus, domain):
    seen = revision_events(bus, domain)
    er.scan_and_rebuild()
    settle(domain)
    assert [e.payload["revision"] for e in seen] == [hashlib.sha256(b"[]").hexdigest()]


def test_publishing_without_a_bus_never_fails(layout):
    er._publish_textmate_projection_changed("r")


@pytest.mark.parametrize("active", [True, False])
@pytest.mark.parametrize("change", ["size", "mtime"])
def test_a_changed_grammar_file_changes_the_revision_only_when_active(layout, active, change):
    folder = layout.builtin("python", grammar_manifest("python", "python"), files=grammar_files("python"))
    first = er.scan_and_rebuild()
    if not active:
        registry = er.load_registry()
        registry["extensions"]["vscode.python"]["active"] = False
        er.save_registry(registry)
        first = er.scan_and_rebuild()
    grammar = folder / "syntaxes" / "python.tmLanguage.json"
    if change == "size":
        grammar.write_text(grammar.read_text() + " ")
    else:
        os.utime(grammar, ns=(0, grammar.stat().st_mtime_ns + 1_000_000_000))
    second = er.scan_and_rebuild()
    assert (second["textmate_revision"] != first["textmate_revision"]) is active


def test_choices_survive_rebuilds(layout):
    layout.builtin("python", grammar_manifest("python", "python"), files=grammar_files("python"))
    layout.builtin("ruby", grammar_manifest("ruby", "ruby"), files=grammar_files("ruby"))
    er.scan_and_rebuild()
    registry = er.load_registry()
    registry["language_slots"]["python"]["active"] = False
    registry["extensions"]["vscode.ruby"]["active"] = False
    registry["user_settings"] = {"editor.fontSize": 14}
    registry["extra"] = "dropped"
    er.save_registry(registry)
    layout.user("pub.py", "1.0.0", grammar_manifest("py", "python", publisher="pub"), files=grammar_files("python"))
    rebuilt = er.scan_and_rebuild()
    assert rebuilt["language_slots"]["python"] == {"extension": "pub.py", "active": False, "source": "user",
                                                   "provides": "language-features"}
    assert rebuilt["extensions"]["vscode.ruby"]["active"] is False
    assert rebuilt["user_settings"] == {"editor.fontSize": 14}
    assert list(rebuilt) == list(EMPTY) and "extra" not in layout.registry()
    registry = er.load_registry()
    registry["extensions"]["pub.py"]["active"] = False
    er.save_registry(registry)
    layout.write_list([])
    assert "pub.py" not in er.scan_and_rebuild()["extensions"]
    layout.user("pub.py", "1.0.0", grammar_manifest("py", "python", publisher="pub"), files=grammar_files("python"))
    assert er.scan_and_rebuild()["extensions"]["pub.py"]["active"] is True


def test_a_user_extension_replaces_the_builtin_one_at_its_place(layout):
    layout.builtin("a", grammar_manifest("a", "a"))
    layout.builtin("b", grammar_manifest("b", "b"))
    layout.user("vscode.a", "9.0.0", grammar_manifest("a", "a2"))
    extensions = er.scan_and_rebuild()["extensions"]
    assert list(extensions) == ["vscode.a", "vscode.b"]
    assert (extensions["vscode.a"]["source"], extensions["vscode.a"]["version"]) == ("user", "9.0.0")
