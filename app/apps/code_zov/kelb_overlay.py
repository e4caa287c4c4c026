"""Compiled-module overlay: modules compiled ahead of time take precedence over their sources.

The overlay directory is laid out like the package tree under the root: ``app/apps/code_zov/x.pyc``
(sourceless bytecode) or ``app/apps/code_zov/x.cpython-311-x86_64-linux-gnu.so`` (an extension
module) stands for ``app.apps.code_zov.x``; ``pkg/__init__.pyc`` for the package ``pkg``.
"""

import importlib.abc
import importlib.machinery
import importlib.util
import os
import sys

_SOURCELESS = ".pyc"


class _OverlayFinder(importlib.abc.MetaPathFinder):
    """Finds a module's compiled file in the overlay; anything not there is left to the sources."""

    def __init__(self, root, overlay):
        self._root = root
        self._overlay = overlay

    def find_spec(self, fullname, path=None, target=None):
        parts = fullname.split(".")
        stem = os.path.join(self._overlay, *parts)
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            candidate = stem + suffix
            if os.path.isfile(candidate):
                loader = importlib.machinery.ExtensionFileLoader(fullname, candidate)
                return importlib.util.spec_from_file_location(fullname, candidate, loader=loader)
        candidate = stem + _SOURCELESS
        if os.path.isfile(candidate):
            loader = importlib.machinery.SourcelessFileLoader(fullname, candidate)
            return importlib.util.spec_from_file_location(fullname, candidate, loader=loader)
        init = os.path.join(stem, "__init__" + _SOURCELESS)
        if os.path.isfile(init):
            loader = importlib.machinery.SourcelessFileLoader(fullname, init)
            # Submodules that were not compiled still come from the sources.
            locations = [stem, os.path.join(self._root, *parts)]
            return importlib.util.spec_from_file_location(
                fullname, init, loader=loader, submodule_search_locations=locations)
        return None


def _compiled_files(overlay):
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES) + (_SOURCELESS,)
    count = 0
    for _, _, files in os.walk(overlay):
        count += sum(1 for name in files if name.endswith(suffixes))
    return count


def install(root, overlay):
    """Puts the overlay's compiled modules ahead of the sources under ``root``; returns their count."""
    if not os.path.isdir(overlay):
        raise FileNotFoundError(f"compiled-module overlay not found: {overlay}")
    sys.meta_path.insert(0, _OverlayFinder(os.fspath(root), os.fspath(overlay)))
    return _compiled_files(overlay)
