"""The explorer's two git notifications of a project, built from one live snapshot of the git
service: the tree decorations (with the status map the file tabs read) and the repository status."""

from pathlib import Path
from typing import Any

from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.worker_services import git_service

JsonObject = dict[str, Any]

DECORATIONS_METHOD = "explorer.git.decorations.updated"
STATUS_METHOD = "explorer.git.status.updated"


def read_live_snapshot(project_root: str | Path) -> JsonObject:
    """Blocks for the pipe round trip: call it off the loop."""
    return dict(git_service.get_snapshot(project_root))


def build_git_status_payloads(project_root: str | Path, snapshot: JsonObject, *,
                              selection_revision: str | None = None) -> tuple[JsonObject, JsonObject]:
    """(decorations, status) of the snapshot; `selection_revision` names the comparison base choice
    the status answers."""
    project = str(project_root)
    statuses = dict(snapshot["statuses"])
    decorations = {"projectPath": project, "statuses": statuses,
                   "decorations": file_ops.build_git_tree_decorations(statuses)}
    status = {"projectPath": project, "isRepository": snapshot["isRepository"], "hasHead": snapshot["hasHead"],
              "branch": snapshot["branch"], "detached": snapshot["detached"], "ahead": snapshot["ahead"],
              "behind": snapshot["behind"], "staged": list(snapshot["staged"]),
              "unstaged": list(snapshot["unstaged"]), "untracked": list(snapshot["untracked"]),
              "statuses": statuses, "merge": snapshot.get("merge"), "conflicts": dict(snapshot.get("conflicts") or {}),
              "selectionRevision": selection_revision}
    return decorations, status
