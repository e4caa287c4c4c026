"""What the IDE page's script workers know of a project beyond the window's open files, in headless
Debian chromium (tests/e2e/browser/scripts_page.mjs) against the real server and worker, on a
generated git project of more than thirty scripts whose answers lie in files not open: Go to
Definition into the project and into node_modules' declarations, the references and the code
inspector's queries over the whole project, the file watcher's changes, and the limits."""

import json
import re
import subprocess

import pytest

from apps_support import Api
# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app
from editor_channel_support import make_active_project
from ide_page_support import drive, git_project, watcher_mode

pytestmark = requires_worker

OPEN = "lib/core/Axios.js"
DISPATCH = ("export function dispatchRequest(config) {\n"
            "  return config;\n"
            "}\n")
FILES = {
    ".gitignore": "node_modules/\n",
    "package.json": json.dumps({"name": "demo", "type": "module"}),
    OPEN: ("import { dispatchRequest } from './dispatchRequest.js';\n"
           "import { format } from 'tinyfmt';\n"
           "import { pad } from 'oldfmt';\n"
           "import { plain } from 'plain';\n"
           "import { legacyCall } from 'legacy';\n"
           "\n"
           "export class Axios {\n"
           "  request(config) {\n"
           "    legacyCall(pad(plain(format(config.url))));\n"
           "    return dispatchRequest(config);\n"
           "  }\n"
           "}\n"),
    "lib/core/dispatchRequest.js": "// Sends the request.\n" + DISPATCH,
    "lib/adapters/http.js": ("import { dispatchRequest } from '../core/dispatchRequest.js';\n"
                             "export const http = (config) => dispatchRequest(config);\n"),
    "lib/helpers/retry.js": ("import { dispatchRequest } from '../core/dispatchRequest.js';\n"
                             "export function retry(config) {\n  return dispatchRequest(config);\n}\n"),
    "lib/helpers/old.js": ("import { dispatchRequest } from '../core/dispatchRequest.js';\n"
                           "export const old = () => dispatchRequest({ old: true });\n"),
    # A chain of modules, none of them about the request.
    **{f"lib/util/part{n}.js": (f"import {{ part{n - 1} }} from './part{n - 1}.js';\n" if n else "") +
       f"export function part{n}(value) {{\n  return {f'part{n - 1}(value)' if n else 'value'} + {n};\n}}\n"
       for n in range(30)},
    "src/shape.ts": "export interface Shape {\n  area(): number;\n}\n",
    "src/square.ts": "import { Shape } from './shape';\nexport class Square implements Shape {\n  area() { return 1; }\n}\n",
    "src/circle.ts": "import { Shape } from './shape';\nexport class Circle implements Shape {\n  area() { return 3; }\n}\n",
    "src/describe.ts": "import { Shape } from './shape';\nexport function describe(shape: Shape) {\n  return shape.area();\n}\n",
    "src/first.ts": "import { describe } from './describe';\nimport { Square } from './square';\n"
                    "export const first = () => describe(new Square());\n",
    "src/second.ts": "import { describe } from './describe';\nimport { Circle } from './circle';\n"
                     "export const second = () => describe(new Circle());\n",
}
# The packages, as npm leaves them (git ignores them): declarations named by "types", by "typings", an
# index.d.ts beside a package.json that names none, and a package without any whose @types has them.
PACKAGES = {
    "node_modules/tinyfmt/package.json": json.dumps({"name": "tinyfmt", "main": "index.js", "types": "types/main.d.ts"}),
    "node_modules/tinyfmt/index.js": "export const format = String;\n",
    "node_modules/tinyfmt/types/main.d.ts": "/** Formats a value. */\nexport declare function format(value: string): string;\n",
    "node_modules/oldfmt/package.json": json.dumps({"name": "oldfmt", "main": "index.js", "typings": "lib/oldfmt.d.ts"}),
    "node_modules/oldfmt/index.js": "export const pad = (v) => v;\n",
    "node_modules/oldfmt/lib/oldfmt.d.ts": "\n\nexport declare function pad(value: string): string;\n",
    "node_modules/plain/package.json": json.dumps({"name": "plain", "main": "index.js"}),
    "node_modules/plain/index.js": "export const plain = (v) => v;\n",
    "node_modules/plain/index.d.ts": "export declare function plain(value: string): string;\n",
    "node_modules/legacy/package.json": json.dumps({"name": "legacy", "main": "index.js"}),
    "node_modules/legacy/index.js": "export const legacyCall = () => {};\n",
    "node_modules/@types/legacy/package.json": json.dumps({"name": "@types/legacy", "types": "index.d.ts"}),
    "node_modules/@types/legacy/index.d.ts": "\nexport declare function legacyCall(value: string): void;\n",
}
EXPECTED = {
    "open": OPEN,
    # F12 on dispatchRequest, format, pad, plain and legacyCall in the open file.
    "definitions": [[10, 12], [9, 26], [9, 16], [9, 20], [9, 5]],
    "references": [10, 12],
    "peek": [10, 12],
    "implementations": ["src/shape.ts", 1, 18],
    "calls": ["src/describe.ts", 2, 18],
    # The parameter of request(config), in the open file only.
    "local": [8, 11],
    "after": {"references": "10 references in 5 files.", "definitionLine": 5},
}


