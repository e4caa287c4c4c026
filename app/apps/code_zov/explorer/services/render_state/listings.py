"""Explorer listings of directories, from the server's file service: one directory at a time under
the explorer's current root, or a batch under a given root and generation."""

import asyncio
import logging
import sys
from collections.abc import Mapping
from typing import Any

from app.apps.code_zov.explorer.services import fs_service_client

logger = logging.getLogger("app.apps.code_zov.explorer.services.render_state")

JsonObject = dict[str, Any]


def _slots():
    return sys.modules["app.apps.code_zov.explorer.services.render_state"]


def _object(value: Any, what: str) -> Any:
    if not isinstance(value, Mapping):
        raise TypeError(f"{what} is a {type(value).__name__}, not an object")
    return value


async def build_directory_listing(rel: str) -> JsonObject:
    raw = _object(await asyncio.to_thread(_slots().list_directory, rel), "the directory listing")
    return _object(await asyncio.to_thread(_slots().explorer_listing_from_fs_directory_listing, raw),
                   "the explorer listing")


def _adapt_directory_listings(listings: list[Any]) -> list[JsonObject]:
    adapt = _slots().explorer_listing_from_fs_directory_listing
    return [_object(adapt(_object(listing, "a directory listing")), "an explorer listing") for listing in listings]


async def build_directory_listings(rels: list[str], *, project_root: Any = None,
                                   project_generation: int | None = None) -> list[JsonObject]:
    if not rels:
        return []
    reply = _object(await asyncio.to_thread(fs_service_client.list_directories, rels, root=project_root,
                                            project_generation=project_generation), "the listings reply")
    listings = reply.get("listings")
    if listings is None:
        return []
    if not isinstance(listings, list):
        raise TypeError(f"listings is a {type(listings).__name__}, not a list")
    return await asyncio.to_thread(_adapt_directory_listings, listings)


def _sort_open_directories_for_replay(open_directories: list[str]) -> list[str]:
    return sorted((path for path in open_directories if path), key=lambda path: (path.count("/"), path))


async def build_open_directory_listings(open_directories: list[str]) -> list[JsonObject]:
    listings = []
    for rel in _sort_open_directories_for_replay(open_directories):
        try:
            listings.append(await build_directory_listing(rel))
        except Exception as error:
            logger.debug("[explorer_render_state] skipped open directory listing rel=%s error=%s", rel, error)
    return listings
