"""Window URLs and query state, against the standard library's form codec and a real browser's URL
resolution."""

import json
import subprocess
from pathlib import Path
from urllib.parse import parse_qsl, urlencode

import pytest

from app.apps.code_zov.ui_ipc.sidebar_window_state import (_as_bool, _as_int, _build_window_url, _norm,
                                                           _normalize_query_state, _query_state_from_params,
                                                           _query_state_from_url, _validate_state_url,
                                                           _validate_url_slot_url, _with_url_params)

ROOT = Path(__file__).resolve().parents[3]


@pytest.mark.parametrize("value, expected", [
    ("12", 12), (" -7 ", -7), (3.9, 3), (-3.9, -3), (True, 1), ("3.5", 0), (None, 0), ("0x10", 0), ("1e3", 0),
    (float("inf"), 0), (float("nan"), 0)])
def test_as_int(value, expected):
    assert _as_int(value) == expected


@pytest.mark.parametrize("value, expected", [
    (" YES ", True), ("Off", False), ("oFF", False), (1, None), ("maybe", None), (True, True)])
def test_as_bool_uses_the_default_for_what_it_cannot_read(value, expected):
    for default in (False, True):
        assert _as_bool(value, default) == (default if expected is None else expected)


@pytest.mark.parametrize("value, expected", [(None, ""), (False, ""), (0, ""), ("", ""), ("  a b  ", "a b"),
                                             (5, "5")])
def test_norm(value, expected):
    assert _norm(value) == expected


@pytest.mark.parametrize("url, expected", [
    ("/app/notes", "/app/notes"),
    ("/app/notes?x=1#top", "/app/notes?x=1#top"),
    ("/app/notes?", "/app/notes"),
    ("/app/notes#", "/app/notes"),
    ("  /app/notes?a=b  ", "/app/notes?a=b"),
])
def test_state_url_accepted(url, expected):
    assert _validate_state_url("notes", url) == expected


@pytest.mark.parametrize("url, message", [
    ("", "url is required"),
    ("/app/notes/", "state URL path must be /app/notes"),
    ("/app/notesx", "state URL path must be /app/notes"),
    ("app/notes", "state URL path must be /app/notes"),
    ("/app/%6eotes", "state URL path must be /app/notes"),
    ("/app/notes/%2e%2e/x", "state URL path must be /app/notes"),
    ("//127.0.0.1:8089/app/notes", "state URL must be same-origin relative"),
    ("https://127.0.0.1/app/notes", "state URL must be same-origin relative"),
    (" JAVASCRIPT:/app/notes", "state URL must be same-origin relative"),
    ("java\tscript:/app/notes", "state URL must be same-origin relative"),
    ("\x01javascript:/app/notes", "state URL must be same-origin relative"),
    ("data:/app/notes", "state URL must be same-origin relative"),
    ("/\\h/app/notes", "state URL path must be /app/notes"),
])
def test_state_url_refused(url, message):
    with pytest.raises(ValueError) as caught:
        _validate_state_url("notes", url)
    assert str(caught.value) == message


def test_state_url_takes_the_base_path_of_the_slot():
    assert _validate_state_url("notes", "/x/notes/?a=1", "http://elsewhere/x/notes/") == "/x/notes/?a=1"
    with pytest.raises(ValueError, match="^state URL path must be /x/notes/$"):
        _validate_state_url("notes", "/app/notes", "/x/notes/")


@pytest.mark.parametrize("url, expected", [
    ("HTTP://LocalHost:3000", "http://LocalHost:3000/"),
    ("https://example.com/a?b=1#c", "https://example.com/a?b=1#c"),
    ("?tab=2", "?tab=2"),
    ("/relative/page", "/relative/page"),
    ("\x01 http://example.com", "http://example.com/"),
    ("ht\ttp://example.com/x", "http://example.com/x"),
    ("http://[::1]:8080/", "http://[::1]:8080/"),
    ("%2e%2e/x", "%2e%2e/x"),
])
def test_url_slot_url_accepted(url, expected):
    assert _validate_url_slot_url(url) == expected


