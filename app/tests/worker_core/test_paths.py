"""The product's homes and the code app's layout derived from them."""

from pathlib import Path

import pytest

from app import zov_paths
from app.apps.code_zov import code_zov_paths as module
from app.apps.code_zov.code_zov_paths import CodeZovPaths, code_zov_paths, resolve_code_zov_paths

HOMES = [
    ("explicit roots", {"ZOV_CACHE_HOME": "/c", "ZOV_DATA_HOME": " /d ", "ZOV_CONFIG_HOME": "/g",
                        "ZOV_RUNTIME_HOME": "/r"}, ("/c", "/d", "/g", "/r")),
    ("XDG roots", {"XDG_CACHE_HOME": "/xc", "XDG_DATA_HOME": "/xd", "XDG_CONFIG_HOME": "/xg",
                   "XDG_RUNTIME_DIR": "/run/user/7"}, ("/xc/zov", "/xd/zov", "/xg/zov", "/run/user/7/zov")),
    ("home and TMPDIR", {"HOME": "/h", "TMPDIR": "/t"},
     ("/h/.cache/zov", "/h/.local/share/zov", "/h/.config/zov", "/t/zov-7")),
    ("blank values count as unset", {"HOME": "/h", "ZOV_DATA_HOME": "  ", "XDG_RUNTIME_DIR": ""},
     ("/h/.cache/zov", "/h/.local/share/zov", "/h/.config/zov", "/tmp/zov-7")),
    ("termux prefix", {"HOME": "/h", "PREFIX": "/data/data/com.termux/files/usr"},
     ("/h/.cache/zov", "/h/.local/share/zov", "/h/.config/zov", "/data/data/com.termux/files/usr/tmp/zov-7")),
]


@pytest.mark.parametrize("case, environ, expected", HOMES, ids=[h[0] for h in HOMES])
def test_homes_follow_the_servers_rules(case, environ, expected):
    homes = zov_paths.resolve_zov_paths(environ, uid=7)
    assert (homes.cache_home, homes.data_home, homes.config_home, homes.runtime_home) == tuple(map(Path, expected))


@pytest.mark.parametrize("environ, name", [({"ZOV_DATA_HOME": "rel"}, "ZOV_DATA_HOME"),
                                           ({"HOME": "", "ZOV_CACHE_HOME": "/c"}, "HOME"),
                                           ({"HOME": "/h", "TMPDIR": "tmp"}, "TMPDIR")])
def test_relative_roots_are_refused(environ, name):
    with pytest.raises(ValueError, match=f"^{name} must be an absolute path: "):
        zov_paths.resolve_zov_paths(environ, uid=1)


def test_the_app_layout(tmp_path):
    paths = resolve_code_zov_paths({"HOME": "/h", "ZOV_CACHE_HOME": "/zc"}, uid=3, platform_temp="/pt")
    assert paths == CodeZovPaths(zov_cache_root=Path("/zc"), data_root=Path("/h/.local/share/zov/code_zov"),
                                 config_root=Path("/h/.config/zov/code_zov"), cache_root=Path("/zc/code_zov"),
                                 runtime_root=Path("/pt/zov-3/code_zov"))
    data, config, runtime = paths.data_root, paths.config_root, paths.runtime_root
    code_server = data / "code_server"
    assert {
        "project_sidecars_dir": data / "projects",
        "history_path": data / "history.json",
        "preferences_path": config / "preferences.json",
        "intelligence_state_path": config / "intelligence.json",
        "agent_icons_dir": data / "agent_icons",
        "sidebar_backchannel_socket_path": runtime / "sidebar_backchannel.sock",
        "browser_console_log_path": Path("/zc/code_zov/browser_console.log"),
        "code_server_data_dir": code_server,
        "code_server_extensions_dir": code_server / "extensions",
        "code_server_extensions_manifest_path": code_server / "extensions" / "extensions.json",
        "code_server_user_settings_path": code_server / "User" / "settings.json",
        "code_server_extension_storage_dir": code_server / "User" / "zov-extension-storage",
        "code_server_webview_reconstruction_dir": code_server / "User" / "zov-webview-reconstruction",
        "code_server_registry_path": code_server / "zov_extension_registry.json",
        "code_server_socket_path": runtime / "code_server.sock",
        "code_server_probe_output_path": Path("/zc/code_server/probes/zov-probe.jsonl"),
    } == {name: getattr(paths, name) for name in (
        "project_sidecars_dir", "history_path", "preferences_path", "intelligence_state_path", "agent_icons_dir",
        "sidebar_backchannel_socket_path", "browser_console_log_path", "code_server_data_dir",
        "code_server_extensions_dir", "code_server_extensions_manifest_path", "code_server_user_settings_path",
        "code_server_extension_storage_dir", "code_server_webview_reconstruction_dir", "code_server_registry_path",
        "code_server_socket_path", "code_server_probe_output_path")}
    with pytest.raises(AttributeError):
        paths.data_root = Path("/elsewhere")
    assert hash(paths) == hash(resolve_code_zov_paths({"HOME": "/h", "ZOV_CACHE_HOME": "/zc"}, uid=3,
                                                      platform_temp="/pt"))


def test_text_uid_is_refused_before_anything_resolves(monkeypatch):
    calls = []
    monkeypatch.setattr(module, "resolve_zov_paths", lambda *a, **k: calls.append(a))
    with pytest.raises(TypeError):
        resolve_code_zov_paths({}, uid="1000")
    assert calls == []


def test_code_zov_paths_resolves_afresh_every_time(monkeypatch, tmp_path):
    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "one"))
    first = code_zov_paths()
    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "two"))
    assert (first.data_root, code_zov_paths().data_root) == (tmp_path / "one" / "code_zov", tmp_path / "two" / "code_zov")


@pytest.mark.parametrize("case, environ, expected", HOMES, ids=[h[0] for h in HOMES])
def test_the_process_environment_resolves_as_a_given_one_after_every_change(monkeypatch, case, environ, expected):
    # The process environment's paths are kept by the values of what the resolution reads: after
    # each change, it must answer what the same environment given outright answers.
    for name in zov_paths._ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", "/h0")
    given = {"HOME": "/h0"}
    zov_paths.resolve_zov_paths(uid=7)
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
        given[name] = value
        assert zov_paths.resolve_zov_paths(uid=7) == zov_paths.resolve_zov_paths(dict(given), uid=7), name
    homes = zov_paths.resolve_zov_paths(uid=7)
    assert [str(home) for home in (homes.cache_home, homes.data_home, homes.config_home, homes.runtime_home)] == \
        list(expected)
