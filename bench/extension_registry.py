#!/usr/bin/python3
"""The extension registry and the theme catalog over a stand-in code-server layout: the rebuild of
the registry with the settings gate (120 built-in and 40 user extensions) and the catalog build (60
extension themes, each with an include chain of three files), each as a ratio to `json.loads` of the
same files (comments stripped beforehand), which is the least any reader of them must do.

Run from the repository root: /usr/bin/python3 bench/extension_registry.py [rounds]
"""

import io
import json
import os
import statistics
import sys
import tempfile
import time
from contextlib import redirect_stdout
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
WORK = Path(tempfile.mkdtemp(prefix="zov-bench-extensions-"))
for name in ("DATA", "CONFIG", "CACHE", "RUNTIME"):
    os.environ[f"ZOV_{name}_HOME"] = str(WORK / name.lower())
os.environ["HOME"] = str(WORK / "home")

from app.apps.code_zov import extension_registry as er  # noqa: E402  (paths are taken from the environment)
from app.apps.code_zov import theme_catalog as tc  # noqa: E402
from app.apps.code_zov.theme_catalog import catalog  # noqa: E402
from app.tests.boot_snapshot.support import install_fake_launcher  # noqa: E402
from app.tests.extensions.support import Layout  # noqa: E402

THEME_COMMENT = "// generated for the benchmark\n"


def manifest(name, publisher, index, themes=()):
    return {"name": name, "publisher": publisher, "version": f"1.{index}.0", "displayName": f"%{name}.title%",
            "contributes": {
                "languages": [{"id": f"lang{index}", "extensions": [f".l{index}"], "aliases": [name]}],
                "grammars": [{"language": f"lang{index}", "scopeName": f"source.l{index}",
                              "path": f"./syntaxes/l{index}.tmLanguage.json"}],
                "configuration": {"properties": {f"{name}.option{k}": {"type": "string", "default": "x"}
                                                 for k in range(5)}},
                "themes": list(themes)}}


def theme_files(index):
    colors = {f"editor.color{k}": f"#{k:02x}{index:02x}00" for k in range(40)}
    rules = [{"scope": f"scope.{k}", "settings": {"foreground": "#abcdef"}} for k in range(30)]
    return {f"themes/root{index}.json": THEME_COMMENT + json.dumps({"colors": colors, "tokenColors": rules}, indent=2),
            f"themes/base{index}.json": THEME_COMMENT + json.dumps({"include": f"root{index}.json", "colors": colors},
                                                                   indent=2),
            f"themes/t{index}.json": THEME_COMMENT + json.dumps({"include": f"base{index}.json", "tokenColors": rules,
                                                                 "semanticHighlighting": True}, indent=2)}


def build_layout():
    layout = Layout(WORK)
    install_fake_launcher()
    layout.builtin_dir.mkdir(parents=True, exist_ok=True)
    files = []
    for index in range(120):
        themes = [{"label": f"Theme {index}", "path": f"./themes/t{index}.json"}] if index < 30 else []
        extra = {f"syntaxes/l{index}.tmLanguage.json": json.dumps({"scopeName": f"source.l{index}", "patterns": []})}
        if themes:
            extra.update(theme_files(index))
        folder = layout.builtin(f"ext{index:03d}", manifest(f"ext{index:03d}", "vscode", index, themes),
                                nls={f"ext{index:03d}.title": f"Extension {index}"}, files=extra)
        files += [folder / "package.json", folder / "package.nls.json"]
    for index in range(120, 160):
        themes = [{"label": f"Theme {index}", "path": f"./themes/t{index}.json"}] if index < 150 else []
        extra = {f"syntaxes/l{index}.tmLanguage.json": json.dumps({"scopeName": f"source.l{index}", "patterns": []})}
        if themes:
            extra.update(theme_files(index))
        folder = layout.user(f"pub.user{index}", f"1.{index}.0", manifest(f"user{index}", "pub", index, themes),
                             files=extra)
        files.append(folder / "package.json")
    files.append(layout.extensions_dir / "extensions.json")
    return layout, files


def timed(work):
    samples = []
    for _ in range(ROUNDS):
        started = time.perf_counter()
        work()
        samples.append(time.perf_counter() - started)
    return statistics.median(samples)


def main():
    layout, manifests = build_layout()
    catalog.VENDORED_THEMES_DIR = WORK / "no-vendored"
    sink = io.StringIO()
    with redirect_stdout(sink):
        er.ensure_registry_and_gate()
        rebuild = timed(er.ensure_registry_and_gate)
    registry_files = [*manifests, layout.registry_path, layout.settings_path]
    registry_texts = [path.read_text() for path in registry_files]
    plain_registry = timed(lambda: [json.loads(text) for text in registry_texts])

    themes = sorted(path for path in WORK.rglob("themes/*.json"))
    theme_texts = [path.read_text().removeprefix(THEME_COMMENT) for path in themes]
    built = tc.build_theme_catalog()["themes"]
    assert len(built) == 60, len(built)
    catalog_time = timed(tc.build_theme_catalog)
    registry_text = layout.registry_path.read_text()
    plain_themes = timed(lambda: ([json.loads(text) for text in theme_texts], json.loads(registry_text)))

    print(f"scan_and_rebuild + gate: {rebuild * 1000:.1f} ms for 160 extensions; json.loads of the same "
          f"{len(registry_files)} files {plain_registry * 1000:.2f} ms; ratio {rebuild / plain_registry:.1f}")
    print(f"build_theme_catalog: {catalog_time * 1000:.1f} ms for 60 themes ({len(themes)} files); json.loads of "
          f"the same files and the registry {plain_themes * 1000:.2f} ms; ratio {catalog_time / plain_themes:.1f}")


if __name__ == "__main__":
    main()
