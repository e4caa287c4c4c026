#!/usr/bin/python3
"""What the worker keeps of a shared document typed into 10,000 times: the bytes of its file against
the text's length, as a ratio (goal: a small multiple). Windows in node (Yjs, gc on) type marks of 8
keys, one update per key, at random places between marks, all at once, compacting when the worker
asks; through the server's proxy and the real worker. Also the keys per second the windows got
acknowledged, for a feel of the relay's cost.

Run from the repository root, once the server and the worker are built:
  /usr/bin/python3 bench/shared_document_size.py [keys] [windows]
(ZOV_SERVER_BIN picks the server binary.)"""

import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

from shared_documents_support import DocumentWindow, check_marks, code_app_in_a_home_of_its_own, converged  # noqa: E402

KEYS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
WINDOWS = int(sys.argv[2]) if len(sys.argv) > 2 else 2
MARK_KEYS = 8


def main() -> None:
    with code_app_in_a_home_of_its_own() as (server, home):
        windows = [DocumentWindow(server.url, "notes.md", chr(ord("A") + n), 100 + n) for n in range(WINDOWS)]
        try:
            for window in windows:
                window.connect()
            marks = KEYS // MARK_KEYS // WINDOWS
            started = time.monotonic()
            typists = [threading.Thread(target=window.type, args=(marks,)) for window in windows]
            for thread in typists:
                thread.start()
            for thread in typists:
                thread.join()
            text = converged(windows, timeout=600)
            elapsed = time.monotonic() - started
            check_marks(text, windows)
            states = [window.state() for window in windows]
            (stored,) = list(home.rglob("*.documents/*.ydoc"))
            size = stored.stat().st_size
        finally:
            for window in windows:
                window.close()
    keys = len(text)
    print(f"{keys} keys from {WINDOWS} windows, {sum(s['compactions'] for s in states)} compactions, "
          f"{keys / elapsed:.0f} keys/s acknowledged")
    print(f"stored {size} bytes for a text of {len(text)} characters: ratio {size / len(text):.2f}")


if __name__ == "__main__":
    main()
