"""The reader of JSON with comments: a table of edge cases, and generated documents with comments
and trailing commas at every token boundary reading back equal to the original."""

import json
import random

import pytest

from app.apps.code_zov.theme_catalog import _parse_jsonc, _record, _records, _string


@pytest.mark.parametrize("source, expected", [
    ('{"a": 1, // note\n "b": [1, 2,],\n}', {"a": 1, "b": [1, 2]}),
    ('{"a": [1, /* x */ ], "b": 2, /* tail */ }', {"a": [1], "b": 2}),
    ('{"a": 1 /* never closed', None),
    ('{"a": 1 /*/ }', None),
    ('{"url": "http://x.org//y", "c": "/* no */"}', {"url": "http://x.org//y", "c": "/* no */"}),
    ('{"q": "say \\"hi\\" // still", "r": 1}', {"q": 'say "hi" // still', "r": 1}),
    ('{"a": 1} // /* inside a line comment', {"a": 1}),
    ('{"a": "x,]"}', {"a": "x,]"}),
    ('{"a": [1,\n\t ]\n}', {"a": [1]}),
    ('{"a": 1},', None),
    ('{"a": 1}, ', None),
    ("[1, 2]", None),
    ('"text"', None),
    ("{}", {}),
    ("", None),
    ("\ufeff{}", None),
    ('{"a": /**/ 1}', {"a": 1}),
    ('{"a": 1}\n/* a\nb */', {"a": 1}),
    ('{"a": "unterminated}', None),
])
def test_jsonc_table(source, expected):
    assert _parse_jsonc(source) == expected


def test_block_comments_keep_line_numbers():
    broken = '{"a": 1, /* one\ntwo\nthree */\n "b": }'
    with pytest.raises(json.JSONDecodeError) as plain:
        json.loads('{"a": 1, \n\n\n "b": }')
    assert _parse_jsonc(broken) is None
    from app.apps.code_zov.theme_catalog.jsonc import _strip_comments
    assert _strip_comments(broken).count("\n") == 3 and plain.value.lineno == 4


def _value(rng, depth):
    kind = rng.randrange(6 if depth < 4 else 4)
    if kind == 0:
        return rng.choice([None, True, False, 0, -3.5, 12])
    if kind in (1, 2):
        return rng.choice(["", "//", "/*", "*/", "a,]", 'q"uote', "back\\slash", "é𝄞", "x, }", "http://a/b"])
    if kind == 3:
        return rng.randrange(1000)
    if kind == 4:
        return [_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {f"k{index}{rng.choice(['', '//', '/*'])}": _value(rng, depth + 1) for index in range(rng.randrange(4))}


def _noise(rng):
    return rng.choice(["", " ", "\n", " // c , ]\n", "/* } , */", "\t/* \n */ ", "// /* \n"])


def _render(rng, value):
    if isinstance(value, list):
        items = [_noise(rng) + _render(rng, item) + _noise(rng) for item in value]
        trailing = "," + _noise(rng) if value and rng.random() < 0.5 else ""
        return "[" + _noise(rng) + ",".join(items) + trailing + "]"
    if isinstance(value, dict):
        items = [_noise(rng) + json.dumps(key) + _noise(rng) + ":" + _noise(rng) + _render(rng, item) + _noise(rng)
                 for key, item in value.items()]
        trailing = "," + _noise(rng) if value and rng.random() < 0.5 else ""
        return "{" + _noise(rng) + ",".join(items) + trailing + "}"
    return json.dumps(value, ensure_ascii=rng.random() < 0.5)


@pytest.mark.parametrize("seed", range(40))
def test_generated_documents_read_back_equal(seed):
    rng = random.Random(seed)
    document = {f"root{index}": _value(rng, 0) for index in range(rng.randrange(1, 5))}
    source = _noise(rng) + _render(rng, document) + _noise(rng)
    assert _parse_jsonc(source) == document, source


def test_value_helpers():
    inner = {"x": 1}
    assert _record({"a": inner, 1: 2}) == {"a": inner} and _record({"a": inner})["a"] is inner
    assert _record([1]) == {} and _records([{"a": 1}, 2, [3], {}]) == [{"a": 1}, {}] and _records({}) == []
    assert _string("", "d") == "" and _string(None, "d") == "d" and _string(3, "d") == "d"
