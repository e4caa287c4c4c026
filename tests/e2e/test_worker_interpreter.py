"""The worker's embedded interpreter: its three modes, chosen by the environment, and where the app's
output goes."""

import os
import py_compile
import shutil
import time
from pathlib import Path

import pytest

from worker_support import APP_ROOT, TAG, Worker, foreign_python, worker_env, workdir

PYTHON_HOME = "/usr"
PYTHON_EXE = "/usr/bin/python3"
NOT_TEXT = os.fsdecode(b"\xff")
LIB = f"{PYTHON_HOME}/lib/python3.11"


@pytest.fixture
def base():
    with workdir() as d:
        yield Path(d)


def exit_line(base, **env):
    worker = Worker(worker_env(base, **env))
    assert worker.wait(60) == 1
    time.sleep(0.1)
    return worker.exit_lines()[-1]


def started(base, root=APP_ROOT, **env):
    worker = Worker(worker_env(base, **env), root=root)
    worker.wait_ready()
    return worker


@pytest.mark.parametrize("env, message", [
    ({"CODE_ZOV_PYTHON_ISOLATED": "true", "CODE_ZOV_PYTHON_HOME": PYTHON_HOME, "CODE_ZOV_PYTHON_EXECUTABLE": PYTHON_EXE},
     "invalid native Python isolation mode"),
    ({"CODE_ZOV_PYTHON_ISOLATED": "0"}, "invalid native Python isolation mode"),
    ({"CODE_ZOV_PYTHON_ISOLATED": "11"}, "invalid native Python isolation mode"),
    ({"CODE_ZOV_PYTHON_ISOLATED": ""}, "invalid native Python isolation mode"),
    ({"CODE_ZOV_PYTHON_ISOLATED": NOT_TEXT}, 'invalid native Python isolation value: "\\xFF"'),
    ({"CODE_ZOV_PYTHON_ISOLATED": "1"},
     "private Python requires its packaged source root: environment variable not found"),
    ({"CODE_ZOV_PYTHON_ISOLATED": "1", "CODE_ZOV_PYTHON_SOURCE": "a\n" + NOT_TEXT},
     'private Python requires its packaged source root: environment variable was not valid unicode: "a\\n\\xFF"'),
    ({"CODE_ZOV_PYTHON_ISOLATED": "1", "CODE_ZOV_PYTHON_SOURCE": "/nonexistent/zov-source"},
     "No such file or directory (os error 2)"),
    ({"CODE_ZOV_PYTHON_ISOLATED": "1", "CODE_ZOV_PYTHON_SOURCE": str(APP_ROOT)},
     "native Python selection requires both home and executable"),
    ({"CODE_ZOV_PYTHON_HOME": PYTHON_HOME}, "native Python selection requires both home and executable"),
    ({"CODE_ZOV_PYTHON_EXECUTABLE": PYTHON_EXE}, "native Python selection requires both home and executable"),
    ({"CODE_ZOV_PYTHON_HOME": "", "CODE_ZOV_PYTHON_EXECUTABLE": PYTHON_EXE},
     "native Python selection requires both home and executable"),
    ({"CODE_ZOV_PYTHON_HOME": PYTHON_HOME, "CODE_ZOV_PYTHON_EXECUTABLE": PYTHON_EXE,
      "CODE_ZOV_PYTHON_CACHE_PREFIX": NOT_TEXT}, 'invalid native Python cache prefix: "\\xFF"'),
    ({"CODE_ZOV_PYTHON_HOME": PYTHON_HOME, "CODE_ZOV_PYTHON_EXECUTABLE": PYTHON_EXE,
      "CODE_ZOV_PYTHON_CACHE_PREFIX": "/tmp"}, "native Python bytecode cache prefix must be absolute and absent"),
    ({"CODE_ZOV_PYTHON_HOME": PYTHON_HOME, "CODE_ZOV_PYTHON_EXECUTABLE": PYTHON_EXE,
      "CODE_ZOV_PYTHON_CACHE_PREFIX": "relative/cache"}, "native Python bytecode cache prefix must be absolute and absent"),
])
def test_environment_table(base, env, message):
    assert exit_line(base, **env) == TAG + message


