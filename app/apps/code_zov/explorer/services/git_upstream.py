"""The upstream of the branch HEAD is on: the remote and the remote's branch that `git branch -u` (or
a clone, or `git push -u`) wrote into the repository's configuration as branch.<name>.remote and
branch.<name>.merge. Fetch, pull and push go there without asking which remote."""

import os
import re
from typing import TypedDict

from app.apps.code_zov.git_state_follower import git_dirs

# A configuration larger than this is not a repository's own.
MAX_CONFIG_BYTES = 1 << 20

_SECTION = re.compile(r'\s*\[\s*([A-Za-z0-9.-]+)(?:\s+"((?:[^"\\]|\\.)*)")?\s*\]')
_NAME = re.compile(r"\s*([A-Za-z][A-Za-z0-9-]*)\s*(=?)")
_ESCAPES = {"n": "\n", "t": "\t", "b": "\b", '"': '"', "\\": "\\"}


class Upstream(TypedDict):
    remote: str
    branch: str


def _value(text: str) -> str:
    """A value as git reads it: blanks around it dropped, quotes kept together, comments cut."""
    out, quoted, pending = [], False, ""
    at = 0
    while at < len(text):
        char = text[at]
        if char == "\\" and at + 1 < len(text):
            out.append(pending + _ESCAPES.get(text[at + 1], text[at + 1]))
            pending = ""
            at += 2
            continue
        if char == '"':
            out.append(pending)
            pending = ""
            quoted = not quoted
        elif not quoted and char in "#;":
            break
        elif not quoted and char.isspace():
            pending += char if out else ""
        else:
            out.append(pending + char)
            pending = ""
        at += 1
    return "".join(out)


def _branch_settings(text: str, branch: str) -> dict[str, str]:
    """The last remote and merge of [branch "<branch>"] in the configuration `text`."""
    found: dict[str, str] = {}
    inside = False
    lines = iter(text.splitlines())
    for line in lines:
        # A backslash at the end of a line goes on with the next.
        while line.endswith("\\") and not line.endswith("\\\\"):
            line = line[:-1] + next(lines, "")
        section = _SECTION.match(line)
        if section:
            name, sub = section.group(1).lower(), section.group(2)
            if sub is not None:
                inside = name == "branch" and re.sub(r"\\(.)", r"\1", sub) == branch
            else:
                # The old spelling [branch.<name>], whose name git takes in lower case.
                inside = name == "branch." + branch.lower()
            line = line[section.end():]
        if not inside:
            continue
        setting = _NAME.match(line)
        if setting and setting.group(1).lower() in ("remote", "merge") and setting.group(2):
            found[setting.group(1).lower()] = _value(line[setting.end():])
    return found


def _read(path: str) -> str | None:
    try:
        with open(path, "rb") as file:
            data = file.read(MAX_CONFIG_BYTES + 1)
    except OSError:
        return None
    return None if len(data) > MAX_CONFIG_BYTES else data.decode("utf-8", errors="replace")


def current_upstream(root: str | os.PathLike) -> Upstream | None:
    """The upstream of HEAD's branch in the repository holding `root`; None on a detached HEAD, for a
    branch without one, or one on a local branch (remote "."). Blocking: file reads."""
    dirs = git_dirs(str(root))
    if dirs is None:
        return None
    git_dir, common = dirs
    head = _read(os.path.join(git_dir, "HEAD")) or ""
    if not head.startswith("ref: refs/heads/"):
        return None
    branch = head[len("ref: refs/heads/"):].strip()
    settings = _branch_settings(_read(os.path.join(common, "config")) or "", branch)
    remote, merge = settings.get("remote", ""), settings.get("merge", "")
    if not remote or remote == "." or not merge.startswith("refs/heads/") or len(merge) == len("refs/heads/"):
        return None
    return {"remote": remote, "branch": merge[len("refs/heads/"):]}