@pytest.fixture
def project(workdir):
    root = git_project(workdir / "repo", FILES)
    for rel, text in PACKAGES.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    return root


def test_definitions_references_and_the_inspector_answer_from_the_files_not_open(code_server, server_env, project):
    watcher_mode(server_env, project, "watchexec")
    make_active_project(server_env, project)
    start_code_app(Api(code_server))

    def change_files():
        (project / "lib/extra").mkdir()
        (project / "lib/extra/late.js").write_text("import { dispatchRequest } from '../core/dispatchRequest.js';\n"
                                                   "export const late = () => dispatchRequest({});\n")
        (project / "lib/adapters/http.js").write_text(
            "import { dispatchRequest } from '../core/dispatchRequest.js';\n"
            "export const http = (config) => dispatchRequest(dispatchRequest(config));\n")
        (project / "lib/helpers/retry.js").rename(project / "lib/helpers/again.js")
        (project / "lib/helpers/old.js").unlink()
        (project / "lib/core/dispatchRequest.js").write_text("// Sends the request,\n// once.\n\n\n" + DISPATCH)

    seen = drive("scripts_page", code_server, project, "project_answers", expected=EXPECTED,
                 asks={"change files": change_files})
    # The project's 41 scripts and its package.json, and the four packages' declarations with theirs.
    assert seen["scripts"] and seen["scripts"]["text"] == "Scripts: 50 files", seen["scripts"]
    assert seen["definitions"] == [
        {"file": "lib/core/dispatchRequest.js", "line": 2},
        {"file": "node_modules/tinyfmt/types/main.d.ts", "line": 2},
        {"file": "node_modules/oldfmt/lib/oldfmt.d.ts", "line": 3},
        {"file": "node_modules/plain/index.d.ts", "line": 1},
        {"file": "node_modules/@types/legacy/index.d.ts", "line": 2},
    ]
    assert seen["references"] == {"status": "9 references in 5 files.",
                                  "files": ["http.js", "Axios.js", "dispatchRequest.js", "old.js", "retry.js"]}
    assert seen["peek"] == "References (9)"
    assert seen["peekFiles"] == ["http.js", "Axios.js", "dispatchRequest.js", "old.js", "retry.js"]
    assert "export const http = (config) => dispatchRequest(config);" in seen["peekPreview"]
    assert seen["peekAfterTyping"] == seen["peekPreview"]
    assert seen["implementations"] == {"status": "2 implementations in 2 files.", "files": ["circle.ts", "square.ts"]}
    assert seen["calls"] == {"status": "2 calls in 2 files.", "files": ["first.ts", "second.ts"]}
    assert seen["renameAcross"] == {
        # dispatchRequest.js is open since F12 went there.
        "said": "Not renamed: the name is also in 3 files no tab shows (lib/adapters/http.js, lib/helpers/old.js, "
                "lib/helpers/retry.js). Open them and rename again.",
        # The name typed after the refusal went to the message, which stayed, not into the file.
        "stays": True, "keyboard": "text", "text": FILES[OPEN]}
    # F2, the name and Enter in one go: the refusal takes none of the keys typed before it showed.
    assert seen["renameInOneGo"] == {"stays": True, "text": FILES[OPEN]}, seen["renameInOneGo"]
    assert seen["renameLocal"]["text"] == FILES[OPEN].replace("config", "options")
    # Made, changed, renamed, removed.
    assert seen["changed"] == {"status": "10 references in 5 files.",
                               "files": ["http.js", "Axios.js", "dispatchRequest.js", "late.js", "again.js"]}
    assert seen["changedDefinition"] == {"file": "lib/core/dispatchRequest.js", "line": 5}


