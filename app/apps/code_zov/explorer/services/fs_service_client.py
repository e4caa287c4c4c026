"""The app's client of the server's file service (node 2100, "service.fs"): directory listings and
the explorer's file mutations. Every call blocks its thread until the pipe reply; replies are
checked by record name and completion, nothing is retried and nothing is cached."""

import os
from pathlib import Path
from typing import Any, TypedDict

from app.libs import pipe_runtime
from app.apps.code_zov.explorer import project_root_state

JsonObject = dict[str, Any]

FS_SERVICE_NID = 2100
FS_SERVICE_NAME = "service.fs"
_MUTATION_ORIGIN = "code_zov.explorer.fs"


class FsDirectoryEntry(TypedDict, total=False):
    name: str
    path: str
    relativePath: str
    kind: str
    type: str
    size: int
    mtime: int
    mtimeMs: int
    isSymlink: bool
    symlinkTarget: str | None
    symlinkTargetExists: bool | None
    symlinkTargetType: str | None
    mode: int


class FsDirectoryListing(TypedDict, total=False):
    dto: str
    version: int
    root: str
    path: str
    resolvedPath: str
    projectGeneration: int | None
    entries: list[FsDirectoryEntry]


class FsDirectoryListings(TypedDict, total=False):
    dto: str
    version: int
    root: str
    projectGeneration: int | None
    listings: list[FsDirectoryListing]
    failedPaths: list[Any]


class FsMutationResult(TypedDict, total=False):
    dto: str
    version: int
    root: str
    projectGeneration: int | None
    operation: str
    ok: bool
    changedPaths: list[str]
    absolutePaths: list[str]


def _get_project_root() -> Path:
    return project_root_state.get_project_root()


def _root_text(root: Any) -> str:
    if isinstance(root, (str, os.PathLike)) and os.fspath(root):
        return os.fspath(root)
    return str(_get_project_root())


