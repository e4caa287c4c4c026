"""The run profile file: shapes, every rejection in check order, the lookup rules, the value rules,
and what a save writes."""

import json

import pytest

from app.apps.code_zov import runner_profiles as rp


def profile(**members):
    return {"profileId": "p", "include": ["a.py"], "exec": "python", **members}


def write(root, value):
    folder = root / ".code_zov"
    folder.mkdir(exist_ok=True)
    (folder / "run_profiles.json").write_text(value if isinstance(value, str) else json.dumps(value))


@pytest.mark.parametrize("decoded, expected", [
    ({"profileId": "a", "include": "x", "exec": "e"},
     {"version": 1, "profiles": [{"profileId": "a", "include": "x", "exec": "e"}]}),
    ({"profiles": [], "other": 3}, {"profiles": [], "other": 3}),
    ({"version": 7, "profiles": None, "x": 1}, {"version": 7, "profiles": [], "x": 1}),
    ({"fallback": None}, {"fallback": None, "profiles": []}),
    ([profile()], {"version": 1, "profiles": [profile()]}),
])
def test_top_level_shapes(decoded, expected):
    config = rp.parse_run_profiles_config(decoded)
    assert config == expected
    assert list(config) == list(expected)


@pytest.mark.parametrize("decoded, message", [
    ("text", "Run profile config must be an object or profile list"),
    (3, "Run profile config must be an object or profile list"),
    (None, "Run profile config must be an object or profile list"),
    ({"profiles": {}}, "Run profile config field 'profiles' must be a list"),
    ({"fallback": []}, "Run profile config field 'fallback' must be an object"),
    ({"fallback": {"showSaveWarning": "yes"}}, "Run profile fallback showSaveWarning must be true, false, 1, or 0"),
    ([3], "Run profile at index 0 must be an object"),
    ([profile(), {"profileId": " "}], "Run profile at index 1 is missing profileId"),
    ([{"profileId": 5, "profile_id": "a"}], "Run profile at index 0 is missing profileId"),
    ([profile(), profile()], "Duplicate run profile id 'p'"),
    ([profile(runner="ruby")], "Run profile p has unknown runner 'ruby'"),
    ([profile(include=[" "], runner="ruby")], "Run profile p has unknown runner 'ruby'"),
    ([profile(include=[])], "Run profile p must define include paths"),
    ([{"profileId": "p", "runner": "pagePreview"}], "Run profile p must define include paths"),
    ([profile(runningBehavior="restart")], "Run profile p has unknown runningBehavior 'restart'"),
    ([profile(saveDrafts="some")], "Run profile p has unknown saveDrafts 'some'"),
    ([profile(showSaveWarning=2)], "Run profile p showSaveWarning must be true, false, 1, or 0"),
    ([profile(showSaveWarning=1.0)], "Run profile p showSaveWarning must be true, false, 1, or 0"),
    ([profile(devTools="true")], "Run profile p devTools must be true, false, 1, or 0"),
    ([profile(devRuntime=[])], "Run profile p devRuntime must be true, false, 1, or 0"),
    ([profile(port=True)], "Run profile p port must be an integer"),
    ([profile(port=3000.5)], "Run profile p port must be between 1 and 65535"),
    ([profile(port=70000)], "Run profile p port must be between 1 and 65535"),
    ([profile(port=0)], "Run profile p port must be between 1 and 65535"),
    ([profile(port="30x")], "Run profile p port must be between 1 and 65535"),
    ([profile(port=3000, additionalPorts={})], "Run profile p additionalPorts must be a list"),
    ([profile(port=3000, additionalPorts=[{}] * 9)], "Run profile p additionalPorts supports at most 8 entries"),
    ([profile(additionalPorts=[{"port": 1, "label": "a"}])], "Run profile p additionalPorts requires a primary port"),
    ([profile(port=3000, sidebarUrl="http://localhost:3000/", additionalPorts=[{}])],
     "Run profile p additionalPorts entry 0 must be an object"),
    ([profile(port=3000, sidebarUrl="http://localhost:3000/", additionalPorts=[{"label": "x"}])],
     "Run profile p additionalPorts entry 0 requires port"),
    ([profile(port=3000, sidebarUrl="http://localhost:3000/", additionalPorts=[{"port": 4000}])],
     "Run profile p additionalPorts entry 0 requires label"),
    ([profile(port=3000, sidebarUrl="http://localhost:3000/", additionalPorts=[{"port": 3000, "label": "x"}])],
     "Run profile p additionalPorts contains duplicate port 3000"),
    ([profile(port=3000)], "Run profile p port requires sidebarUrl"),
    ([profile(port=3000, sidebarUrl="http://localhost:65536/")], "Run profile p sidebarUrl is invalid: "),
    ([profile(port=3000, sidebarUrl="https://localhost:3000/")], "Run profile p routed sidebarUrl must use http://"),
    ([profile(port=3000, sidebarUrl="http://example.com:3000/")], "Run profile p routed sidebarUrl must use loopback"),
    ([profile(port=3000, sidebarUrl="http://u:pw@localhost:3000/")],
     "Run profile p routed sidebarUrl cannot include credentials"),
    ([profile(port=5173, sidebarUrl="http://localhost/")], "Run profile p sidebarUrl port must match port 5173"),
    ([profile(exec=" ")], "Run profile p must define exec"),
    ([profile(env=[])], "Run profile p env must be an object"),
    ([profile(env={"1A": "x"})], "Run profile p has invalid env name '1A'"),
    ([profile(env={"A-B": "x"})], "Run profile p has invalid env name 'A-B'"),
    ([profile(env={"A\n": "x"})], "Run profile p has invalid env name 'A\n'"),
    ([profile(env={"A": 1})], "Run profile p env value for 'A' must be a string"),
    ([profile(env={"A": "x\0"})], "Run profile p env value for 'A' contains NUL"),
])
def test_rejections_in_check_order(decoded, message):
    with pytest.raises(ValueError) as raised:
        rp.parse_run_profiles_config(decoded)
    assert str(raised.value).startswith(message)
    if not message.endswith(": "):
        assert str(raised.value) == message


