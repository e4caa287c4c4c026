"""The editor's themes: the reader of JSON with comments, the theme files of extensions with their
include chains, the catalog of vendored and extension themes and the selected theme."""

from app.apps.code_zov.theme_catalog.catalog import (DEFAULT_EDITOR_THEME_ID, VENDORED_THEMES_DIR,
                                                     _trace_selected_theme, build_theme_catalog, get_theme_catalog,
                                                     resolve_selected_theme)
from app.apps.code_zov.theme_catalog.jsonc import _parse_jsonc, _record, _records, _string
from app.apps.code_zov.theme_catalog.resources import (_extension_roots, _extension_theme_id, _resolve_theme,
                                                       _theme_resource, load_extension_theme)