def _require_text(value: Any, what: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be text, not {type(value).__name__}")
    return value


def _call_fs_provider(method: str, params: JsonObject, *, root: str | None = None) -> Any:
    root_text = _root_text(root)
    return pipe_runtime.call(method, {"root": root_text, **params}, target_nid=FS_SERVICE_NID,
                             target_name=FS_SERVICE_NAME, workspace_root=root_text,
                             origin_name=_MUTATION_ORIGIN)


def _checked_dto(result: Any, expected: str, invalid: str, unexpected: str) -> JsonObject:
    if not isinstance(result, dict):
        raise RuntimeError(invalid)
    dto = result.get("dto")
    if dto is not None and not isinstance(dto, str):
        raise TypeError(f"dto must be text, not {type(dto).__name__}")
    if dto != expected:
        raise RuntimeError(unexpected)
    return result


def _fs_mutation(method: str, params: JsonObject, *, root: str | None = None) -> JsonObject:
    result = _checked_dto(_call_fs_provider(method, params, root=root), "FsMutationResult",
                          f"Pipe RPC returned invalid {method} data", f"Pipe RPC returned unexpected {method} DTO")
    ok = result.get("ok")
    if ok is not None and not isinstance(ok, bool):
        raise TypeError(f"ok must be a boolean, not {type(ok).__name__}")
    if ok is not True:
        raise RuntimeError(f"Pipe RPC {method} did not complete")
    return result


def _path_list(result: JsonObject, key: str) -> list[str]:
    value = result.get(key, [])
    if value is None:
        value = []
    if not isinstance(value, list):
        raise TypeError(f"{key} must be a list, not {type(value).__name__}")
    return [_require_text(item, f"{key} element") for item in value if item != ""]


def _changed_paths(result: JsonObject) -> list[str]:
    return _path_list(result, "changedPaths")


def _absolute_paths(result: JsonObject) -> list[str]:
    return _path_list(result, "absolutePaths")


def _single_changed_path(result: JsonObject) -> str:
    paths = _changed_paths(result)
    if not paths:
        raise RuntimeError("Pipe RPC returned mutation without changedPaths")
    return paths[-1]


def _single_absolute_path(result: JsonObject) -> str:
    paths = _absolute_paths(result)
    if paths:
        return paths[-1]
    base = result.get("root")
    if base is not None and not isinstance(base, str):
        raise TypeError(f"root must be text, not {type(base).__name__}")
    base_path = Path(base) if base else _get_project_root()
    return str(base_path / _single_changed_path(result))


def _request_path(root: str, rel: str) -> str:
    if rel in ("", "."):
        return "."
    if os.path.isabs(rel):
        return os.path.normpath(rel)
    return str((Path(root) / rel).resolve(strict=False))


def _list_directory_via_pipe(rel: str, root: str | None) -> FsDirectoryListing:
    _require_text(rel, "path")
    root = _root_text(root)
    params = {"root": root, "path": _request_path(root, rel), "hidden": True}
    result = pipe_runtime.call("fs.listDirectory", params, target_nid=FS_SERVICE_NID,
                               target_name=FS_SERVICE_NAME, workspace_root=root)
    return _checked_dto(result, "FsDirectoryListing", "Pipe RPC returned invalid fs.listDirectory data",
                        "Pipe RPC returned unexpected listing DTO")


def _list_directories_via_pipe(rels: list[str], *, root: Any, project_generation: int | None
                               ) -> FsDirectoryListings:
    root_text = _root_text(root)
    paths = [_request_path(root_text, _require_text(rel, "path")) for rel in rels]
    params: JsonObject = {"root": root_text, "paths": paths, "hidden": True}
    if project_generation is not None:
        params["projectGeneration"] = project_generation
    result = pipe_runtime.call("fs.listDirectories", params, target_nid=FS_SERVICE_NID,
                               target_name=FS_SERVICE_NAME, workspace_root=root_text)
    return _checked_dto(result, "FsDirectoryListings", "Pipe RPC returned invalid fs.listDirectories data",
                        "Pipe RPC returned unexpected directory listings DTO")


def list_directory(rel: str, *, root: str | None = None) -> FsDirectoryListing:
    return _list_directory_via_pipe(rel, root)


def list_directories(rels: list[str], *, root: Any = None, project_generation: int | None = None
                     ) -> FsDirectoryListings:
    return _list_directories_via_pipe(rels, root=root, project_generation=project_generation)


def _mutate(method: str, params: JsonObject, *, root: str | None = None) -> JsonObject:
    for key, value in params.items():
        if not isinstance(value, bool):
            _require_text(value, key)
    return _fs_mutation(method, params, root=root)


def create_directory(parent_rel: str, name: str, *, root: str | None = None) -> JsonObject:
    result = _mutate("fs.createDirectory", {"parentRel": parent_rel, "name": name}, root=root)
    return {"rel": _single_changed_path(result), "name": name}


def create_file(parent_rel: str, name: str, *, root: str | None = None) -> JsonObject:
    result = _mutate("fs.createFile", {"parentRel": parent_rel, "name": name}, root=root)
    return {"rel": _single_changed_path(result), "name": name}


def rename_entry(rel: str, new_name: str, *, root: str | None = None) -> JsonObject:
    result = _mutate("fs.rename", {"path": rel, "newName": new_name}, root=root)
    changed = _changed_paths(result)
    return {"old_rel": rel, "new_rel": changed[-1] if changed else rel, "new_name": new_name}


def delete_entry(rel: str, *, root: str | None = None) -> JsonObject:
    _mutate("fs.delete", {"path": rel, "recursive": True}, root=root)
    return {"rel": rel, "deleted": True}


def copy_entry(rel: str, dest_dir_path: str, *, root: str | None = None) -> JsonObject:
    result = _mutate("fs.copy", {"path": rel, "destination": dest_dir_path}, root=root)
    return {"source_rel": rel, "dest_path": _single_absolute_path(result)}


def move_entry(rel: str, dest_dir_path: str, *, root: str | None = None) -> JsonObject:
    result = _mutate("fs.move", {"path": rel, "destination": dest_dir_path}, root=root)
    new_path = _single_absolute_path(result)
    changed = _changed_paths(result)
    return {"old_rel": rel, "new_path": new_path, "new_rel": changed[-1] if changed else None}


def copy_entry_inbound(abs_source: str, dest_rel: str, *, root: str | None = None) -> JsonObject:
    result = _mutate("fs.copy", {"source": abs_source, "destination": dest_rel, "allowSourceOutsideRoot": True},
                     root=root)
    return {"source_path": abs_source, "dest_rel": _single_changed_path(result)}


def move_entry_inbound(abs_source: str, dest_rel: str, *, root: str | None = None) -> JsonObject:
    result = _mutate("fs.move", {"source": abs_source, "destination": dest_rel, "allowSourceOutsideRoot": True},
                     root=root)
    return {"source_path": abs_source, "dest_rel": _single_changed_path(result)}


def create_project(parent_path: str, name: str) -> JsonObject:
    parent = os.path.expanduser(_require_text(parent_path, "parent path"))
    result = _mutate("fs.createDirectory", {"parentRel": ".", "name": name}, root=parent)
    return {"path": _single_absolute_path(result)}
