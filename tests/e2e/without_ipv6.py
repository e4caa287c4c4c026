"""Run in a network namespace whose loopback has no IPv6: starts the server over an app that registers
one run-target route and prints one JSON object: the server's warnings about localhost and the
origin a page opened at localhost is given for the route's previews.
    python3 without_ipv6.py"""

import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from conftest import base_env  # noqa: E402
from run_target_support import RunTargetApp, free_port, register  # noqa: E402

with tempfile.TemporaryDirectory(prefix="zov-e2e-") as folder:
    workdir = Path(folder)
    (workdir / "home").mkdir()
    (workdir / "project").mkdir()
    app = RunTargetApp({**base_env(workdir / "home"), "ZOV_SERVER_PORT": "0"}, workdir,
                       [register("site", free_port(), owner="site")])
    try:
        app.start()
        ticket = app.reply("site")["ticket"]
        answer = app.api.get("/api/preview-origin", params={"ticket": ticket},
                             headers={"Host": f"localhost:{app.server.port}"})
        print(json.dumps({"warnings": [line for line in app.server.lines if "localhost also names" in line],
                          "origin": app.api.data(answer)["origin"], "port": app.server.port}))
    finally:
        app.stop()
