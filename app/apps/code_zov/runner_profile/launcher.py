"""Runs one run profile's program: the command arrives base64-encoded in the environment (argv is
readable by every user through /proc, the overlay may hold secrets), the overlay is applied, the
readiness line is printed and the program replaces this process, so a stop ends the program itself.
No shell is involved at any point. Every run waits for this process to start, so it imports as little
as it can (binascii is built in; base64 and shutil would pull in compression modules)."""

import binascii
import json
import os
import sys

PAYLOAD_VARIABLE = "ZOV_RUN_PROFILE_COMMAND_B64"
READY_MARKER = "[zov-run-profile] ready"
MAX_PAYLOAD_BYTES = 1 << 20


def _payload() -> tuple[list[str], dict[str, str]]:
    encoded = os.environ.pop(PAYLOAD_VARIABLE, "")
    if not encoded or len(encoded) > MAX_PAYLOAD_BYTES:
        raise ValueError("missing or oversized command payload")
    try:
        decoded = binascii.a2b_base64(encoded, strict_mode=True)
    except binascii.Error as error:
        raise ValueError(f"malformed command payload: {error}") from None
    data = json.loads(decoded.decode("ascii"))
    argv, env = data.get("argv"), data.get("env")
    if (not isinstance(argv, list) or not argv or not all(isinstance(word, str) for word in argv)
            or not isinstance(env, dict) or not all(isinstance(k, str) and isinstance(v, str) for k, v in env.items())):
        raise ValueError("malformed command payload")
    return argv, env


def _which(word: str, path: str) -> str | None:
    """What a POSIX shell would run for `word`: the word itself when it holds a "/", else the first
    executable file of that name along `path`."""
    candidates = [word] if os.path.dirname(word) else [os.path.join(folder, word) for folder in path.split(os.pathsep)]
    for candidate in candidates:
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def _program(word: str, path: str) -> str | None:
    if word == "python":
        return _which("python", path) or _which("python3", path)
    return _which(word, path)


def main() -> int:
    try:
        argv, overlay = _payload()
    except (ValueError, UnicodeDecodeError) as error:
        print(f"run profile launcher: {error}", file=sys.stderr)
        return 2
    env = dict(os.environ)
    env.update(overlay)
    program = _program(argv[0], env.get("PATH", os.defpath))
    if program is None:
        print(f"run profile launcher: {argv[0]}: command not found", file=sys.stderr)
        return 127
    print(READY_MARKER, flush=True)
    sys.stderr.flush()
    try:
        os.execve(program, argv, env)
    except OSError as error:
        print(f"run profile launcher: {argv[0]}: {error.strerror}", file=sys.stderr)
    return 126


if __name__ == "__main__":
    sys.exit(main())