@pytest.mark.parametrize("files, size, expected, unread", [
    # More files than the workers take.
    (2050, 40, "Scripts: 2,000 of 2,051 files", "51 files"),
    # Fewer, but more bytes: of the files of 900,000 bytes each, sixteen MiB hold 18, and the small one.
    (20, 900_000, "Scripts: 19 of 21 files", "2 files"),
])
def test_a_project_past_the_limits_is_read_up_to_them_and_the_status_bar_says_so(code_server, server_env, workdir,
                                                                                 files, size, expected, unread):
    body = "// " + "x" * (size - 20) + "\n"
    main = "export const main = 1;\n\nexport function twice(value) {\n  return value * 2;\n}\n"
    project = git_project(workdir / "repo", {"lib/main.js": main,
                                             **{f"lib/m{n:04}.js": f"export const m{n} = 1;\n" + body for n in range(files)}})
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive("scripts_page", code_server, project, "past_the_limit",
                 expected={"open": "lib/main.js", "exported": [1, 15], "local": [3, 24]})
    assert seen["scripts"] and seen["scripts"]["text"] == expected, seen["scripts"]
    assert seen["scripts"]["limited"] == "true"
    assert seen["scripts"]["title"].endswith("they read at most 2,000 files and 16 MiB.")
    # The files not read may use an exported name, not a parameter: its references say they are only
    # some (the one reference, where the cursor is, opens no peek), and F2 is refused.
    why = f"the name is exported, and the script workers did not read {unread} of the project (past the limits), " \
          "which may use it."
    assert (seen["references"]["status"], seen["peek"]) == (
        "Only some of the references (1 in 1 file): " + why, {"head": None, "said": "Only some of the references (1): " + why})
    assert seen["exported"] == {"said": "Not renamed: " + why, "stays": True, "keyboard": "text", "text": main}
    assert seen["local"]["text"] == main.replace("value", "amount")


