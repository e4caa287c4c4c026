"""The save-warning setting and the default Page Preview profile, on real files."""

import json

import pytest

from app.apps.code_zov import runner_profiles as rp


def stored(root):
    return json.loads(rp.run_profiles_config_path(root).read_text())


def write(root, value):
    path = rp.run_profiles_config_path(root)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(value if isinstance(value, str) else json.dumps(value))


@pytest.mark.parametrize("content, expected", [
    (None, True), ({"fallback": {}}, True), ({"fallback": None}, True), ({"fallback": {"showSaveWarning": 0}}, False)])
def test_fallback(tmp_path, content, expected):
    if content is not None:
        write(tmp_path, content)
    assert rp.fallback_show_save_warning(tmp_path) is expected


@pytest.mark.parametrize("profile_id", [None, ""])
def test_set_fallback_without_a_file(tmp_path, profile_id):
    rp.set_run_save_warning(tmp_path, profile_id=profile_id, enabled=False)
    assert stored(tmp_path) == {"version": 1, "profiles": [], "fallback": {"showSaveWarning": False}}


def test_set_profile_setting(tmp_path):
    write(tmp_path, {"profile_id": "p", "include": "a", "exec": "x", "show_save_warning": True})
    with pytest.raises(ValueError, match="^Run profile ' p' no longer exists$"):
        rp.set_run_save_warning(tmp_path, profile_id=" p", enabled=False)
    result = rp.set_run_save_warning(tmp_path, profile_id="p", enabled=False)
    expected = {"version": 1, "profiles": [{"profile_id": "p", "include": "a", "exec": "x", "show_save_warning": True,
                                           "showSaveWarning": False}]}
    assert result == expected == stored(tmp_path)
    assert rp.load_run_profiles(tmp_path)[0].show_save_warning is False


@pytest.mark.parametrize("current, entry", [
    ("docs/page.HTML", "docs/page.HTML"), ("app.js", "index.html"), ("/elsewhere/a.html", "index.html"),
    (None, "index.html"), (".html", "index.html")])
def test_install_entry(tmp_path, current, entry):
    result = rp.install_default_page_preview_profile(
        tmp_path, current_file=None if current is None else tmp_path / current if not current.startswith("/")
        else current)
    assert result == {"profileId": "page-preview", "profilePath": str(rp.run_profiles_config_path(tmp_path)),
                      "entry": entry, "created": True, "updated": True}
    include = stored(tmp_path)["profiles"][0]["include"]
    assert include[0] == entry and include.count("index.html") == 1 and include[-1] == "assets/**"
    assert rp.load_run_profiles(tmp_path)[0].entry == entry


def test_install_twice_keeps_the_users_profile(tmp_path):
    write(tmp_path, [{"profile_id": "page-preview", "runner": "pagePreview", "entry": "mine.html"}])
    result = rp.install_default_page_preview_profile(tmp_path)
    assert (result["created"], result["updated"]) == (False, False)
    assert stored(tmp_path) == [{"profile_id": "page-preview", "runner": "pagePreview", "entry": "mine.html"}]


def test_install_into_a_list_and_into_broken_files(tmp_path):
    write(tmp_path, [{"profileId": "bad"}])
    rp.install_default_page_preview_profile(tmp_path)
    data = stored(tmp_path)
    assert data["version"] == 1 and [p.get("profileId") for p in data["profiles"]] == ["bad", "page-preview"]
    write(tmp_path, "{")
    with pytest.raises(json.JSONDecodeError):
        rp.install_default_page_preview_profile(tmp_path)
    assert rp.run_profiles_config_path(tmp_path).read_text() == "{"
    other = tmp_path / "other"
    other.mkdir()
    (other / ".code_zov").mkdir()
    (other / ".code_zov/run_profiles.json").write_text('{"profiles": 3}')
    with pytest.raises(ValueError, match="'profiles' must be a list"):
        rp.install_default_page_preview_profile(other)
