"""A stand-in code-server launcher of the pinned version, installed into the managed layout of the
data home: it answers `--version`, and otherwise listens on the Unix socket it is given. Its mode
makes it exit at once, answer late or hang instead.

Its extension switches work as code-server's do on the extensions folder: `--install-extension`
unpacks the package's `extension/` into `<publisher>.<name>-<version>` and lists it in
`extensions.json`, `--uninstall-extension` undoes that. Each such call is recorded, one JSON list
of its arguments per line, in `calls.jsonl` beside the launcher. `ZOV_FAKE_EXTENSIONS` makes those
calls fail with output on stdout only ("fail-stdout"), with none ("fail-silent"), by a signal
("signal"), or hang with a grandchild holding stdout ("hang"; its pid goes to `grandchild.pid`)."""

import os
import sys
import textwrap
from pathlib import Path

from app.apps.code_zov.code_server_install_state import default_layout, installation_for_layout

LAUNCHER = textwrap.dedent('''\
    #!{python}
    import json, os, shutil, signal, socket, subprocess, sys, time, zipfile
    MODE = {mode!r}


    def after(switch):
        return sys.argv[sys.argv.index(switch) + 1]


    def manage_extensions():
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "calls.jsonl"), "a") as record:
            record.write(json.dumps(sys.argv[1:]) + "\\n")
        failure = os.environ.get("ZOV_FAKE_EXTENSIONS", "")
        if failure == "fail-stdout":
            print("  cannot install: stdout only  ")
            sys.exit(1)
        if failure == "fail-silent":
            sys.exit(1)
        if failure == "signal":
            os.kill(os.getpid(), signal.SIGKILL)
        if failure == "hang":
            grandchild = subprocess.Popen(["sleep", "3600"])
            with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "grandchild.pid"), "w") as out:
                out.write(str(grandchild.pid))
            time.sleep(3600)
        folder = after("--extensions-dir")
        list_path = os.path.join(folder, "extensions.json")
        listed = json.load(open(list_path)) if os.path.exists(list_path) else []
        if "--install-extension" in sys.argv:
            with zipfile.ZipFile(after("--install-extension")) as package:
                manifest = json.loads(package.read("extension/package.json"))
                ext_id = manifest["publisher"] + "." + manifest["name"]
                name = (ext_id + "-" + manifest["version"]).lower()
                target = os.path.join(folder, name)
                shutil.rmtree(target, ignore_errors=True)
                for member in package.namelist():
                    if member.startswith("extension/") and not member.endswith("/"):
                        path = os.path.join(target, member[len("extension/"):])
                        os.makedirs(os.path.dirname(path), exist_ok=True)
                        with open(path, "wb") as out:
                            out.write(package.read(member))
            listed = [item for item in listed if item["identifier"]["id"].lower() != ext_id.lower()]
            listed.append({{"identifier": {{"id": ext_id}}, "version": manifest["version"],
                           "location": {{"$mid": 1, "path": target, "scheme": "file"}}, "relativeLocation": name}})
            print("Extension '" + name + "' was successfully installed.")
        else:
            ext_id = after("--uninstall-extension")
            found = [item for item in listed if item["identifier"]["id"].lower() == ext_id.lower()]
            if not found:
                sys.stderr.write("Extension '" + ext_id + "' is not installed.\\n")
                sys.exit(1)
            shutil.rmtree(found[0]["location"]["path"], ignore_errors=True)
            listed.remove(found[0])
            print("Extension '" + ext_id + "' was successfully uninstalled!")
        os.makedirs(folder, exist_ok=True)
        with open(list_path, "w") as out:
            json.dump(listed, out)


    if "--install-extension" in sys.argv or "--uninstall-extension" in sys.argv:
        manage_extensions()
        sys.exit(0)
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