# A monorepo of configs: a package whose config extends a shared base (comments and trailing commas, an
# option TypeScript does not know), one whose config is the one a package in node_modules names, which
# extends its own base, a jsconfig, a config that extends itself, one that extends a file outside the
# project, an ESM package for NodeNext, a folder no config governs, and configs past the limits. Each
# file shows what the options of its config make an error.
CONFIG_FILES = {
    ".gitignore": "node_modules/\n",
    "package.json": json.dumps({"name": "mono", "private": True}),
    "configs/base.json": ('{\n  // What every package shares.\n  "compilerOptions": {\n    "strict": true,\n'
                          '    "module": "ESNext",\n    "target": "ES2022",\n    /* Beside this file. */\n'
                          '    "paths": { "@shared/*": ["../shared/*"], },\n  },\n}\n'),
    "packages/app/tsconfig.json": ('{\n  "extends": "../../configs/base.json",\n'
                                   '  "compilerOptions": { "allowImportingTsExtensions": true, "noEmit": true,'
                                   ' "notAnOption": 1 },\n}\n'),
    # Errors only where no config is read: no number is null without strict checks, no module is named
    # "@shared/greet" without the paths, a ".ts" import and import.meta need the options.
    "packages/app/src/strict.ts": "// @ts-expect-error: null is no number\nexport const none: number = null;\n",
    "packages/app/src/paths.ts": ('import { greet } from "@shared/greet";\nimport { two } from "./two.ts";\n\n'
                                  'export const text = greet(two) + import.meta.url;\n'),
    "packages/app/src/two.ts": "export const two = 2;\n",
    # An error only where the config is read (strict).
    "packages/app/src/loose.ts": "export function twice(value) {\n  return value * 2;\n}\n",
    "shared/greet.ts": "export const greet = (count: number) => `hello ${count}`;\n",
    "packages/legacy/tsconfig.json": '{\n  // The package names its config.\n  "extends": "@acme/tsconfig"\n}\n',
    "packages/legacy/src/last.ts": "export const last = [1, 2].at(-1);\n",
    "packages/web/jsconfig.json": '{ "compilerOptions": { "checkJs": true } }\n',
    "packages/web/main.js": "export const size = 'abc'.size;\n",
    "packages/cycle/tsconfig.json": '{ "extends": "./tsconfig.json", "compilerOptions": { "strict": true } }\n',
    "packages/cycle/loose.ts": "export function twice(value) {\n  return value * 2;\n}\n",
    "packages/outside/tsconfig.json": '{ "extends": "../../../outside.json" }\n',
    "packages/outside/loose.ts": "export function twice(value) {\n  return value * 2;\n}\n",
    # ESM by its package.json, for NodeNext.
    "packages/esm/package.json": json.dumps({"name": "esm", "type": "module"}),
    "packages/esm/tsconfig.json": '{ "compilerOptions": { "module": "NodeNext", "strict": true } }\n',
    "packages/esm/index.ts": "import { two } from './two.js';\n\nexport const here = import.meta.url + two;\n",
    "packages/esm/two.ts": "export const two = 2;\n",
    "tools/meta.ts": "export const here = import.meta.url;\n",
    # Past the limits: strict checks from the ninth file of a chain, and from a config of over 256 KiB.
    "packages/deep/tsconfig.json": '{ "extends": "./base1.json" }\n',
    **{f"packages/deep/base{n}.json": f'{{ "extends": "./base{n + 1}.json" }}\n' for n in range(1, 8)},
    "packages/deep/base8.json": '{ "extends": "./base9.json", "compilerOptions": { "target": "ES2022" } }\n',
    "packages/deep/base9.json": '{ "compilerOptions": { "strict": true } }\n',
    "packages/deep/loose.ts": "export function twice(value) {\n  return value * 2;\n}\n",
    "packages/big/tsconfig.json": '{ "compilerOptions": { "strict": true } }\n' + "// " + "x" * 300_000 + "\n",
    "packages/big/loose.ts": "export function twice(value) {\n  return value * 2;\n}\n",
}
CONFIG_PACKAGES = {
    "node_modules/@acme/tsconfig/package.json": json.dumps({"name": "@acme/tsconfig", "tsconfig": "legacy.json"}),
    "node_modules/@acme/tsconfig/legacy.json": ('{\n  // For old browsers.\n  "extends": "./es2015.json",\n'
                                                '  "compilerOptions": { "strict": false },\n}\n'),
    "node_modules/@acme/tsconfig/es2015.json": '{ "compilerOptions": { "target": "ES2015", "lib": ["es2015"] } }',
}
IMPLICIT_ANY = "Parameter 'value' implicitly has an 'any' type."
IMPORT_META = ("The 'import.meta' meta-property is only allowed when the '--module' option is 'es2020', 'es2022', "
               "'esnext', 'system', 'node16', or 'nodenext'.")
CONFIG_PROBLEMS = [
    ["packages/app/src/loose.ts", 1, IMPLICIT_ANY],
    ["packages/cycle/loose.ts", 1, IMPLICIT_ANY],
    ["packages/legacy/src/last.ts", 1, "Property 'at' does not exist on type 'number[]'. Do you need to change your "
                                       "target library? Try changing the 'lib' compiler option to 'es2022' or later."],
    ["packages/web/main.js", 1, "Property 'size' does not exist on type '\"abc\"'."],
    ["tools/meta.ts", 1, IMPORT_META],
]
CONFIG_EXPECTED = {
    "open": [path for path in CONFIG_FILES if path.endswith((".ts", ".js"))],
    "problems": CONFIG_PROBLEMS,
    # greet, declared in a folder no config governs and used by a file of the app's config.
    "references": ["shared/greet.ts", 1, 14],
    # Without strict checks the app's null is a number, and its @ts-expect-error has nothing to expect.
    "after": [["packages/app/src/strict.ts", 1, "Unused '@ts-expect-error' directive."],
              *[row for row in CONFIG_PROBLEMS if row[0] != "packages/app/src/loose.ts"]],
}


def configs_seen(code_server, server_env, project, expected, change):
    """The configs scenario on `project`; `change` (a config, a text in it and what replaces it) is made
    on disk when the scenario asks."""
    watcher_mode(server_env, project, "watchexec")
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    rel, old, new = change

    def change_the_base():
        (project / rel).write_text((project / rel).read_text().replace(old, new))

    return drive("scripts_page", code_server, project, "configs", expected=expected,
                 asks={"change the base": change_the_base})


