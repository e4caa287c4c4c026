#!/usr/bin/python3
"""Ten busy terminals at once on the code app under zov-server.

Ten shells, five "/terminal" sockets on each (python3-socketio through the server's proxy, each
registering again on a rebind notice as the page's terminal tab does); per round every shell prints
`seq 1 LINES` at the same moment. Per round: the ZEZ observer items the app's reader handles, how
fast it handles them (items over the time their handlers took on the loop), the observer
overflows (each costs a catch-up from the logs and a snapshot; on a worker before that, a
reconnection, a snapshot and a replay on every socket), the rebind notices
the sockets got, and the time until every socket shows its shell's marker after the last line.
Prints each round and the medians.

Run from the repository root: /usr/bin/python3 bench/terminal_fanout.py [rounds] [lines]
"""

import os
import statistics
import sys
import time

from terminal_bench_support import TerminalClient, code_app

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
LINES = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
SHELLS = 10
SOCKETS = 5

# Wraps the observer client's dispatch so that every item it handles is logged with the times its
# handling began and ended.
COUNT_ITEMS = """
import time
from app.apps.code_zov.native_zez import ObserverClient

if not hasattr(ObserverClient, "counted"):
    ObserverClient.counted = []
    dispatch = ObserverClient._dispatch

    async def counting(self, name, item):
        began = time.perf_counter()
        try:
            return await dispatch(self, name, item)
        finally:
            ObserverClient.counted.append((began, time.perf_counter(), name, item.get("data")))

    ObserverClient._dispatch = counting
"""
# The items handled since the last call: (began, ended, event, overflowed).
TAKE_ITEMS = """
from app.apps.code_zov.native_zez import ObserverClient
items, ObserverClient.counted = ObserverClient.counted, []
result = [(began, ended, event, event == "overflow" or data == "ZEZ observer overflow; snapshot required")
          for began, ended, event, data in items]
"""


def shows(client: TerminalClient, shell_id: str, marker: str) -> bool:
    if marker.encode() in client.output(shell_id):
        return True
    histories = client.of("terminal:history")
    return len(histories) > 1 and marker in histories[-1].get("checkpoint_ansi", "")


def ready(clients: dict, number: int) -> None:
    """Types a marker until every socket of the shell shows it: the hub follows a log a little after it
    is asked to."""
    shell_id, sockets = list(clients.items())[number]
    for attempt in range(20):
        marker = f"ready-{number}-{attempt}"
        sockets[0].type(f"echo ready-{number}-$(({attempt}))\r")
        try:
            for client in sockets:
                client.wait(lambda: shows(client, shell_id, marker), timeout=5)
            return
        except AssertionError:
            continue
    raise RuntimeError(f"shell {number} never showed its marker")


def round_of(debug, clients: dict, number: int) -> dict:
    debug.eval(TAKE_ITEMS)
    began = time.perf_counter()
    for n, (shell_id, sockets) in enumerate(clients.items()):
        sockets[0].type(f"seq 1 {LINES}; echo done-{number}-$(({n}*7))\r")
    for n, (shell_id, sockets) in enumerate(clients.items()):
        for client in sockets:
            client.wait(lambda: shows(client, shell_id, f"done-{number}-{n * 7}"), timeout=120)
    took = time.perf_counter() - began
    items = debug.eval(TAKE_ITEMS)
    handling = sum(ended - began for began, ended, _, _ in items)
    return {"items": len(items), "handling": handling, "overflows": sum(1 for item in items if item[3]),
            "took": took}


def main():
    with code_app() as (url, debug, work, env):
        debug.eval(COUNT_ITEMS)
        maker = TerminalClient(url)
        shells = [maker.request("shell.create")["result"]["shell_id"] for _ in range(SHELLS)]
        clients = {shell_id: [TerminalClient(url, follows_rebinds=True) for _ in range(SOCKETS)] for shell_id in shells}
        try:
            for shell_id, sockets in clients.items():
                for client in sockets:
                    client.emit("terminal:register", {"shellId": shell_id})
            for number in range(SHELLS):
                ready(clients, number)
            rounds = []
            for number in range(ROUNDS):
                notices = sum(len(c.of("terminal:rebind_required")) for sockets in clients.values() for c in sockets)
                result = round_of(debug, clients, number)
                result["rebinds"] = sum(len(c.of("terminal:rebind_required"))
                                        for sockets in clients.values() for c in sockets) - notices
                rounds.append(result)
                print(f"round {number}: {result['items']} items, reader {rate(result):.0f} items/s, "
                      f"{result['overflows']} overflows, {result['rebinds']} rebind notices, "
                      f"all shown in {result['took']:.2f} s", flush=True)
        finally:
            for sockets in clients.values():
                for client in sockets:
                    client.close()
            maker.close()
    print(f"median of {ROUNDS} rounds, {SHELLS} shells x {SOCKETS} sockets, seq 1 {LINES}: "
          f"{statistics.median(r['items'] for r in rounds):.0f} items, "
          f"reader {statistics.median(rate(r) for r in rounds):.0f} items/s, "
          f"overflows in {sum(1 for r in rounds if r['overflows'])} of {ROUNDS} rounds, "
          f"all shown in {statistics.median(r['took'] for r in rounds):.2f} s")


def rate(result: dict) -> float:
    return result["items"] / result["handling"] if result["handling"] else 0.0


if __name__ == "__main__":
    os.chdir(os.path.dirname(os.path.abspath(__file__)) + "/..")
    main()