def test_a_dangling_link_is_no_absent_cache_prefix(base):
    link = base / "dangling"
    link.symlink_to(base / "nowhere")
    assert exit_line(base, CODE_ZOV_PYTHON_HOME=PYTHON_HOME, CODE_ZOV_PYTHON_EXECUTABLE=PYTHON_EXE,
                     CODE_ZOV_PYTHON_CACHE_PREFIX=str(link)) == \
        TAG + "native Python bytecode cache prefix must be absolute and absent"


def test_isolated_mode_refuses_a_home_that_has_its_cache_prefix(base):
    home = base / "python-home"
    (home / ".disabled-bytecode-cache").mkdir(parents=True)
    assert exit_line(base, CODE_ZOV_PYTHON_ISOLATED="1", CODE_ZOV_PYTHON_SOURCE=str(APP_ROOT),
                     CODE_ZOV_PYTHON_HOME=str(home), CODE_ZOV_PYTHON_EXECUTABLE=PYTHON_EXE) == \
        TAG + "native Python bytecode cache prefix must be absolute and absent"


def test_a_root_without_the_app_fails_the_import(base):
    worker = Worker(worker_env(base), root=base)
    assert worker.wait(60) == 1
    time.sleep(0.1)
    assert worker.exit_lines()[-1] == TAG + "native Python import: ModuleNotFoundError: No module named 'app'"


def test_default_mode_ignores_the_cache_prefix_and_texts_that_are_not_text(base):
    worker = started(base, CODE_ZOV_PYTHON_CACHE_PREFIX=NOT_TEXT, CODE_ZOV_PYTHON_HOME=NOT_TEXT,
                     CODE_ZOV_PYTHON_EXECUTABLE=NOT_TEXT)
    facts = worker.run("import sys; result = [sys.path[0], sys.pycache_prefix, sys.flags.isolated]")
    assert facts == [os.path.realpath(APP_ROOT), None, 0]
    assert worker.stop() == 0


def test_isolated_mode_with_the_system_home(base):
    source = base / "source"
    shutil.copytree(APP_ROOT, source, symlinks=False, ignore=shutil.ignore_patterns("__pycache__"))
    link = base / "source-link"
    link.symlink_to(source)
    other_root = base / "elsewhere"
    other_root.mkdir()
    worker = started(base, root=other_root, CODE_ZOV_PYTHON_ISOLATED="1", CODE_ZOV_PYTHON_SOURCE=str(link),
                     CODE_ZOV_PYTHON_HOME=PYTHON_HOME, CODE_ZOV_PYTHON_EXECUTABLE=PYTHON_EXE)
    facts = worker.run("import sys; result = [sys.path, sys.dont_write_bytecode, sys.pycache_prefix, "
                       "sys.flags.isolated, sys.flags.no_site, 'site' in sys.modules, sys.version_info[:2]]")
    assert facts == [[str(source), LIB, f"{LIB}/lib-dynload", f"{LIB}/site-packages"], True,
                     f"{PYTHON_HOME}/.disabled-bytecode-cache", 1, 1, False, [3, 11]]
    assert worker.stop() == 0
    assert not list(source.rglob("__pycache__"))


def test_private_mode_with_and_without_a_cache_prefix(base):
    worker = started(base, CODE_ZOV_PYTHON_HOME=PYTHON_HOME, CODE_ZOV_PYTHON_EXECUTABLE=PYTHON_EXE)
    assert worker.run("import sys; result = [sys.pycache_prefix, sys.flags.isolated, sys.executable]") == \
        [None, 0, PYTHON_EXE]
    assert worker.stop() == 0
    prefix = base / "bytecode"
    worker = started(base, CODE_ZOV_PYTHON_HOME=PYTHON_HOME, CODE_ZOV_PYTHON_EXECUTABLE=PYTHON_EXE,
                     CODE_ZOV_PYTHON_CACHE_PREFIX=str(prefix))
    assert worker.run("import sys; result = [sys.pycache_prefix, sys.dont_write_bytecode]") == [str(prefix), True]
    assert worker.stop() == 0
    assert not prefix.exists()