def test_each_file_is_checked_with_the_options_of_its_nearest_config(code_server, server_env, workdir):
    project = git_project(workdir / "repo", CONFIG_FILES)
    for rel, text in CONFIG_PACKAGES.items():
        (project / rel).parent.mkdir(parents=True, exist_ok=True)
        (project / rel).write_text(text)
    (workdir / "outside.json").write_text('{ "compilerOptions": { "strict": true } }\n')
    seen = configs_seen(code_server, server_env, project, CONFIG_EXPECTED,
                        ("configs/base.json", '"strict": true', '"strict": false'))
    assert seen["listed"] == CONFIG_PROBLEMS
    assert seen["references"] == {"status": "3 references in 2 files.", "files": ["paths.ts", "greet.ts"]}
    assert seen["changed"] == CONFIG_EXPECTED["after"]


# A solution's config that includes no file and references the build's, which extends a base and
# leaves a folder out; a tool beside them that no config includes. Strict checks and ES2022 are the
# build's: only its files show what they make an error, and its ES2022 code none.
SOLUTION_FILES = {
    "tsconfig.json": '{\n  "files": [],\n  "references": [{ "path": "./tsconfig.build.json" }]\n}\n',
    "tsconfig.build.json": ('{\n  "extends": "./tsconfig.base.json",\n  "include": ["src"],\n'
                            '  "exclude": ["src/legacy"]\n}\n'),
    "tsconfig.base.json": '{ "compilerOptions": { "target": "ES2022", "module": "ESNext", "strict": true } }\n',
    "src/compose.ts": ("export class Store {\n  #items = new Map<string, number>();\n"
                       "  entries() {\n    return Object.fromEntries(this.#items);\n  }\n}\n"),
    "src/loose.ts": "export function twice(value) {\n  return value * 2;\n}\n",
    "src/legacy/loose.ts": "export function twice(value) {\n  return value * 2;\n}\n",
    "tools/loose.ts": "export function twice(value) {\n  return value * 2;\n}\n",
}


def test_a_solutions_config_gives_each_file_the_options_of_the_config_it_references_that_includes_it(
        code_server, server_env, workdir):
    problems = [["src/loose.ts", 1, IMPLICIT_ANY]]
    after = [["src/legacy/loose.ts", 1, IMPLICIT_ANY], *problems]
    seen = configs_seen(code_server, server_env, git_project(workdir / "repo", SOLUTION_FILES),
                        {"open": [path for path in SOLUTION_FILES if path.endswith(".ts")], "problems": problems,
                         "after": after}, ("tsconfig.build.json", '"src/legacy"', '"src/none"'))
    assert seen["listed"] == problems
    assert seen["changed"] == after


def test_while_the_scripts_load_the_status_bar_counts_them_and_go_to_definition_says_so(code_server, server_env,
                                                                                          workdir):
    # Few files: the page gives the held read up after its request timeout (30 s), and the others are
    # read and everything below is done while loading within it, on a loaded machine too.
    files = {"lib/main.js": "import { far } from './far.js';\n\nexport const main = far();\n",
             "lib/far.js": "// Far away.\n\nexport function far() {\n  return 1;\n}\n",
             **{f"lib/part{n:02}.js": f"export const part{n} = {n};\n" for n in range(40)}}
    project = git_project(workdir / "repo", files)
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive("scripts_page", code_server, project, "loading",
                 expected={"open": "lib/main.js", "held": "lib/far.js", "definition": [3, 22],
                           "loading": "Loading scripts: 41 of 42"})
    assert seen["held"] == 1
    assert (seen["loading"], seen["loadingState"]) == ("Loading scripts: 41 of 42", "loading")
    assert seen["loadingTitle"] == ("Reading the project's script files for Go to Definition and the references: "
                                    "41 of the 42 files found so far read.")
    # The refusal stays until read, as any rename's refusal does; the name typed went to it.
    assert seen["renamed"] == {"said": "Still loading the project's scripts…", "stays": True, "keyboard": "text",
                               "text": files["lib/main.js"]}
    assert seen["said"] == "Still loading the project's scripts…"
    assert seen["scripts"]["text"] == "Scripts: 42 files"
    assert seen["landed"] == {"file": "lib/far.js", "line": 3}


