"""The editor asset routes: the version text and the zip bundle, read back with Python's zipfile,
built from the real monaco-editor files that npm installs."""

import http.client
import io
import json
import os
import re
import zipfile

import pytest

from conftest import ROOT, start_server

MONACO = ROOT / "node_modules" / "monaco-editor"
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def fetch(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read()
    finally:
        conn.close()


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path


def error_body(message):
    return json.dumps({"error": message, "ok": False}, separators=(",", ":"), ensure_ascii=False).encode()


@pytest.fixture
def temp_dir(workdir):
    path = workdir / "bundles"
    path.mkdir()
    return path


@pytest.fixture
def project(workdir):
    return workdir / "project"


@pytest.fixture
def srv(server_env, workdir, temp_dir):
    server_env["TEMPDIR"] = str(temp_dir)
    s = start_server(server_env, workdir / "project")
    yield s
    s.stop()


def manifest(project, **doc):
    write(project / "app" / "android_editor_assets_bundle.json", json.dumps(doc))


def bundle(port):
    status, headers, body = fetch(port, "/api/editor_assets_bundle")
    assert status == 200, body
    return dict(headers), zipfile.ZipFile(io.BytesIO(body))


def expected_tree(root, prefix, exclude_dirs=(), exclude_ext=()):
    """Depth first, children in byte order of their names, as the bundle lists a tree."""
    out = []
    for name in sorted(os.listdir(root), key=os.fsencode):
        path = os.path.join(root, name)
        if name in exclude_dirs:
            continue
        base, dot, ext = name.rpartition(".")
        if dot and base and "." + ext in exclude_ext:
            continue
        if os.path.isfile(path):
            out.append((prefix + "/" + name, path))
        elif os.path.isdir(path):
            out.extend(expected_tree(path, prefix + "/" + name, exclude_dirs, exclude_ext))
    return out


def check_entry_options(archive):
    for info in archive.infolist():
        assert info.date_time == ZIP_TIME, info.filename
        assert info.external_attr >> 16 == 0o100644, info.filename
        assert info.compress_type == zipfile.ZIP_DEFLATED, info.filename
        assert not info.is_dir()
    assert archive.testzip() is None


def test_monaco_tree_bundle_read_back_with_zipfile(srv, project):
    os.symlink(ROOT / "node_modules", project / "node_modules")
    write(project / "v.txt", "  1.4.2\n")
    write(project / "boot.js", "AB base={base}")
    manifest(project, version_file="v.txt", exclude_extensions=[".map"], entries=[
        {"kind": "tree", "src": "node_modules/monaco-editor/min/vs", "dest": "web//vs/./"},
        {"kind": "glob", "src": "node_modules/monaco-editor/*.md", "dest": "docs"},
        {"src": "node_modules/monaco-editor/package.json", "dest": "package.json", "kind": "file"},
        {"kind": "template", "src": "boot.js", "dest": "boot.js",
         "replacements": {"{base}": "web", "B": "C", "A": "B"}},
        {"kind": "file", "src": "absent.txt", "dest": "absent.txt", "required": False},
        {"kind": "version", "dest": "meta/version"},
    ])
    headers, archive = bundle(srv.port)
    assert headers["Content-Type"] == "application/zip"
    assert headers["Content-Disposition"] == 'attachment; filename="editor_assets_1.4.2.zip"'
    assert headers["Cache-Control"] == "no-store"

    tree = expected_tree(str(MONACO / "min" / "vs"), "web/vs", exclude_ext=(".map",))
    docs = sorted(p for p in os.listdir(MONACO) if p.endswith(".md"))
    names = [i.filename for i in archive.infolist()]
    assert names == ([n for n, _ in tree] + ["docs/" + d for d in docs] +
                     ["package.json", "boot.js", "meta/version"])
    for name, path in tree:
        assert archive.read(name) == open(path, "rb").read(), name
    assert archive.read("boot.js") == b"CC base=web"
    assert archive.read("meta/version") == b"1.4.2"
    check_entry_options(archive)


def test_shipped_manifest_builds_from_the_installed_monaco(server_env, workdir):
    server_env["TEMPDIR"] = str(workdir)
    s = start_server(server_env, ROOT)
    try:
        _, archive = bundle(s.port)
        names = archive.namelist()
        assert "monaco/vs/loader.js" in names and "monaco/vs/editor/editor.main.js" in names
        assert archive.read("monaco/package.json") == (MONACO / "package.json").read_bytes()
        version = (ROOT / "frontend" / "editor_assets" / "version.txt").read_text().strip()
        assert archive.read("version.txt").decode() == version
        assert fetch(s.port, "/api/editor_version")[2].decode() == version
        check_entry_options(archive)
    finally:
        s.stop()
    assert not any(p.name.startswith("editor_assets_") for p in workdir.iterdir())


def test_empty_archive_is_the_end_record_only(srv, project, temp_dir):
    write(project / "v.txt", "9")
    manifest(project, version_file="v.txt")
    status, _, body = fetch(srv.port, "/api/editor_assets_bundle")
    assert status == 200 and len(body) == 22
    assert zipfile.ZipFile(io.BytesIO(body)).infolist() == []
    assert list(temp_dir.iterdir()) == []


def test_exclusions_apply_to_trees_and_globs_only(srv, project):
    for rel in ["t/app.js", "t/app.js.map", "t/app.MAP", "t/.map", "t/node_modules/x.js", "t/sub/b.js",
                "g/one.map", "g/two.js"]:
        write(project / rel, rel)
    write(project / "v.txt", "1")
    manifest(project, version_file="v.txt", exclude_extensions=[".map"], exclude_dirs=["node_modules"], entries=[
        {"kind": "tree", "src": "t", "dest": "t"},
        {"kind": "glob", "src": "g/*", "dest": "g"},
        {"kind": "file", "src": "t/app.js.map", "dest": "kept.map"},
    ])
    _, archive = bundle(srv.port)
    assert archive.namelist() == ["t/.map", "t/app.MAP", "t/app.js", "t/sub/b.js", "g/two.js", "kept.map"]


def test_tree_order_is_depth_first_in_byte_order(srv, project):
    for rel in ["web/d.txt", "web/c/x.txt", "web/b.txt", "web/a/z.txt", "web/a.txt", "web/B.txt"]:
        write(project / rel, rel)
    write(project / "v.txt", "1")
    manifest(project, version_file="v.txt", entries=[{"kind": "tree", "src": "web", "dest": "out"}])
    _, archive = bundle(srv.port)
    assert archive.namelist() == ["out/B.txt", "out/a/z.txt", "out/a.txt", "out/b.txt", "out/c/x.txt", "out/d.txt"]


def test_link_to_an_ancestor_does_not_loop(srv, project):
    write(project / "web" / "a.txt", "a")
    write(project / "web" / "sub" / "b.txt", "b")
    os.symlink("..", project / "web" / "sub" / "up")
    os.symlink("sub", project / "web" / "sub2")
    write(project / "v.txt", "1")
    manifest(project, version_file="v.txt", entries=[{"kind": "tree", "src": "web", "dest": "w"}])
    _, archive = bundle(srv.port)
    assert archive.namelist() == ["w/a.txt", "w/sub/b.txt", "w/sub2/b.txt"]


def test_dangling_link_in_a_tree_fails_with_stat(srv, project):
    write(project / "web" / "a.txt", "a")
    os.symlink("missing.txt", project / "web" / "b.txt")
    write(project / "v.txt", "1")
    manifest(project, version_file="v.txt", entries=[{"kind": "tree", "src": "web", "dest": "w"}])
    status, _, body = fetch(srv.port, "/api/editor_assets_bundle")
    assert (status, body) == (500, error_body(f"Failed to build editor asset bundle: stat {project}/web/b.txt"))


def test_empty_replacement_key_goes_between_every_character(srv, project):
    write(project / "v.txt", "1")
    write(project / "t.txt", "aé")
    manifest(project, version_file="v.txt", entries=[
        {"kind": "template", "src": "t.txt", "dest": "t.txt", "replacements": {"": "-", "a": "A"}}])
    _, archive = bundle(srv.port)
    assert archive.read("t.txt").decode() == "-A-é-"


def temp_archive_names(archive, prefix):
    """The archive's entries below `prefix`: a tree over the temporary folder sees the archive being built."""
    return [n for n in archive.namelist() if n.startswith(prefix)]


def test_temporary_file_is_named_after_the_version(srv, project, temp_dir):
    write(project / "v.txt", "  1.4.2\n")
    os.symlink(temp_dir, project / "tmp")
    manifest(project, version_file="v.txt", entries=[{"kind": "tree", "src": "tmp", "dest": "t"}])
    _, archive = bundle(srv.port)
    [name] = temp_archive_names(archive, "t/")
    assert re.fullmatch(r"t/editor_assets_1\.4\.2_[A-Za-z0-9]{6}\.zip", name), name
    assert list(temp_dir.iterdir()) == []


def test_empty_tempdir_builds_in_the_current_directory(server_env, workdir, project):
    cwd = workdir / "cwd"
    cwd.mkdir()
    write(project / "v.txt", "2")
    os.symlink(cwd, project / "here")
    manifest(project, version_file="v.txt", entries=[{"kind": "tree", "src": "here", "dest": "c"}])
    server_env["TEMPDIR"] = ""
    server_env["ZOV_SERVER_PROJECT_ROOT"] = str(project)
    s = start_server(server_env, cwd)
    try:
        _, archive = bundle(s.port)
    finally:
        s.stop()
    [name] = temp_archive_names(archive, "c/")
    assert re.fullmatch(r"c/editor_assets_2_[A-Za-z0-9]{6}\.zip", name), name
    assert list(cwd.iterdir()) == []
    assert not (project / "framework").exists()


def test_glob_recursive_and_classes(srv, project):
    for rel in ["src/a/x1.js", "src/b/c/x2.js", "src/x3.js", "src/.hidden.js", "src/y.css"]:
        write(project / rel, rel)
    write(project / "v.txt", "1")
    manifest(project, version_file="v.txt", entries=[
        {"kind": "glob", "src": "src/**/*.js", "dest": "js"},
        {"kind": "glob", "src": "src/[xy]?.css", "dest": "css", "required": False},
        {"kind": "glob", "src": "src/y.c[rs]s", "dest": "css2"},
    ])
    _, archive = bundle(srv.port)
    assert archive.namelist() == ["js/.hidden.js", "js/x1.js", "js/x2.js", "js/x3.js", "css2/y.css"]


@pytest.mark.parametrize("files, doc, version_status, version_msg, bundle_msg", [
    ({}, None, 500, "read {manifest}", "read {manifest}"),
    ({}, {"version_file": "v.txt"}, 404, "version file not found at {p}/v.txt", "read version file {p}/v.txt"),
    ({"v.txt": "  \n"}, {"version_file": "v.txt"}, 500, "version file is empty at {p}/v.txt",
     "version file is empty at {p}/v.txt"),
    ({}, {"version_file": "../v"}, 500, "bundle path must stay project-relative: ../v",
     "bundle path must stay project-relative: ../v"),
    ({}, {"entries": []}, 500, "parse {manifest}", "parse {manifest}"),
    ({"v.txt": "1"}, {"version_file": "v.txt", "entries": [{"kind": "file", "src": "nope", "dest": "x"}]},
     200, None, "required bundle file missing: {p}/nope"),
    ({"v.txt": "1"}, {"version_file": "v.txt", "entries": [{"kind": "tree", "src": "nope", "dest": "x"}]},
     200, None, "required bundle tree missing: {p}/nope"),
    ({"v.txt": "1"}, {"version_file": "v.txt", "entries": [{"kind": "template", "src": "nope", "dest": "x"}]},
     200, None, "required bundle template missing: {p}/nope"),
    ({"v.txt": "1"}, {"version_file": "v.txt", "entries": [{"kind": "glob", "src": "*.none", "dest": "x"}]},
     200, None, "required bundle glob matched no files: *.none"),
    ({"v.txt": "1"}, {"version_file": "v.txt", "entries": [{"kind": "glob", "src": "../*", "dest": "x"}]},
     200, None, "bundle glob must stay project-relative: ../*"),
    ({"v.txt": "1"}, {"version_file": "v.txt", "entries": [{"kind": "glob", "src": "a[b", "dest": "x"}]},
     200, None, "read glob pattern a[b"),
    ({"v.txt": "1"}, {"version_file": "v.txt", "entries": [{"kind": "file", "src": "/etc/passwd", "dest": "x"}]},
     200, None, "bundle path must stay project-relative: /etc/passwd"),
    ({"v.txt": "1"}, {"version_file": "v.txt", "entries": [{"kind": "version", "dest": " "}]},
     200, None, "invalid archive path:  "),
    ({"v.txt": "1"}, {"version_file": "v.txt", "entries": [{"kind": "version", "dest": "/abs"}]},
     200, None, "invalid archive path: /abs"),
    ({"v.txt": "1"}, {"version_file": "v.txt", "entries": [{"kind": "version", "dest": "a/../b"}]},
     200, None, "invalid archive path: a/../b"),
    ({"v.txt": "1"}, {"version_file": "v.txt", "entries": [{"kind": "version", "dest": "./"}]},
     200, None, "archive path cannot be empty"),
    ({"v.txt": "1", "a/f": "1", "b/f": "2"},
     {"version_file": "v.txt", "entries": [{"kind": "glob", "src": "*/f", "dest": "x"}]},
     200, None, "invalid Zip archive: Duplicate filename"),
    ({"v.txt": "1", "a": "1", "b": "2"},
     {"version_file": "v.txt", "entries": [{"kind": "file", "src": "a", "dest": "x/f"},
                                           {"kind": "file", "src": "b", "dest": "x//f"}]},
     200, None, "invalid Zip archive: Duplicate filename"),
])
def test_failures_name_the_outermost_error(srv, project, files, doc, version_status, version_msg, bundle_msg):
    for rel, text in files.items():
        write(project / rel, text)
    if doc is not None:
        manifest(project, **doc)
    p = str(project)
    fill = {"p": p, "manifest": p + "/app/android_editor_assets_bundle.json"}
    status, headers, body = fetch(srv.port, "/api/editor_version")
    assert status == version_status
    if version_msg is not None:
        assert body == error_body("Failed to read editor asset version: " + version_msg.format(**fill))
        assert dict(headers)["Content-Type"] == "application/json"
    status, _, body = fetch(srv.port, "/api/editor_assets_bundle")
    assert status == 500
    assert body == error_body("Failed to build editor asset bundle: " + bundle_msg.format(**fill))


def test_version_route_and_a_version_unfit_for_a_header(srv, project):
    write(project / "v.txt", "  1.4.2\n")
    manifest(project, version_file="v.txt")
    status, headers, body = fetch(srv.port, "/api/editor_version")
    assert (status, body) == (200, b"1.4.2")
    assert dict(headers)["Content-Type"] == "text/plain; charset=utf-8"
    assert dict(headers)["Cache-Control"] == "no-cache, no-store, must-revalidate"

    write(project / "v.txt", "1.4\n.2")
    assert fetch(srv.port, "/api/editor_version")[:3:2] == (200, b"1.4\n.2")
    status, _, body = fetch(srv.port, "/api/editor_assets_bundle")
    assert (status, body) == (500, b"")


def test_default_temp_dir_is_below_the_project_and_left_empty(server_env, workdir):
    project = workdir / "project"
    write(project / "v.txt", "3.0")
    write(project / "a.txt", "a")
    manifest(project, version_file="v.txt", entries=[{"kind": "file", "src": "a.txt", "dest": "a.txt"}])
    s = start_server(server_env, project)
    try:
        _, archive = bundle(s.port)
        assert archive.namelist() == ["a.txt"]
    finally:
        s.stop()
    temp = project / "framework" / "tarnik" / "target" / "editor-assets-bundles"
    assert temp.is_dir() and list(temp.iterdir()) == []
