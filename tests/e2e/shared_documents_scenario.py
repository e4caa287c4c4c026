#!/usr/bin/python3
"""Plays the shared documents' seeded scenario (`shared_documents_support.play`) against a server
and code app of its own, in a temporary home: any seed, any length, two to four windows.

Run from the repository root, once the server and the worker are built:
  /usr/bin/python3 tests/e2e/shared_documents_scenario.py --seed 7 --steps 200 --windows 3
(ZOV_SERVER_BIN picks the server binary.)"""

import argparse
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from apps_support import Api, start_apps_server  # noqa: E402
from code_app_support import WORKER_DIR, start_code_app  # noqa: E402
from conftest import ROOT, base_env  # noqa: E402
from editor_channel_support import make_active_project  # noqa: E402
from shared_documents_support import play  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--steps", type=int, default=50)
    parser.add_argument("--windows", type=int, default=3, choices=range(2, 5))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="zov-shared-documents-") as work:
        home, project = Path(work) / "home", Path(work) / "project"
        home.mkdir()
        project.mkdir()
        (project / "notes.md").write_text("")
        env = dict(base_env(home), PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_SERVER_PORT="0")
        make_active_project(env, project)
        server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
        try:
            start_code_app(Api(server))
            text = play(server.url, "notes.md", seed=args.seed, steps=args.steps, count=args.windows)
        finally:
            server.stop()
    print(f"seed {args.seed}, {args.steps} steps, {args.windows} windows: one text of {len(text)} characters "
          "holding every mark once, each window's in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