def test_the_keys_of_a_language_nothing_answers_for_say_so_at_once_and_take_no_text(code_server, server_env, workdir):
    text = "def helper_name(x):\n    return x\n\n\nprint(helper_name(1))\n"
    project = git_project(workdir / "repo", {"app.py": text})
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive("scripts_page", code_server, project, "unanswered", expected={"open": "app.py", "at": [1, 8]})
    # The name typed after F2 went to the message, which stayed, not into the file.
    assert seen["renamed"] == {"said": "Rename is not available in Python files.", "stays": True, "keyboard": "text",
                               "text": text}
    assert seen["keys"] == {"F12": "Go to Definition is not available in Python files.",
                            "Shift+F12": "Go to References is not available in Python files."}


# A CommonJS module and the files that require it (destructured, through the module's object), and an
# ES module that imports it; another object's property of the same name is no use of it.
COMMONJS = {
    "a.js": "function helperName(x) {\n  return x;\n}\n\nmodule.exports = { helperName };\n",
    "b.js": "const { helperName } = require('./a.js');\n\nhelperName(1);\n",
    "lib/c.js": "const lib = require('../a.js');\n\nlib.helperName(2);\n",
    "d.mjs": "import { helperName } from './a.js';\n\nhelperName(3);\n",
    "e.js": "const other = { helperName: 1 };\nother.helperName;\n",
}
# A file that requires it and has more other things of the name than are asked which they are.
CROWDED = {"a.js": COMMONJS["a.js"], "b.js": COMMONJS["b.js"],
           "many.js": "require('./a.js');\n" + "".join(f"function f{n}(helperName) {{ return helperName; }}\n"
                                                  for n in range(201))}


CROWDED_WHY = "the files that import it write the name in too many places to tell which of them use it."


# The references the code inspector and the peek show (its head, and what is said at the cursor), the
# refusal of F2, and whether the files were renamed.
@pytest.mark.parametrize("files, users, references, peek, closed, renamed", [
    (COMMONJS, ["b.js", "lib/c.js", "d.mjs"], "7 references in 4 files.", {"head": "References (7)", "said": None},
     "Not renamed: the name is also in 3 files no tab shows (b.js, d.mjs, lib/c.js). Open them and rename again.",
     True),
    # The list found when the places to ask ran out says it is not all of them, and why.
    (CROWDED, ["b.js", "many.js"], "Only some of the references (4 in 2 files): " + CROWDED_WHY,
     {"head": "Only some of the references (4)", "said": "Only some of the references (4): " + CROWDED_WHY},
     "Not renamed: " + CROWDED_WHY, False),
])
def test_a_rename_of_a_commonjs_export_changes_the_files_that_require_it_or_is_refused_naming_them(
        code_server, server_env, workdir, files, users, references, peek, closed, renamed):
    project = git_project(workdir / "repo", files)
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive("scripts_page", code_server, project, "commonjs",
                 expected={"open": "a.js", "users": users, "at": [1, 12]})
    assert (seen["references"]["status"], seen["peek"]) == (references, peek)
    # The name typed after the refusal went to the message, not into the file.
    assert seen["closed"] == {"said": closed, "stays": True, "keyboard": "text", "text": files["a.js"]}
    assert seen["texts"] == [files[rel].replace("helperName", "helperRenamed") if renamed else files[rel]
                             for rel in ["a.js", *users]]


def test_a_rename_refused_for_a_tab_not_read_yet_says_the_file_is_open_and_names_files_by_their_paths(
        code_server, server_env, workdir):
    files = {"package.json": json.dumps({"name": "demo", "type": "module"}),
             "lib/utils.js": "export function helperName() {\n  return 1;\n}\n",
             "test/utils.js": 'import { helperName } from "../lib/utils.js";\nhelperName();\n',
             "app.js": 'import { helperName } from "./lib/utils.js";\nhelperName();\n'}
    project = git_project(workdir / "repo", files)
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive("scripts_page", code_server, project, "unread_tab_rename",
                 expected={"open": "lib/utils.js", "users": ["test/utils.js", "app.js"], "at": [1, 17]})
    assert seen["rename"] == {"said": "Not renamed: the name is also in 1 open tab not read yet (app.js). Show it and "
                                      "rename again.", "stays": True, "keyboard": "text", "text": files["lib/utils.js"]}, seen