@pytest.mark.parametrize("url, message", [
    ("", "url is required"),
    ("   ", "url is required"),
    ("localhost:3000", "URL slot must use http, https, or a relative URL"),
    ("ftp://example.com/", "URL slot must use http, https, or a relative URL"),
    (" JAVASCRIPT:alert(1)", "URL slot must use http, https, or a relative URL"),
    ("java\tscript:alert(1)", "URL slot must use http, https, or a relative URL"),
    ("\x01javascript:alert(1)", "URL slot must use http, https, or a relative URL"),
    ("data:text/html,x", "URL slot must use http, https, or a relative URL"),
    ("blob:http://example.com/x", "URL slot must use http, https, or a relative URL"),
    ("file:///etc/passwd", "URL slot must use http, https, or a relative URL"),
    ("//127.0.0.1:3000/x", "absolute URL slots must include http:// or https://"),
    ("////h", "absolute URL slots must include http:// or https://"),
])
def test_url_slot_url_refused(url, message):
    with pytest.raises(ValueError) as caught:
        _validate_url_slot_url(url)
    assert str(caught.value) == message


@pytest.mark.parametrize("url", ["http://[::1/", "http://::1]/", "http://[zz]/", "http://a[b]/"])
def test_bad_brackets_are_refused(url):
    with pytest.raises(ValueError):
        _validate_url_slot_url(url)


def test_canonical_url_slot_urls_are_stable():
    for url in ("HTTP://LocalHost:3000", "?tab=2", "http:////h", "/\\h", "%2e%2e", "http://[::1]/?a#b"):
        once = _validate_url_slot_url(url)
        assert _validate_url_slot_url(once) == once


def test_with_url_params_merges_in_place():
    assert _with_url_params("/app/a?embed=0&b=1", {"embed": "1", "c": ""}) == "/app/a?embed=1&b=1"
    merged = _with_url_params("/app/a?x=a+b&y=%C3%A9#f", {"z": "1 2/ä~"})
    path, _, rest = merged.partition("?")
    query, _, fragment = rest.partition("#")
    assert (path, fragment) == ("/app/a", "f")
    assert query.split("&")[-1] == urlencode({"z": "1 2/ä~"})
    assert parse_qsl(query, keep_blank_values=True, errors="replace") == [("x", "a b"), ("y", "é"), ("z", "1 2/ä~")]


def test_query_state_from_a_url_matches_the_form_decoder():
    for query in ("a&b=&c=1&c=2", "x=%ff&y=%zz", "k=v+w&&=e&k2"):
        expected: dict = {}
        for key, value in parse_qsl(query, keep_blank_values=True, errors="replace"):
            expected[key] = value
        expected = {k.strip(): v for k, v in expected.items() if k.strip() and k.strip() != "embed"}
        assert _query_state_from_url("/p?" + query) == expected
    assert list(_query_state_from_url("/p?a&b=&c=1&c=2").items()) == [("a", ""), ("b", ""), ("c", "2")]


def test_query_state_keeps_only_plain_values_and_no_reserved_key():
    manifest = {"sidebar_state": {"token_id_param": "tok"}}
    state = _normalize_query_state({"embed": "1", "tok": "x", "zov_token_id": "y", "  ": 1, " a ": True, "b": 0,
                                    "c": "", "d": None, "e": {}, "f": [], "g": 1.5}, manifest)
    assert state == {"zov_token_id": "y", "a": True, "b": 0, "c": "", "g": 1.5}


@pytest.mark.parametrize("params, raw_url, expected", [
    ({"query_state": {}, "queryState": {"a": "1"}}, "", {"a": "1"}),
    ({"state_kind": "path", "path": " /x "}, "/app/n?q=1", {"path": "/x"}),
    ({"state_kind": "path", "path": ""}, "/app/n?q=1", {"q": "1"}),
    ({"kind": "path", "path": "p"}, "", {"path": "p"}),
    ({}, "", {}),
])
def test_query_state_from_params(params, raw_url, expected):
    assert _query_state_from_params(params, raw_url) == expected


