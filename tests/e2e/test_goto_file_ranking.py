"""Go to file's ranking (app/apps/code_zov/static/views/goto_file/rank.mjs) run in node: the path typed
exactly comes first, then files of exactly the name typed, then the recently opened ones, then the
rest by how well they match; "path:N" ranks the path alone and goes to line N."""

import functools
import json
import shutil
import subprocess

import pytest

from conftest import ROOT

CHECK = ROOT / "tests" / "e2e" / "browser" / "goto_rank_check.mjs"

FLASK = ["src/flask/helpers.py", "src/flask/debughelpers.py", "src/flask/json/provider.py", "tests/test_helpers.py",
         "docs/helpers.rst", "src/flask/__init__.py"]
AXIOS = ["lib/core/Axios.js", "lib/core/AxiosError.js", "lib/core/AxiosHeaders.js", "lib/axios.js", "index.d.ts",
         "test/unit/core/Axios.js", "lib/helpers/toFormData.js"]


def ranked(cases):
    """The answers of the check for each (paths, recent, queries) case: per query, (ranked paths, line)."""
    given = [{"paths": paths, "recent": recent, "queries": queries} for paths, recent, queries in cases]
    out = subprocess.run([shutil.which("node") or "node", str(CHECK), json.dumps(given)], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [[(answer["ranked"], answer["line"]) for answer in case] for case in json.loads(out.stdout)]


# (paths, recently opened (newest first), what is typed, the first paths ranked, the line)
CASES = [
    # the path typed is first, whatever was opened recently
    (FLASK, ["src/flask/debughelpers.py"], "src/flask/helpers.py", ["src/flask/helpers.py", "src/flask/debughelpers.py"], 0),
    (AXIOS, ["lib/core/AxiosError.js"], "lib/core/Axios.js", ["lib/core/Axios.js", "lib/core/AxiosError.js"], 0),
    (AXIOS, ["lib/core/AxiosError.js"], "lib/core/Axios.js:204", ["lib/core/Axios.js", "lib/core/AxiosError.js"], 204),
    (AXIOS, ["lib/core/AxiosError.js"], "  lib/core/Axios.js:7 ", ["lib/core/Axios.js"], 7),
    # in another case, still before every other match
    (AXIOS, ["lib/core/AxiosError.js"], "LIB/CORE/AXIOS.JS", ["lib/core/Axios.js", "lib/core/AxiosError.js"], 0),
    (["README.md", "readme.md", "docs/readme.md"], [], "readme.md", ["readme.md", "README.md", "docs/readme.md"], 0),
    (["README.md", "readme.md", "docs/readme.md"], [], "README.md", ["README.md", "readme.md", "docs/readme.md"], 0),
    # files of the name typed come next, recent ones first among them, and before other recent files
    (FLASK, ["src/flask/debughelpers.py"], "helpers.py", ["src/flask/helpers.py", "src/flask/debughelpers.py"], 0),
    (AXIOS, ["lib/core/AxiosError.js"], "Axios.js", ["lib/core/Axios.js", "test/unit/core/Axios.js", "lib/axios.js",
                                                     "lib/core/AxiosError.js"], 0),
    (AXIOS, ["lib/core/AxiosError.js", "test/unit/core/Axios.js"], "Axios.js:3",
     ["test/unit/core/Axios.js", "lib/core/Axios.js", "lib/axios.js", "lib/core/AxiosError.js"], 3),
    (AXIOS, [], "axios.js", ["lib/axios.js", "lib/core/Axios.js", "test/unit/core/Axios.js"], 0),
    # without an exact path or name, recent files first, then by how well they match
    (FLASK, ["src/flask/debughelpers.py"], "helpers", ["src/flask/debughelpers.py", "docs/helpers.rst",
                                                        "src/flask/helpers.py", "tests/test_helpers.py"], 0),
    (FLASK, [], "flask/helpers.py", ["src/flask/helpers.py", "src/flask/debughelpers.py"], 0),
    (FLASK, [], "", ["docs/helpers.rst", "src/flask/__init__.py"], 0),
    (FLASK, ["src/flask/helpers.py"], "", ["src/flask/helpers.py", "docs/helpers.rst"], 0),
    (FLASK, [], "nothing/like/this.py", [], 0),
]


@functools.cache
def ranked_cases():
    """Every case in one run of node."""
    return ranked([(paths, recent, [query]) for paths, recent, query, _, _ in CASES])


@pytest.mark.parametrize("case", range(len(CASES)), ids=[repr(case[2]) for case in CASES])
def test_the_path_typed_then_the_name_typed_rank_first(case):
    _, _, _, first, line = CASES[case]
    [(found, at)] = ranked_cases()[case]
    assert found[:len(first)] == first
    assert at == line


def test_typing_on_keeps_the_exact_path_first_at_every_keystroke():
    typed = "src/flask/helpers.py"
    [answers] = ranked([(FLASK, ["src/flask/debughelpers.py"], [typed[:n] for n in range(1, len(typed) + 1)])])
    assert answers[-1][0][0] == "src/flask/helpers.py"
    assert answers[typed.index("helpers.py") - 1][0][0] == "src/flask/debughelpers.py"
    # a path of a thousand files among which the exact one is found, whichever keystroke narrowed them
    many = [f"pkg/m{n}/helpers.py" for n in range(1000)] + ["pkg/helpers.py"]
    [answers] = ranked([(many, ["pkg/m7/helpers.py"], ["p", "pkg/", "pkg/helpers.py"])])
    assert answers[-1][0][:2] == ["pkg/helpers.py", "pkg/m7/helpers.py"]
