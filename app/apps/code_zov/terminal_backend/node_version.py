"""Whether the `node` on PATH runs TypeScript files: Node strips their types by itself from 22.18 on
in its 22 line and from 23.6 on; an older one refuses them (ERR_UNKNOWN_FILE_EXTENSION)."""

import asyncio
import os
import re
import shutil
import subprocess

_VERSION = re.compile(r"v?(\d+)\.(\d+)\.(\d+)")
_VERSION_TIMEOUT_SECONDS = 20.0
# Each node program's version, by its path and the program's change time: asked once.
_versions: dict[tuple[str, int], str] = {}


def runs_typescript(version: str) -> bool:
    match = _VERSION.match(version)
    if match is None:
        return False
    major, minor = int(match.group(1)), int(match.group(2))
    return major >= 24 or (major == 23 and minor >= 6) or (major == 22 and minor >= 18)


def _asked_version(program: str) -> str:
    try:
        done = subprocess.run([program, "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=_VERSION_TIMEOUT_SECONDS, check=False)
    except subprocess.TimeoutExpired:
        return ""
    return done.stdout.decode("utf-8", "replace").strip()


async def _version(program: str) -> str:
    key = (program, os.stat(program).st_mtime_ns)
    version = _versions.get(key) or await asyncio.to_thread(_asked_version, program)
    if version:
        _versions[key] = version
    return version


async def typescript_refusal() -> str:
    """Why the `node` on PATH cannot run a TypeScript file, or "" when it can."""
    program = shutil.which("node")
    if program is None:
        return "node is not on PATH"
    try:
        version = await _version(program)
    except OSError as error:
        return f"{program} did not run: {error.strerror or error}"
    if runs_typescript(version):
        return ""
    shown = version or "of an unknown version"
    return f"Node {shown} ({program}) runs TypeScript files only from 22.18 and 23.6 on"