def test_window_url_puts_the_builders_parameters_after_the_requests_own():
    manifest = {"id": "notes", "sidebar_state": {"base_url": "/app/notes", "token_id_param": "tok"}}
    url = _build_window_url("notes", manifest, {"url": "/app/notes?tok=old&keep=1",
                                                "query_state": {"t": True, "z": 0, "e": "", "f": 0.1,
                                                                "readiness_delay_ms": 9},
                                                "readiness_delay_ms": 250}, "slot:notes:w", "tk", "notes:w")
    path, _, query = url.partition("?")
    assert path == "/app/notes"
    assert parse_qsl(query, keep_blank_values=True) == [
        ("tok", "tk"), ("keep", "1"), ("t", "True"), ("f", "0.1"), ("embed", "1"), ("zov_host_id", "slot:notes:w"),
        ("zov_console_worker_id", "notes:w"), ("zov_readiness_delay_ms", "250")]


def test_window_url_without_a_request_url_starts_embedded():
    url = _build_window_url("notes", None, {}, "h", "t")
    assert url == "/app/notes?embed=1&zov_host_id=h&zov_token_id=t"


@pytest.mark.parametrize("params, message", [
    ({"base_url": "/app/other"}, "base_url must be /app/notes"),
    ({"url": "/app/elsewhere?x=1"}, "state URL path must be /app/notes"),
    ({"url": "https://evil.example/app/notes"}, "state URL must be same-origin relative"),
])
def test_window_url_refusals(params, message):
    with pytest.raises(ValueError) as caught:
        _build_window_url("notes", None, params, "h", "t")
    assert str(caught.value) == message


def test_a_requested_base_url_is_compared_by_path_only():
    assert _build_window_url("notes", None, {"base_url": "http://127.0.0.1:9000/app/notes"}, "h", "t").startswith(
        "/app/notes?")


def test_an_absolute_app_base_url_gets_no_window():
    with pytest.raises(ValueError, match="^state URL must be same-origin relative$"):
        _build_window_url("notes", {"base_url": "http://evil.example/app/notes"}, {}, "h", "t")


ATTEMPTS = [" JAVASCRIPT:alert(1)", "java\tscript:alert(1)", "\x01javascript:x", "data:text/html,x", "blob:x",
            "file:///etc/passwd", "//h/x", "\\\\h\\x", "/\\h/x", "////h", "%2e%2e/x", "/a/%2e%2e/%2e%2e/x",
            "http://[::1/", "http://[::1]:81/", "HTTP://LocalHost:3000", "?tab=2", "/relative", "http:////h",
            "https://example.com/a?b#c", " \t/app/notes?x=1", "/app/notes#frag", "/app/notes/../notes",
            "/app/notes%2F..", "//evil/app/notes"]


def test_a_browser_resolves_every_accepted_url_inside_the_rules(tmp_path):
    origin = "http://127.0.0.1:8089"
    accepted = {"state": [], "slot": []}
    for attempt in ATTEMPTS:
        for kind, check in (("state", lambda u: _validate_state_url("notes", u)), ("slot", _validate_url_slot_url)):
            try:
                accepted[kind].append(check(attempt))
            except ValueError:
                pass
    assert accepted["state"] and accepted["slot"]
    script = tmp_path / "resolve.cjs"
    script.write_text("""
const { chromium } = require(process.argv[2]);
const [origin, input] = process.argv.slice(3);
(async () => {
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage();
  const data = JSON.parse(input);
  const out = await page.evaluate(([origin, data]) => {
    const resolve = (u) => { const r = new URL(u, origin); return { protocol: r.protocol, origin: r.origin, pathname: r.pathname }; };
    return { state: data.state.map(resolve), slot: data.slot.map(resolve) };
  }, [origin, data]);
  console.log(JSON.stringify(out));
} finally { await browser.close(); }
})();
""")
    done = subprocess.run(["node", str(script), str(ROOT / "node_modules" / "playwright-core"), origin,
                           json.dumps(accepted)], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    resolved = json.loads(done.stdout.strip().splitlines()[-1])
    for url, seen in zip(accepted["state"], resolved["state"]):
        assert (seen["origin"], seen["pathname"]) == (origin, "/app/notes"), url
    for url, seen in zip(accepted["slot"], resolved["slot"]):
        assert seen["protocol"] in ("http:", "https:"), url
