"""The tolerant request-field readers, the services' outcomes and error."""

from types import MappingProxyType

import pytest

from app.apps.code_zov.monaco_editor.editor_backend_services.outcomes import EditorServiceError, SaveConflict
from app.apps.code_zov.monaco_editor.editor_backend_services.payload_utils import (as_payload_dict, get_bool, get_int,
                                                                                   get_opt_int, get_opt_str, get_str)

MISSING = object()


def record(value):
    return {} if value is MISSING else {"f": value}


@pytest.mark.parametrize("data, expected", [
    ([("a", 1)], {}), ("a=1", {}), (None, {}), (3, {}),
    ({"a": 1, 2: "two", ("t",): 3}, {"a": 1}),
])
def test_as_payload_dict(data, expected):
    assert as_payload_dict(data) == expected


def test_as_payload_dict_copies_the_map_but_not_its_values():
    inner = [1]
    data = {"a": inner}
    result = as_payload_dict(data)
    result["b"] = 2
    assert data == {"a": [1]} and result["a"] is inner


@pytest.mark.parametrize("value, expected", [
    (12, 12), ("12", 12), (0, 0), (-3, -3), (True, 1), (False, 0), ("007", 7),
    ("\u0663\u0664", 34),  # Arabic-Indic digits are decimal digits
    ("-3", 5), ("+2", 5), (" 3", 5), ("3 ", 5), ("4.0", 5), ("1e3", 5), ("", 5),
    (12.0, 5), (None, 5), ([1], 5), ({"n": 1}, 5),
    ("\u00b2\u00b3", 5),  # superscript digits are digits but not decimal ones
    ("9" * 5000, 5),  # no digit-limit error out of Python's int()
    (str(2 ** 63 - 1), 2 ** 63 - 1), (str(2 ** 63), 5),
    (2 ** 70, 2 ** 70),  # integers pass as they are
    (MISSING, 5),
])
def test_get_int(value, expected):
    result = get_int(record(value), "f", 5)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("value, expected", [
    (MISSING, None), ("abc", None), ("0", 0), ("-1", None), (0, 0), (True, 1), (None, None), ("1" * 65, None),
])
def test_get_opt_int(value, expected):
    assert get_opt_int(record(value), "f") == expected


@pytest.mark.parametrize("value, default, expected", [
    ("x", "d", "x"), ("", "d", ""), (None, "d", "d"), (1, "d", "d"), (["x"], "d", "d"), (MISSING, "d", "d"),
    (MISSING, None, ""),
])
def test_get_str_and_get_opt_str(value, default, expected):
    payload = record(value)
    assert (get_str(payload, "f") if default is None else get_str(payload, "f", default)) == expected
    assert get_opt_str(payload, "f") == (value if isinstance(value, str) else None)


@pytest.mark.parametrize("value, default, expected", [
    ("true", False, False), (1, False, False), (None, True, True), (MISSING, True, True), (False, True, False),
    (True, False, True),
])
def test_get_bool(value, default, expected):
    assert get_bool(record(value), "f", default) is expected


def test_readers_take_read_only_maps_and_change_nothing():
    payload = MappingProxyType({"n": "7", "s": "x", "b": True})
    assert (get_int(payload, "n", 0), get_str(payload, "s"), get_bool(payload, "b")) == (7, "x", True)
    assert dict(payload) == {"n": "7", "s": "x", "b": True}


@pytest.mark.parametrize("kind, message", [
    ("invalid", "400: bad value"), ("internal", "500: bad value"), ("Invalid", "500: bad value"), ("other", "500: bad value"),
])
def test_editor_service_error(kind, message):
    error = EditorServiceError(kind=kind, detail="bad value")
    assert (str(error), error.kind, error.detail) == (message, kind, "bad value")
    assert not isinstance(error, ValueError)
    with pytest.raises(TypeError):
        EditorServiceError(kind, "bad value")


def test_save_conflict_keeps_its_map():
    current = {"sha256": "ab", "size": 2, "mtime": 1}
    conflict = SaveConflict(current=current)
    assert conflict.current is current
    with pytest.raises(AttributeError):
        conflict.current = {}