@pytest.mark.parametrize("port, expected", [(" 3000 ", 3000), ("+3_000", 3000), (3000, 3000), ("", None),
                                            (None, None)])
def test_port_values(tmp_path, port, expected):
    url = "http://127.0.0.1:3000/" if expected else ""
    write(tmp_path, [profile(port=port, sidebarUrl=url)])
    assert rp.load_run_profiles(tmp_path)[0].port == expected


@pytest.mark.parametrize("url", ["http://localhost:5173/", "http://127.0.0.1:5173", "http://[::1]:5173/x",
                                 "HTTP://LOCALHOST:5173/"])
def test_routed_urls_accepted(url):
    rp.parse_run_profiles_config([profile(port=5173, sidebarUrl=url)])


def test_record_fields_and_lookup_rules(tmp_path):
    write(tmp_path, {"profiles": [
        {"profile_id": " a ", "include": ["./src/", " /b.py ", "", 3, "\\x\\y"], "exec": " node ",
         "args": [" -v ", "", 2], "env": {"B": "", "A": "1"}, "showSaveWarning": None, "show_save_warning": False,
         "sidebarUrl": "", "sidebar_url": "http://127.0.0.1/", "dev_runtime": 1, "running_behavior": "relaunch",
         "port": 8080, "additionalPorts": [{"port": "9000", "label": " hmr "}], "cwd": " web "},
        {"profileId": "pp", "runner": "pagePreview", "include": "index.html", "port": "bad", "exec": 3,
         "sidebarUrl": "http://elsewhere/", "devRuntime": "bad"},
        {"profileId": "e", "runner": "pagePreview", "entry": "docs/a.html"},
        {"profileId": "s", "include": "a b", "args": "one two", "exec": "x"},
    ]})
    with pytest.raises(ValueError, match="sidebarUrl port must match port 8080"):
        rp.load_run_profiles(tmp_path)
    data = json.loads((tmp_path / ".code_zov/run_profiles.json").read_text())
    data["profiles"][0]["sidebar_url"] = "http://localhost:8080/"
    write(tmp_path, data)
    a, pp, e, s = rp.load_run_profiles(tmp_path)
    assert a == rp.RunProfile(
        profile_id="a", runner="custom", entry="", include=("src/", "b.py", "x/y"), sidebar_url="http://localhost:8080/",
        running_behavior="relaunch", exec_command="node", cwd="web", args=("-v",), env={"B": "", "A": "1"},
        save_drafts="included", show_save_warning=True, dev_tools=False, dev_runtime=True, port=8080,
        additional_ports=(rp.RunProfileAdditionalPort(port=9000, label="hmr"),))
    assert list(a.env) == ["B", "A"]
    assert (pp.entry, pp.include, pp.sidebar_url, pp.exec_command, pp.port, pp.dev_runtime) == (
        "index.html", ("index.html",), rp.DEFAULT_PAGE_PREVIEW_URL, "", None, False)
    assert (e.entry, e.include) == ("docs/a.html", ("docs/a.html",))
    assert (s.include, s.args) == (("a b",), ("one two",))


def test_missing_file_reads_empty_and_creates_nothing(tmp_path):
    assert rp.load_run_profiles(tmp_path) == []
    assert rp.load_run_profiles_config(tmp_path) == {"version": 1, "profiles": []}
    assert not (tmp_path / ".code_zov").exists()


@pytest.mark.parametrize("raw, error", [
    (b"\xef\xbb\xbf[]", ValueError), (b"{", ValueError), (b"\xff[]", UnicodeDecodeError)])
def test_bad_files(tmp_path, raw, error):
    (tmp_path / ".code_zov").mkdir()
    (tmp_path / ".code_zov/run_profiles.json").write_bytes(raw)
    with pytest.raises(error) as raised:
        rp.load_run_profiles(tmp_path)
    if error is ValueError:
        assert str(raised.value).startswith("Invalid run profile JSON: ")


def test_save_writes_the_normalized_form(tmp_path):
    single = profile(name="é")
    written = rp.save_run_profiles_config(tmp_path, json.dumps(single))
    path = tmp_path / ".code_zov" / "run_profiles.json"
    assert path.read_bytes() == (json.dumps({"version": 1, "profiles": [single]}, indent=2, ensure_ascii=True)
                                 + "\n").encode()
    assert written == {"version": 1, "profiles": [single]}
    rp.save_run_profiles_config(tmp_path, "  \n")
    assert json.loads(path.read_text()) == {"version": 1, "profiles": []}


def test_rejected_save_writes_nothing(tmp_path):
    rp.save_run_profiles_config(tmp_path, json.dumps([profile()]))
    path = tmp_path / ".code_zov" / "run_profiles.json"
    before = path.read_bytes()
    with pytest.raises(json.JSONDecodeError):
        rp.save_run_profiles_config(tmp_path, "{")
    with pytest.raises(ValueError, match="must define exec"):
        rp.save_run_profiles_config(tmp_path, json.dumps([profile(exec="")]))
    assert path.read_bytes() == before
    assert sorted(p.name for p in path.parent.iterdir()) == ["run_profiles.json"]


def test_root_resolution(tmp_path, monkeypatch):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.setenv("HOME", str(tmp_path))
    assert rp.run_profiles_config_path("~/link/./") == tmp_path / "real" / ".code_zov" / "run_profiles.json"
