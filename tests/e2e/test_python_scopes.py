"""The scopes of Python text the page gives Monaco's folding and its pinned scope lines
(app/apps/code_zov/static/views/editor/python_scopes.mjs), run in node: a block starts on the first line
of its header, and strings, comments and brackets hold nothing that counts."""

import json
import shutil
import subprocess

from conftest import ROOT

CHECK = ROOT / "tests" / "e2e" / "browser" / "python_scopes_check.mjs"


def scopes(texts):
    out = subprocess.run([shutil.which("node") or "node", str(CHECK), json.dumps(texts)], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [[tuple(scope) for scope in found] for found in json.loads(out.stdout)]


# (what the text shows, the text, its scopes: (first line, last line))
CASES = [
    ("a signature over several lines starts its block",
     "def check(\n    user: str,\n    *,\n) -> HTTPException | None:\n    if user:\n        return None\n    return 1\n",
     [(1, 7), (5, 6)]),
    ("a class with its bases over several lines, and a method in it",
     "class Policy(\n    Base,\n):\n    def run(\n        self,\n    ) -> None:\n        pass\n\n\nx = 1\n",
     [(1, 7), (4, 7)]),
    ("a decorator is a line of its own",
     "@app.get(\n    '/items',\n)\ndef items():\n    return []\n",
     [(1, 2), (4, 5)]),
    ("brackets and colons in strings and comments do not count",
     "def f(a=')', b='(', c=\"#\"):  # (\n    s = '''(\n    def g(:\n    '''\n    return s\n",
     [(1, 5)]),
    ("a bracket over several lines keeps its closing line in sight",
     "data = {\n    'a': [\n        1,\n    ],\n    'b': 2}\n",
     [(1, 5), (2, 3)]),
    ("a comment at the margin does not end the block it is in, one indented deeper is in it",
     "def f():\n    x = 1\n# note\n    y = 2\n    # trailing\n\nz = 3\n",
     [(1, 5)]),
    ("a header carried on by a backslash",
     "if a and \\\n        b:\n    go()\nelse:\n    stop()\n",
     [(1, 3), (4, 5)]),
    ("a string in single quotes ends with its line",
     "s = 'it isn\\'t (\nt = 1\nif t:\n    pass\n",
     [(3, 4)]),
    ("regions are marked, and blocks inside them are blocks",
     "#region helpers\ndef a():\n    pass\n#endregion\n",
     [(1, 4, "region"), (2, 3)]),
    ("tabs indent as well as spaces",
     "def f():\n\tif x:\n\t\treturn 1\n\treturn 2\n",
     [(1, 4), (2, 3)]),
    ("an unclosed bracket at the end folds nothing and breaks nothing",
     "def f():\n    pass\ncall(\n    1,\n",
     [(1, 2)]),
]


def test_python_scopes_start_at_the_header_s_first_line():
    found = scopes([text for _, text, _ in CASES])
    for (what, _, expected), got in zip(CASES, found):
        assert got == [tuple(scope) for scope in expected], (what, got)
