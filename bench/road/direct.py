#!/usr/bin/python3
"""Floors of the road benchmark's Play rows, started directly; each prints nanoseconds.

    direct.py popen <script> <args...>   the script under subprocess.Popen to its first byte of output
    direct.py url <port> <command...>    the command started and http://127.0.0.1:<port>/ polled every
                                         10 ms until it answers; the command is stopped after
"""

import subprocess
import sys
import time
import urllib.request


def popen(command):
    started = time.monotonic_ns()
    process = subprocess.Popen(command, stdout=subprocess.PIPE)
    process.stdout.read(1)
    took = time.monotonic_ns() - started
    process.wait()
    return took


def answered(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as reply:
            return reply.status > 0
    except OSError:
        return False


def url_ready(port, command):
    started = time.monotonic_ns()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not answered(f"http://127.0.0.1:{port}/"):
            time.sleep(0.01)
        return time.monotonic_ns() - started
    finally:
        process.kill()
        process.wait()


if __name__ == "__main__":
    kind, rest = sys.argv[1], sys.argv[2:]
    print(popen(["/usr/bin/python3", *rest]) if kind == "popen" else url_ready(int(rest[0]), rest[1:]))
