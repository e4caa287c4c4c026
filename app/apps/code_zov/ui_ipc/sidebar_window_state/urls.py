"""Which pages a sidebar window may show, in one canonical form: app windows stay on their app's
base path (same-origin relative), URL windows show http, https or relative pages. Also the window's
query state: the part of the page's query that belongs to the app and restores the window."""

import ipaddress
import re
from typing import Any, NamedTuple
from urllib.parse import parse_qsl, quote_plus, urlsplit

from app.apps.code_zov.ui_ipc.sidebar_window_state.catalog import (_base_url_from_params,
                                                                    _console_worker_id_param, _host_id_param,
                                                                    _manifest_base_url, _token_id_param)
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import JsonObject, _as_object, _first, _norm

_LEADING_JUNK = "".join(chr(code) for code in range(0x21))
_IPV_FUTURE_RE = re.compile(r"v[0-9A-Fa-f]+\.[A-Za-z0-9\-._~!$&'()*+,;=:]+")
WEB_SCHEMES = ("http", "https")


class _Split(NamedTuple):
    scheme: str
    netloc: str
    path: str
    query: str
    fragment: str


def _split(raw: str) -> _Split:
    text = raw.lstrip(_LEADING_JUNK)
    for character in "\t\r\n":
        text = text.replace(character, "")
    try:
        parts = urlsplit(text)
    except ValueError as error:
        raise ValueError(f"invalid URL: {error}") from None
    host = parts.netloc.rpartition("@")[2]
    if "[" in host or "]" in host:
        opening, closing = host.find("["), host.find("]")
        if opening != 0 or closing < 0 or host.count("[") != 1 or host.count("]") != 1:
            raise ValueError("invalid URL: unbalanced brackets")
        literal = host[1:closing]
        if not _IPV_FUTURE_RE.fullmatch(literal):
            try:
                ipaddress.IPv6Address(literal)
            except ValueError:
                raise ValueError("invalid URL: bracketed host is not an IPv6 address") from None
    return _Split(parts.scheme, parts.netloc, parts.path, parts.query, parts.fragment)


def _join(scheme: str, netloc: str, path: str, query: str, fragment: str) -> str:
    out = scheme + ":" if scheme else ""
    if netloc:
        out += "//" + netloc + (path if not path or path.startswith("/") else "/" + path)
    elif scheme in WEB_SCHEMES and (not path or path.startswith("/")):
        out += "//" + path
    else:
        out += path
    if query:
        out += "?" + query
    if fragment:
        out += "#" + fragment
    return out


def _form_decode(query: str) -> dict[str, str]:
    decoded: dict[str, str] = {}
    for key, value in parse_qsl(query, keep_blank_values=True, errors="replace"):
        decoded[key] = value
    return decoded


def _form_encode(pairs: dict[str, str]) -> str:
    return "&".join(quote_plus(key, safe="") + "=" + quote_plus(value, safe="") for key, value in pairs.items())


def _base_path(app_id: str, base_url: str | None) -> str:
    fallback = "/app/" + _norm(app_id)
    path = _split(_norm(base_url) or fallback).path
    return path or fallback


def _validate_state_url(app_id: str, raw_url: str, base_url: str | None = None) -> str:
    text = _norm(raw_url)
    if not text:
        raise ValueError("url is required")
    parts = _split(text)
    if parts.scheme or parts.netloc:
        raise ValueError("state URL must be same-origin relative")
    base_path = _base_path(app_id, base_url)
    if parts.path != base_path:
        raise ValueError("state URL path must be " + base_path)
    return _join("", "", parts.path, parts.query, parts.fragment)


def _validate_url_slot_url(raw_url: str) -> str:
    text = _norm(raw_url)
    if not text:
        raise ValueError("url is required")
    parts = _split(text)
    if parts.scheme and parts.scheme not in WEB_SCHEMES:
        raise ValueError("URL slot must use http, https, or a relative URL")
    # "////h" has an empty network location, yet its canonical form "//h" names the host h
    if not parts.scheme and (parts.netloc or parts.path.startswith("//")):
        raise ValueError("absolute URL slots must include http:// or https://")
    if parts.scheme:
        return _join(parts.scheme, parts.netloc, parts.path or "/", parts.query, parts.fragment)
    return _join("", "", parts.path, parts.query, parts.fragment)


def _with_url_params(raw_url: str, params: dict[str, str]) -> str:
    parts = _split(raw_url or "/")
    query = _form_decode(parts.query)
    for key, value in params.items():
        if key and value:
            query[key] = value
    return _join(parts.scheme, parts.netloc, parts.path, _form_encode(query), parts.fragment)


def _reserved_query_keys(manifest: Any = None) -> set[str]:
    return {"embed", "zov_readiness_delay_ms", "readiness_delay_ms", _host_id_param(manifest),
            _token_id_param(manifest), _console_worker_id_param(manifest)}


def _normalize_query_state(value: Any, manifest: Any = None) -> JsonObject:
    entries = _as_object(value)
    if not entries:
        return {}
    reserved = _reserved_query_keys(manifest)
    state: JsonObject = {}
    for key, item in entries.items():
        name = key.strip()
        if not name or name in reserved:
            continue
        if isinstance(item, (str, int, float, bool)):
            state[name] = item
    return state


def _query_state_from_url(raw_url: str, manifest: Any = None) -> JsonObject:
    return _normalize_query_state(_form_decode(_split(raw_url).query), manifest)


def _query_state_from_params(params: Any, raw_url: str = "", manifest: Any = None) -> JsonObject:
    params = _as_object(params)
    state = _normalize_query_state(_first(params.get("query_state"), params.get("queryState")), manifest)
    if state:
        return state
    state_kind = _norm(_first(params.get("state_kind"), params.get("stateKind"), params.get("kind")))
    path = _norm(params.get("path"))
    if state_kind == "path" and path:
        return {"path": path}
    if raw_url:
        return _query_state_from_url(raw_url, manifest)
    return {}


def _param_text(value: Any) -> str:
    """A query-state value as a window URL carries it; empty for what the URL leaves out."""
    if isinstance(value, bool):
        return "True" if value else ""
    if isinstance(value, float):
        return repr(value) if value else ""
    if isinstance(value, int):
        return str(value) if value else ""
    return value if isinstance(value, str) and value.strip() else ""


def _build_window_url(app_id: str, manifest: Any, params: Any, host_id: str, token_id: str,
                      console_worker_id: str = "") -> str:
    params = _as_object(params)
    base_url = _manifest_base_url(app_id, manifest)
    requested = _base_url_from_params(params)
    if requested and _split(requested).path != _split(base_url).path:
        raise ValueError("base_url must be " + base_url)
    start = _norm(params.get("url")) or base_url + "?embed=1"
    merged: dict[str, str] = {}
    for key, value in _query_state_from_params(params, "", manifest).items():
        if text := _param_text(value):
            merged[key] = text
    merged["embed"] = "1"
    merged[_host_id_param(manifest)] = host_id
    merged[_token_id_param(manifest)] = token_id
    if console_worker_id:
        merged[_console_worker_id_param(manifest)] = console_worker_id
    delay = _norm(_first(params.get("zov_readiness_delay_ms"), params.get("readiness_delay_ms")))
    if delay:
        merged["zov_readiness_delay_ms"] = delay
    return _validate_state_url(app_id, _with_url_params(start, merged), base_url)
