"""A stand-in code-server launcher of the pinned version, installed into the managed layout of the
data home: it answers `--version`, and otherwise listens on the Unix socket it is given. Its mode
makes it exit at once, answer late or hang instead."""

import os
import sys
import textwrap
from pathlib import Path

from app.apps.code_zov.code_server_install_state import default_layout, installation_for_layout

LAUNCHER = textwrap.dedent('''\
    #!{python}
    import os, socket, sys, time
    MODE = {mode!r}
    if "--version" in sys.argv:
        if MODE == "version-late":
            time.sleep(0.5)
        print("4.130.0 0000000 with Code 1.0.0")
        sys.exit(0)
    if MODE == "exit":
        sys.exit(3)
    if MODE == "hang":
        time.sleep(3600)
    if MODE == "late":
        time.sleep(1.0)
    path = sys.argv[sys.argv.index("--socket") + 1]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    while True:
        connection, _ = server.accept()
        connection.close()
''')


def install_fake_launcher(mode: str = "ok", layout: str | None = None) -> Path:
    installation = installation_for_layout(layout or default_layout())
    installation.vscode_root.mkdir(parents=True, exist_ok=True)
    installation.executable.parent.mkdir(parents=True, exist_ok=True)
    installation.executable.write_text(LAUNCHER.format(python=sys.executable, mode=mode))
    os.chmod(installation.executable, 0o755)
    return installation.executable
