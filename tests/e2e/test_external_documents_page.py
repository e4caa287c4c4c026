"""A file outside the project in the IDE page (headless Debian chromium against the real server and
worker): a link in the project pointing outside opens its target read-only, in a tab that says where
it lives (tests/e2e/browser/external_documents_page.mjs)."""

import os

from apps_support import Api
# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app
from editor_channel_support import make_active_project
from ide_page_support import drive, git_project

pytestmark = requires_worker


def test_a_link_to_a_file_outside_opens_it_read_only(code_server, server_env, workdir):
    outside = workdir / "elsewhere" / "settings.toml"
    outside.parent.mkdir()
    outside.write_text("[tool]\nname = 'outside'\n")
    project = git_project(workdir / "repo", {"README.md": "# demo\n"})
    os.symlink(outside, project / "linked.toml")
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive("external_documents_page", code_server, project, "link_outside", outside=str(outside))
    assert seen["tabLabel"].strip() == "settings.toml"
    assert seen["notice"] == f"Read-only: outside the project, at {outside}"
    assert "name = 'outside'" in seen["text"] and "typed" not in seen["textAfterTyping"]
    assert seen["fileTabs"] == 0
    assert outside.read_text() == "[tool]\nname = 'outside'\n"
