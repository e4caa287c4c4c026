#!/usr/bin/python3
"""Plays the shared documents' seeded scenario (`shared_documents_support.play`) against a server
and code app of its own, in a temporary home: any seed, any length, two to four windows.

Run from the repository root, once the server and the worker are built:
  /usr/bin/python3 tests/e2e/shared_documents_scenario.py --seed 7 --steps 200 --windows 3
(ZOV_SERVER_BIN picks the server binary.)"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from shared_documents_support import code_app_in_a_home_of_its_own, play  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--steps", type=int, default=50)
    parser.add_argument("--windows", type=int, default=3, choices=range(2, 5))
    args = parser.parse_args()
    with code_app_in_a_home_of_its_own() as (server, _home):
        text = play(server.url, "notes.md", seed=args.seed, steps=args.steps, count=args.windows)
    print(f"seed {args.seed}, {args.steps} steps, {args.windows} windows: one text of {len(text)} characters "
          "holding every mark once, each window's in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