def test_virtual_env_packages_are_added_in_default_mode(base):
    venv = base / "venv"
    packages = venv / "lib" / "python3.11" / "site-packages"
    packages.mkdir(parents=True)
    (packages / "venv_probe.py").write_text("VALUE = 'from the venv'\n")
    worker = started(base, VIRTUAL_ENV=str(venv))
    assert worker.run("import sys, venv_probe; result = [venv_probe.VALUE, sys.prefix, sys.exec_prefix, "
                      "sys.executable]") == ["from the venv", str(venv), str(venv), f"{venv}/bin/python"]
    assert worker.stop() == 0
    empty = base / "empty-venv"
    empty.mkdir()
    worker = started(base, VIRTUAL_ENV=str(empty))
    assert worker.run("import sys; result = sys.prefix") == PYTHON_HOME
    assert worker.stop() == 0


def test_the_compiled_module_overlay(base):
    overlay = base / "kelb"
    for name, value in [("shadowed", "compiled"), ("overlaid", "only compiled")]:
        source = base / f"{name}.py"
        source.write_text(f"VALUE = {value!r}\n")
        py_compile.compile(str(source), cfile=str(overlay / "app" / "apps" / "code_zov" / f"{name}.pyc"),
                           doraise=True)
    worker = started(base, CODE_ZOV_KELB_DIR=str(overlay))
    assert TAG + f"kelb overlay enabled: 2 modules from {overlay}" in worker.stderr_lines
    assert worker.run("from app.apps.code_zov import shadowed, overlaid; result = [shadowed.VALUE, overlaid.VALUE]") \
        == ["compiled", "only compiled"]
    assert worker.stop() == 0
    worker = started(base, CODE_ZOV_KELB_DIR="")
    assert not any("kelb overlay" in line for line in worker.stderr_lines)
    assert worker.run("from app.apps.code_zov import shadowed; result = shadowed.VALUE") == "source"
    assert worker.stop() == 0


def test_a_failing_overlay_fails_the_import(base):
    assert exit_line(base, CODE_ZOV_KELB_DIR=str(base / "missing")) == \
        TAG + f"native Python import: FileNotFoundError: compiled-module overlay not found: {base / 'missing'}"


def test_app_output_reaches_standard_error_never_the_pipe(base):
    worker = started(base)
    worker.run("import os, subprocess, sys\n"
               "print('PRINTED')\n"
               "sys.stdout.flush()\n"
               "os.write(1, b'C-LEVEL WRITE\\n')\n"
               "subprocess.run(['echo', 'FROM A CHILD'], check=True)\n")
    for text in ["PRINTED", "C-LEVEL WRITE", "FROM A CHILD"]:
        worker.wait_line(text)
        assert text.encode() not in bytes(worker.raw)
    # Standard input is /dev/null for the app and its children.
    assert worker.run("import os; result = os.read(0, 10)") == b""
    assert worker.stop() == 0


@pytest.mark.parametrize("env", [
    {},
    {"PYTHONHOME": "{foreign}"},
    {"VIRTUAL_ENV": "{foreign}"},  # its packages are added, never its standard library
])
def test_a_foreign_python_never_lends_the_default_mode_its_standard_library(base, env):
    foreign = foreign_python(base)
    env = {name: value.format(foreign=foreign) for name, value in env.items()}
    worker = started(base, PATH=f"{foreign}/bin:/usr/bin:/bin", **env)
    assert worker.run("import os, sys; result = [sys.base_prefix, os.__file__, sys._base_executable]") == \
        [PYTHON_HOME, f"{LIB}/os.py", "/usr/bin/python3.11"]
    assert worker.stop() == 0


def test_an_explicit_home_is_still_taken_and_its_failure_said(base):
    foreign = foreign_python(base)
    assert exit_line(base, CODE_ZOV_PYTHON_HOME=str(foreign), CODE_ZOV_PYTHON_EXECUTABLE=str(foreign / "bin/python3")) \
        == TAG + "native interpreter selection: failed to get the Python codec of the filesystem encoding"