# A CommonJS module whose export its own file, another module and a test use, as a framework's are.
UTILS = ("'use strict';\n\nvar mime = require('./mime');\n\n"
         "exports.normalizeType = function(type){\n"
         "  return ~type.indexOf('/') ? { value: type } : { value: mime.lookup(type) };\n"
         "};\n\n"
         "exports.normalizeTypes = function(types){\n"
         "  var ret = [];\n"
         "  for (var i = 0; i < types.length; ++i) {\n"
         "    ret.push(exports.normalizeType(types[i]));\n"
         "  }\n"
         "  return ret;\n"
         "};\n")
FRAMEWORK = {
    "package.json": json.dumps({"name": "framework"}),
    "lib/mime.js": "exports.lookup = function (type) {\n  return 'text/' + type;\n};\n",
    "lib/utils.js": UTILS,
    "lib/response.js": ("'use strict';\n\nvar normalizeType = require('./utils').normalizeType;\n\n"
                        "exports.format = function (type) {\n  return normalizeType(type).value;\n};\n"),
    "test/utils.js": ("var assert = require('assert');\nvar utils = require('../lib/utils');\n\n"
                      "it('takes a mime', function () {\n"
                      "  assert.strictEqual(utils.normalizeType('text/html').value, 'text/html');\n"
                      "});\n"),
}


# A module of JavaScript and a script of TypeScript that uses it, whose text the checkout changes under its tab.
MIXED = {
    "package.json": json.dumps({"name": "mixed", "type": "module"}),
    "lib/utils.js": "export function normalizeType(type) {\n  return type;\n}\n",
    "src/use.ts": ("// The module's names, twice.\nimport { normalizeType } from '../lib/utils.js';\n\n"
                   "export const first = normalizeType('a');\nexport const second = normalizeType('b');\n"),
}


def _renamed(files, rel, before):
    return re.sub(rf"(?<={before})normalizeType\b", "normalizeMimeType", files[rel])


# What an earlier rename left saved (the checkout takes it back), the files open and the file that
# F2 first names as no tab's, the renamed texts and what the rename said.
@pytest.mark.parametrize("files, saved, users, at, later, renamed, said", [
    (FRAMEWORK, {rel: FRAMEWORK[rel].replace("normalizeType", "normalizeKind") for rel in ("lib/utils.js", "lib/response.js")},
     ["lib/response.js"], [5, 9], "test/utils.js",
     # The local variable of the same name in lib/response.js is another name.
     [_renamed(FRAMEWORK, "lib/utils.js", r"exports\."), _renamed(FRAMEWORK, "lib/response.js", r"\)\."),
      _renamed(FRAMEWORK, "test/utils.js", r"utils\.")], "Made 4 edits in 3 files"),
    # The script of the other language: its tab's text, not the one the checkout replaced.
    (MIXED, {"src/use.ts": "import { normalizeType } from '../lib/utils.js';\nexport const first = normalizeType('a');\n"},
     ["src/use.ts"], [1, 17], None,
     [_renamed(MIXED, "lib/utils.js", "function "), _renamed(MIXED, "src/use.ts", r"[{ ]")], "Made 4 edits in 2 files"),
])
def test_a_rename_after_a_checkout_under_the_open_tabs_changes_every_use_in_their_texts(
        code_server, server_env, workdir, files, saved, users, at, later, renamed, said):
    project = git_project(workdir / "repo", files)
    for rel, text in saved.items():
        (project / rel).write_text(text)
    make_active_project(server_env, project)
    start_code_app(Api(code_server))

    def checkout():
        subprocess.run(["git", "checkout", "--", *saved], cwd=project, check=True, capture_output=True)

    open_ = "lib/utils.js"
    seen = drive("scripts_page", code_server, project, "rename_after_checkout", asks={"checkout": checkout},
                 disk=[files[rel] for rel in [open_, *users]],
                 expected={"open": open_, "users": users, "at": at, "later": later, "name": "normalizeMimeType"})
    if later:
        assert seen["closed"]["said"] == (f"Not renamed: the name is also in 1 file no tab shows ({later}). "
                                          "Open it and rename again.")
    assert seen["texts"] == renamed, seen
    assert seen["said"] == [f"Successfully renamed 'normalizeType' to 'normalizeMimeType'. Summary: {said}"]
