"""Which run profiles own a project file: include patterns against the file's path relative to the
project root. No profile wins over another; several owners are a conflict the caller settles."""

import fnmatch
import os
from dataclasses import dataclass
from pathlib import Path

from app.apps.code_zov.runner_profiles.model import (RunProfile, _normalize_rel_pattern, _project_root_path,
                                                     load_run_profiles)

_WILDCARDS = frozenset("*?[]")


@dataclass(frozen=True)
class RunProfileMatch:
    profile: RunProfile
    project_root: Path
    active_file: Path
    relative_path: str


class RunProfileConflictError(ValueError):
    def __init__(self, *, relative_path: str, profile_ids: list[str]) -> None:
        self.relative_path = relative_path
        self.profile_ids = list(profile_ids)
        super().__init__(f"Run profile conflict for {relative_path}: {', '.join(self.profile_ids)}")


def _resolved(path: str | os.PathLike) -> Path:
    return Path(os.path.abspath(os.fspath(path))).resolve(strict=False)


def _relative_posix(path: str | os.PathLike, root: str | os.PathLike) -> str:
    relative = _resolved(path).relative_to(_resolved(root))
    return relative.as_posix() if relative.parts else "."


def _run_profile_context(project_root: str | os.PathLike, active_file: str | os.PathLike) -> tuple[Path, Path, str]:
    root = _project_root_path(project_root)
    active = _resolved(os.path.expanduser(os.fspath(active_file)))
    try:
        relative = _relative_posix(active, root)
    except ValueError:
        raise ValueError("Active file is outside the project") from None
    return root, active, relative


def _matches_pattern(pattern: str, rel_path: str, *, root: str | os.PathLike) -> bool:
    normalized = _normalize_rel_pattern(pattern)
    if not normalized:
        return False
    if _WILDCARDS.intersection(normalized):
        return fnmatch.fnmatchcase(rel_path, normalized)
    if normalized.endswith("/"):
        prefix = normalized.rstrip("/")
        return rel_path == prefix or rel_path.startswith(prefix + "/")
    if os.path.isdir(os.path.join(os.fspath(root), normalized)):
        return rel_path == normalized or rel_path.startswith(normalized + "/")
    return rel_path == normalized


def run_profile_matches_path(profile: RunProfile, relative_path: str, *, project_root: str | os.PathLike) -> bool:
    root = _project_root_path(project_root)
    rel_path = _normalize_rel_pattern(relative_path)
    return any(_matches_pattern(pattern, rel_path, root=root) for pattern in profile.include)


def list_run_profile_candidates(project_root: str | os.PathLike, active_file: str | os.PathLike, *,
                                include_all: bool = False,
                                profiles: list[RunProfile] | None = None) -> list[RunProfileMatch]:
    root, active, relative = _run_profile_context(project_root, active_file)
    records = load_run_profiles(root) if profiles is None else profiles
    return [RunProfileMatch(profile=profile, project_root=root, active_file=active, relative_path=relative)
            for profile in records
            if include_all or run_profile_matches_path(profile, relative, project_root=root)]


def resolve_run_profile_by_id(project_root: str | os.PathLike, active_file: str | os.PathLike,
                              profile_id: str) -> RunProfileMatch:
    wanted = profile_id.strip() if isinstance(profile_id, str) else ""
    if not wanted:
        raise ValueError("Run profile id is required")
    for candidate in list_run_profile_candidates(project_root, active_file, include_all=True):
        if candidate.profile.profile_id == wanted:
            return candidate
    raise ValueError(f"Run profile '{wanted}' no longer exists")


def match_run_profile(project_root: str | os.PathLike, active_file: str | os.PathLike) -> RunProfileMatch | None:
    owners = list_run_profile_candidates(project_root, active_file)
    if not owners:
        return None
    if len(owners) > 1:
        raise RunProfileConflictError(relative_path=owners[0].relative_path,
                                      profile_ids=[owner.profile.profile_id for owner in owners])
    return owners[0]
