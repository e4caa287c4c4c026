"""The IDE page's source control in headless Debian chromium (tests/e2e/browser/scm_page.mjs) against the
real server and worker, on a temporary repository with two commits and a bare remote: what the page
did is checked with the git CLI. Every scenario also fails on any console error, page error or failed
request, and on a blank screenshot."""

import json
import subprocess

import pytest

from apps_support import Api
from conftest import ROOT
# The fixtures are used by name.
from code_app_support import active, code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app
from editor_channel_support import make_active_project
from ide_page_support import drive as drive_page
from ide_page_support import git, git_project
from test_explorer_source_control import commit_from_another_clone
from test_git_client import GitCli, ThrottlingProxy, big_remote
from ui_ipc_support import UiClient
# Autouse here too: it stops the git daemons a test started.
from test_git_client import stop_daemons  # noqa: F401

pytestmark = requires_worker

FIRST = {"a.txt": "alpha\nbeta\ngamma\n", "b.txt": "one\ntwo\n", "c.txt": "sea\n"}
SECOND_A = "alpha\nbeta\ngamma\ndelta\n"


def out(cwd, *args):
    return git(cwd, *args).strip()


@pytest.fixture
def bare(workdir):
    path = workdir / "remote.git"
    git(workdir, "init", "-q", "--bare", "-b", "main", str(path))
    return path


@pytest.fixture
def project(workdir, bare):
    """Two commits on main, pushed to the bare remote as origin/main; a branch "other" at the first."""
    root = git_project(workdir / "repo", FIRST, message="first")
    (root / "a.txt").write_text(SECOND_A)
    git(root, "commit", "-q", "-am", "second")
    git(root, "config", "user.name", "Page Tester")
    git(root, "config", "user.email", "page@example.com")
    git(root, "branch", "other", "HEAD~1")
    git(root, "remote", "add", "origin", str(bare))
    git(root, "push", "-q", "-u", "origin", "main")
    return root


def drive(server, project, scenario, **extra):
    return drive_page("scm_page", server, project, scenario, **extra)


def test_stage_see_the_staged_diff_commit_and_discard(active, project):
    seen = drive(active, project, "stage_commit_discard")
    assert seen["stagedAll"] == ["a.txt", "b.txt"]
    assert seen["groupsAfterStage"] == [["staged", ["a.txt"]], ["changes", ["b.txt"]]]
    assert seen["stagedDiff"] == {"original": SECOND_A, "modified": SECOND_A + "a staged line\n"}
    assert out(project, "log", "-1", "--format=%s|%b|%an <%ae>") == "Stage one file|from the page|Page Tester <page@example.com>"
    assert out(project, "show", "--name-only", "--format=", "HEAD") == "a.txt"
    assert seen["committed"] == f"Committed {out(project, 'rev-parse', '--short=7', 'HEAD')}: Stage one file."
    assert seen["workingDiff"] == {"original": FIRST["b.txt"], "modified": FIRST["b.txt"] + "a line to discard\n"}
    assert seen["diskAfterDiscard"] == seen["bufferAfterDiscard"] == FIRST["b.txt"]
    assert git(project, "status", "--porcelain") == ""
    assert seen["changesAfterDiscard"] == 0


def test_a_rows_unstage_button_takes_the_file_out_of_the_index(code_server, server_env, project):
    (project / "a.txt").write_text(SECOND_A + "staged, then not\n")
    (project / "b.txt").write_text("stays staged\n")
    (project / "new.txt").write_text("added, then not\n")
    git(project, "add", "a.txt", "b.txt", "new.txt")
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "unstage_rows")
    assert seen["before"] == [["staged", ["a.txt", "b.txt", "new.txt"]], ["changes", []]]
    assert seen["after"] == [["staged", ["b.txt"]], ["changes", ["a.txt"]], ["untracked", ["new.txt"]]]
    assert git(project, "status", "--porcelain") == " M a.txt\nM  b.txt\n?? new.txt\n"
    assert (project / "a.txt").read_text() == SECOND_A + "staged, then not\n"


def test_a_commit_with_nothing_staged_asks_to_stage_everything(active, project):
    seen = drive(active, project, "commit_asks_to_stage")
    assert seen["committed"].endswith(": Everything at once.")
    assert out(project, "log", "-1", "--format=%s") == "Everything at once"
    assert git(project, "status", "--porcelain") == ""
    assert seen["nothing"] == "There is nothing to commit."


def test_a_commit_without_a_git_identity_says_whose_name_it_carries(active, project):
    git(project, "config", "--unset", "user.name")
    git(project, "config", "--unset", "user.email")
    seen = drive(active, project, "commit_asks_to_stage")
    assert "Git has no user.name or user.email for this repository" in seen["committed"]
    assert out(project, "log", "-1", "--format=%an") == "ZOV"


def test_a_branch_made_in_the_view_is_committed_on_and_pushed(active, project, bare):
    seen = drive(active, project, "branch_and_push")
    assert seen["created"] == "Created and checked out feature."
    assert seen["statusBarBranch"] == "⎇ feature"
    assert seen["pushed"] == "Pushed to origin."
    feature = out(project, "rev-parse", "feature")
    assert out(project, "log", "-1", "--format=%s", "feature") == "Work on feature"
    assert git(project, "ls-remote", str(bare), "refs/heads/feature").split() == [feature, "refs/heads/feature"]
    assert seen["branches"] == ["Create new branch…", "feature", "main", "other", "origin/feature", "origin/main"]
    assert seen["checkedOut"] == "Checked out main."
    assert out(project, "branch", "--show-current") == "main"
    assert (project / "a.txt").read_text() == seen["bufferOnMain"] == SECOND_A


def test_untracked_files_are_staged_or_deleted_and_a_deleted_file_brought_back(code_server, server_env, project):
    (project / "new1.txt").write_text("first new\n")
    (project / "new2.txt").write_text("second new\n")
    (project / "c.txt").unlink()
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "untracked_and_deleted")
    assert seen["deletedStatus"] == "deleted"
    assert seen["deletedDiff"] == {"original": FIRST["c.txt"], "modified": ""}
    assert (project / "c.txt").read_text() == FIRST["c.txt"]
    assert seen["stagedStatus"] == "added"
    assert "cannot be brought back" in seen["question"]
    assert seen["groups"] == [["staged", ["new1.txt"]], ["changes", []]]
    assert git(project, "status", "--porcelain") == "A  new1.txt\n"
    assert not (project / "new2.txt").exists()


def test_changes_made_outside_in_folders_never_opened_are_listed_and_counted(code_server, server_env, project):
    (project / "pkg" / "deep").mkdir(parents=True)
    (project / "pkg" / "mod.py").write_text("VALUE = 1\n")
    (project / "pkg" / "deep" / "other.py").write_text("OTHER = 1\n")
    git(project, "add", "pkg")
    git(project, "commit", "-q", "-m", "pkg")
    make_active_project(server_env, project)
    start_code_app(Api(code_server))

    def nested():
        subprocess.run(["sed", "-i", "s/1/2/", "pkg/mod.py"], cwd=project, check=True)
        with open(project / "pkg" / "deep" / "other.py", "a") as file:
            file.write("MORE = 2\n")

    def root():
        with open(project / "b.txt", "a") as file:
            file.write("more\n")
    seen = drive(code_server, project, "outside_edits", asks={"nested": nested, "root": root})
    assert seen["before"] == {"changes": [], "count": "0 changes"} and seen["folded"] == "false"
    assert seen["nested"] == {"changes": ["pkg/deep/other.py", "pkg/mod.py"], "count": "2 changes"}
    assert seen["root"] == {"changes": ["b.txt", "pkg/deep/other.py", "pkg/mod.py"], "count": "3 changes"}


def test_a_folder_without_git_is_said_to_be_no_repository(code_server, server_env, workdir):
    folder = workdir / "plain"
    folder.mkdir()
    (folder / "notes.txt").write_text("no git here\n")
    make_active_project(server_env, folder)
    start_code_app(Api(code_server))
    seen = drive(code_server, folder, "no_repository")
    assert (seen["text"], seen["rows"]) == ("This project is not a git repository.", 0)


def test_a_checkout_a_dirty_tree_refuses_is_told_as_a_sentence(active, project):
    seen = drive(active, project, "checkout_refused")
    assert seen["refusal"].startswith("Could not check out other: ") and seen["refusal"].endswith(".")
    assert "git." not in seen["refusal"] and seen["role"] == "alert"
    assert out(project, "branch", "--show-current") == "main"
    assert (project / "a.txt").read_text() == SECOND_A + "uncommitted\n"


# A branch pushed without -u (as the view's Push does) has no upstream: it is compared with the
# remote branch it was pushed to.
@pytest.mark.parametrize("upstream", [True, False])
def test_pull_brings_a_commit_made_in_the_remote(active, project, bare, workdir, upstream):
    if not upstream:
        git(project, "branch", "--unset-upstream", "main")
    theirs = commit_from_another_clone(GitCli(workdir / "githome"), bare, workdir / "theirs")
    seen = drive(active, project, "pull")
    assert (seen["syncBefore"], seen["fetched"], seen["syncFetched"]) == ("", "Fetched origin.", "↑0 ↓1")
    assert seen["syncTitle"] == "0 commits to push, 1 to pull"
    assert seen["pulled"] == "Pulled from origin." and seen["syncPulled"] == "even"
    assert out(project, "rev-parse", "HEAD") == out(theirs, "rev-parse", "HEAD")
    assert (project / "theirs.txt").read_text() == "theirs\n"


def test_a_conflict_still_marked_asks_before_it_is_staged_and_is_not_counted_resolved(code_server, server_env, project):
    git(project, "checkout", "-q", "other")
    (project / "a.txt").write_text("alpha\nbeta\ngamma\nepsilon\n")
    git(project, "commit", "-q", "-am", "other side")
    git(project, "checkout", "-q", "main")
    subprocess.run(["git", "merge", "-q", "other"], cwd=project, capture_output=True)
    (project / "loose.txt").write_text("untracked\n")
    conflicted = (project / "a.txt").read_text()
    assert "<<<<<<<" in conflicted
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "conflicts")
    assert seen["groups"] == [["conflicts", ["a.txt"]], ["changes", []], ["untracked", ["loose.txt"]]]
    assert seen["diff"] == {"original": SECOND_A, "modified": conflicted}
    assert seen["question"] == "a.txt still holds conflict markers (<<<<<<<, =======, >>>>>>>). Stage it anyway?"
    assert seen["focused"] == "Cancel" and seen["keptAfterCancel"] == 1
    assert seen["conflictsLeft"] == 0
    theirs = out(project, "rev-parse", "other")
    assert seen["merging"] == (f"A merge of {theirs[:7]} into main is in progress: 1 file still has conflicts. "
                               "Resolve and stage each; Commit then concludes the merge.")
    assert git(project, "status", "--porcelain") == "M  a.txt\n?? loose.txt\n"
    assert git(project, "show", ":a.txt") == conflicted


def test_a_merge_in_progress_shows_each_conflicts_kind_and_its_commit_concludes_it(code_server, server_env, project):
    git(project, "checkout", "-q", "other")
    (project / "a.txt").write_text("alpha\nbeta\ngamma\nepsilon\n")
    (project / "n.txt").write_text("theirs\n")
    git(project, "rm", "-q", "b.txt")
    git(project, "mv", "c.txt", "c_theirs.txt")
    git(project, "add", "-A")
    git(project, "commit", "-q", "-m", "other side")
    git(project, "checkout", "-q", "main")
    (project / "n.txt").write_text("ours\n")
    (project / "b.txt").write_text("one\ntwo\nthree\n")
    git(project, "mv", "c.txt", "c_ours.txt")
    git(project, "add", "-A")
    git(project, "commit", "-q", "-m", "ours")
    subprocess.run(["git", "merge", "-q", "other"], cwd=project, capture_output=True)
    codes = {line[3:]: line[:2] for line in git(project, "status", "--porcelain").splitlines()}
    assert codes == {"a.txt": "UU", "b.txt": "UD", "c.txt": "DD", "c_ours.txt": "AU", "c_theirs.txt": "UA", "n.txt": "AA"}
    # Resolved in the files, as a person would before staging them.
    (project / "a.txt").write_text("alpha\nbeta\ngamma\ndelta\nepsilon\n")
    (project / "n.txt").write_text("ours and theirs\n")
    ours, theirs = out(project, "rev-parse", "main"), out(project, "rev-parse", "other")
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "merge_in_progress", conflicts=6)
    assert seen["merging"] == (f"A merge of {theirs[:7]} into main is in progress: 6 files still have conflicts. "
                               "Resolve and stage each; Commit then concludes the merge.")
    renamed = "renamed by both: c.txt to c_ours.txt by us, to c_theirs.txt by them"
    assert seen["kinds"] == [["a.txt", "both modified"], ["b.txt", "deleted by them"], ["c.txt", renamed],
                             ["c_ours.txt", renamed], ["c_theirs.txt", renamed], ["n.txt", "added by both"]]
    assert seen["box"] == "Merge branch 'other'"
    assert seen["resolved"] == (f"A merge of {theirs[:7]} into main is in progress: every conflict is resolved. "
                                "Commit concludes the merge, with both parents.")
    head = out(project, "rev-parse", "HEAD")
    assert seen["committed"] == f"Committed {head[:7]}: Merge branch 'other'."
    assert out(project, "rev-list", "--parents", "-n", "1", "HEAD") == f"{head} {ours} {theirs}"
    assert not (project / ".git" / "MERGE_HEAD").exists() and "merging" not in git(project, "status")
    assert seen["boxAfter"] == ""


@pytest.mark.parametrize("opened", ["", "front", "behind", "elsewhere"])
def test_a_conflict_a_terminal_made_opens_from_its_row(active, project, opened):
    compose = project / "src" / "compose.ts"
    compose.parent.mkdir()
    compose.write_text("export const a = 1;\n")
    git(project, "add", "src/compose.ts")
    git(project, "commit", "-q", "-m", "compose")
    git(project, "checkout", "-q", "-b", "theirs")
    compose.write_text("export const a = 2;\n")
    git(project, "commit", "-q", "-am", "theirs")
    git(project, "checkout", "-q", "main")
    compose.write_text("export const a = 3;\n")
    git(project, "commit", "-q", "-am", "ours")

    def merge():
        subprocess.run(["git", "merge", "-q", "theirs"], cwd=project, capture_output=True)
        assert "<<<<<<<" in compose.read_text()

    seen = drive(active, project, "conflict_made_meanwhile", path="src/compose.ts", opened=opened, asks={"merge": merge})
    assert seen["diff"] == {"original": "export const a = 3;\n", "modified": compose.read_text()}


def test_a_conflict_whose_file_both_sides_renamed_says_so_and_stages(active, project):
    git(project, "checkout", "-q", "-b", "theirs")
    git(project, "mv", "c.txt", "c1.txt")
    git(project, "commit", "-q", "-m", "theirs")
    git(project, "checkout", "-q", "main")
    git(project, "mv", "c.txt", "c2.txt")
    git(project, "commit", "-q", "-m", "ours")

    def merge():
        subprocess.run(["git", "merge", "-q", "theirs"], cwd=project, capture_output=True)
        assert "DD c.txt" in git(project, "status", "--porcelain")

    seen = drive(active, project, "conflict_gone_from_disk", path="c.txt", asks={"merge": merge})
    assert seen["said"] == ("c.txt is not on disk: both sides of the merge removed it, or it was deleted since. "
                            "Stage marks the conflict resolved with the file removed.")
    assert seen["tabs"] == 0
    assert "c.txt" not in git(project, "status", "--porcelain")


def test_a_slow_pull_shows_the_jobs_progress_and_can_be_cancelled(active, project, workdir):
    proxy = ThrottlingProxy(big_remote(GitCli(workdir / "githome"), workdir))
    try:
        git(project, "remote", "set-url", "origin", f"git://127.0.0.1:{proxy.port}/big.git")
        before = out(project, "rev-parse", "HEAD", "origin/main")
        seen = drive(active, project, "cancel_job", action="Pull")
    finally:
        proxy.close()
    # The count is the job's: the page itself writes only the verb and the remote.
    assert seen["progress"].startswith("Pulling from origin… received ")
    assert seen["outcome"] == "Pull cancelled." and seen["cancelHidden"] is True
    assert out(project, "rev-parse", "HEAD", "origin/main") == before


def test_a_pull_running_through_a_reload_is_picked_up_again(active, project, workdir):
    proxy = ThrottlingProxy(big_remote(GitCli(workdir / "githome"), workdir))
    try:
        git(project, "remote", "set-url", "origin", f"git://127.0.0.1:{proxy.port}/big.git")
        before = out(project, "rev-parse", "HEAD", "origin/main")
        seen = drive(active, project, "reload_during_pull")
    finally:
        proxy.close()
    assert seen["before"].startswith("Pulling from origin… received ")
    assert seen["after"].startswith("Pulling from origin… received ")
    assert seen["outcome"] == "Pull cancelled." and seen["cancelHidden"] is True
    assert out(project, "rev-parse", "HEAD", "origin/main") == before


def test_projects_clone_a_repository_and_open_it(active, project, bare, workdir):
    destination = workdir / "cloned"
    seen = drive(active, project, "clone_repository", cloneUrl=str(bare), destination=str(destination))
    assert seen["asked"].startswith(f"Switch the project to {destination}?")
    assert seen["project"] == str(destination)
    assert out(destination, "rev-parse", "HEAD") == out(project, "rev-parse", "main")
    assert out(destination, "remote", "get-url", "origin") == str(bare)


def test_a_slow_clone_shows_its_progress_and_can_be_cancelled(active, project, workdir):
    proxy = ThrottlingProxy(big_remote(GitCli(workdir / "githome"), workdir))
    destination = workdir / "cloned"
    try:
        seen = drive(active, project, "clone_repository", cloneUrl=f"git://127.0.0.1:{proxy.port}/big.git",
                     destination=str(destination), cancel=True)
    finally:
        proxy.close()
    assert seen["progress"].startswith(f"Cloning git://127.0.0.1:{proxy.port}/big.git… received ")
    assert seen["outcome"] == "Clone cancelled."


def test_a_changed_files_menu_restores_that_file_alone(code_server, server_env, project):
    (project / "a.txt").write_text("changed a\n")
    (project / "b.txt").write_text("changed b\n")
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "restore_one_file")
    assert seen["items"] == ["Open Changes", "Restore from HEAD"]
    assert seen["question"] == "Restore a.txt to its text at HEAD? Its changes cannot be brought back."
    assert seen["changes"] == ["b.txt"]
    assert (project / "a.txt").read_text() == SECOND_A
    assert git(project, "status", "--porcelain") == " M b.txt\n"


def test_restore_from_head_is_refused_while_another_base_is_selected(code_server, server_env, project):
    (project / "a.txt").write_text("changed a\n")
    (project / "b.txt").write_text("changed b\n")
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "restore_against_another_base")
    refusal = "Return to HEAD view before staging, committing, or restoring files."
    assert seen["refused"] == f"Could not restore a.txt: {refusal}"
    assert seen["discardRefused"] == f"Could not discard b.txt: {refusal}"
    assert seen["disk"] == "changed a\n" and seen["changes"] == ["a.txt", "b.txt"]
    assert seen["changesAtHead"] == ["b.txt"]
    assert (project / "a.txt").read_text() == SECOND_A
    assert git(project, "status", "--porcelain") == " M b.txt\n"


def test_a_remote_added_in_the_view_is_fetched(active, project, workdir):
    upstream = git_project(workdir / "upstream", {"u.txt": "u\n"}, message="upstream")
    seen = drive(active, project, "add_remote_and_fetch", remoteUrl=str(upstream))
    assert seen["added"] == "Added the remote upstream."
    assert out(project, "remote", "get-url", "upstream") == str(upstream)
    assert seen["fetched"] == "Fetched upstream."
    assert out(project, "rev-parse", "upstream/main") == out(upstream, "rev-parse", "HEAD")


def test_a_remote_name_typed_over_the_prefilled_origin_replaces_it(active, project, workdir):
    upstream = git_project(workdir / "upstream", {"u.txt": "u\n"}, message="upstream")
    git(project, "remote", "remove", "origin")  # origin is offered while there is none
    seen = drive(active, project, "remote_name_typed", remoteUrl=str(upstream))
    assert (seen["prefilled"], seen["selected"], seen["typed"]) == ("origin", "origin", "mirror")
    assert seen["added"] == "Added the remote mirror."
    assert out(project, "remote") == "mirror"
    assert out(project, "remote", "get-url", "mirror") == str(upstream)


def test_add_remote_offers_no_taken_name_and_says_one_while_it_is_typed(active, project, workdir):
    upstream = git_project(workdir / "upstream", {"u.txt": "u\n"}, message="upstream")
    seen = drive(active, project, "remote_name_taken", remoteUrl=str(upstream))
    assert seen["prefilled"] == ""
    assert seen["empty"] == {"said": "A remote needs a name.", "waits": True}
    assert seen["taken"] == {"said": "A remote named origin already exists.", "role": "alert", "waits": True}
    assert seen["takenKept"] == {"value": "origin", "open": True}
    assert seen["free"] == {"said": "", "waits": False}
    assert seen["noUrl"] == {"said": "A remote needs a URL.", "waits": True}
    assert seen["added"] == "Added the remote origin-two."
    assert out(project, "remote", "get-url", "origin-two") == str(upstream)
    assert out(project, "remote", "get-url", "origin") != str(upstream)


def test_a_branch_named_in_full_in_the_picker_is_checked_out_by_enter(active, project):
    seen = drive(active, project, "branch_typed")
    # A part of a name still offers a new branch first.
    assert seen["partly"] == {"rows": ["Create new branch…", "other"], "highlighted": "Create new branch…"}
    assert seen["whole"] == {"rows": ["other", "Create new branch…"], "highlighted": "other"}
    assert seen["outcome"] == "Checked out other."
    assert out(project, "branch", "--show-current") == "other"


def test_the_name_typed_in_the_branch_picker_is_the_new_branchs_and_a_taken_one_is_said(active, project):
    other = out(project, "rev-parse", "other")
    seen = drive(active, project, "branch_named_in_the_picker")
    assert (seen["prefilled"], seen["created"]) == ("topic-x", "Created and checked out topic-x.")
    assert out(project, "rev-parse", "topic-x") == out(project, "rev-parse", "main")
    assert seen["takenPrefilled"] == "other"
    assert (seen["taken"], seen["takenRole"], seen["takenWaits"]) == ("A branch named other already exists.", "alert", True)
    assert out(project, "rev-parse", "other") == other
    assert (seen["renamedWaits"], seen["createdAfter"]) == (False, "Created and checked out other-2.")
    assert out(project, "branch", "--show-current") == "other-2"


def test_a_branch_a_terminal_made_meanwhile_is_refused_in_the_dialog_with_the_name_kept(active, project):
    seen = drive(active, project, "branch_made_meanwhile",
                 asks={"make the branch": lambda: git(project, "branch", "racey", "other")})
    assert seen["refused"] == {"open": True, "said": "A branch named racey already exists.", "role": "alert",
                               "value": "racey", "waits": True, "focused": True}
    assert seen["message"] == ""
    assert out(project, "rev-parse", "racey") == out(project, "rev-parse", "other")
    assert (seen["created"], seen["closed"]) == ("Created and checked out racey-2.", True)
    assert out(project, "branch", "--show-current") == "racey-2"


def test_a_push_to_an_upstream_with_a_working_tree_says_what_is_so_and_what_to_do(active, project, workdir):
    upstream = workdir / "upstream"
    git(workdir, "clone", "-q", str(project), str(upstream))
    git(project, "remote", "set-url", "origin", str(upstream))
    git(project, "commit", "-q", "--allow-empty", "-m", "to push")
    seen = drive(active, project, "push_into_a_working_tree")
    assert seen["said"] == (f"Push failed: origin is not a bare repository: it has a working tree at {upstream}, with main "
                            "checked out, and Push here writes only into a bare repository. Make origin a bare repository "
                            "(git clone --bare), or check out another branch there and push from a terminal with "
                            "git push origin main.")
    assert out(upstream, "rev-parse", "main") == out(project, "rev-parse", "HEAD~1")


def test_a_push_writes_no_upstream_and_a_branch_without_one_asks_where_there_are_two_remotes(active, project,
                                                                                             workdir, bare):
    mirror = workdir / "mirror.git"
    git(workdir, "init", "-q", "--bare", "-b", "main", str(mirror))
    seen = drive(active, project, "push_without_upstream", remoteUrl=str(mirror))
    assert seen["onlyRemote"] == {"asked": False, "said": "Pushed to origin."}
    assert seen["pushTo"] == "Pushed to origin."
    assert seen["firstPush"] == {"asked": True, "said": "Pushed to mirror."}
    assert seen["push"] == {"asked": True, "said": "Pushed to mirror."}
    assert seen["fetch"] == {"asked": True, "said": "Fetched mirror."}
    for remote in (bare, mirror):
        assert out(remote, "rev-parse", "feature") == out(project, "rev-parse", "feature")
    # Nothing configured for the branch; main keeps the upstream it had.
    unset = subprocess.run(["git", "config", "branch.feature.remote"], cwd=project, capture_output=True, text=True)
    assert (unset.returncode, unset.stdout) == (1, "")
    assert subprocess.run(["git", "config", "--get-regexp", r"^branch\.feature\."], cwd=project,
                          capture_output=True).returncode == 1
    assert out(project, "rev-parse", "--abbrev-ref", "main@{u}") == "origin/main"


# The upstream's branch of the same name as the local one, or of another.
@pytest.mark.parametrize("tracked", ["main", "trunk"])
def test_a_branchs_upstream_is_pushed_fetched_and_pulled_without_asking(active, project, bare, workdir, tracked):
    local = workdir / "local.git"
    git(workdir, "init", "-q", "--bare", "-b", tracked, str(local))
    git(project, "remote", "add", "local", str(local))
    git(project, "push", "-q", "local", f"main:{tracked}")
    git(project, "branch", "-u", f"local/{tracked}")
    git(project, "commit", "-q", "--allow-empty", "-m", "to the upstream")
    origin_main = out(project, "rev-parse", "origin/main")
    theirs = workdir / "theirs"

    def commit_in_the_remote():
        cli = GitCli(workdir / "githome")
        cli(workdir, "clone", "-q", str(local), str(theirs))
        (theirs / "theirs.txt").write_text("theirs\n")
        cli(theirs, "add", "theirs.txt")
        cli(theirs, "commit", "-q", "-m", "theirs")
        cli(theirs, "push", "-q", "origin", f"HEAD:{tracked}")

    seen = drive(active, project, "upstream_remote", asks={"commit in the remote": commit_in_the_remote})
    assert seen["before"] == {"text": "↑1 ↓0", "title": "1 commit to push, 0 to pull"}
    assert seen["push"] == {"asked": False, "said": "Pushed to local."}
    assert out(local, "rev-parse", tracked) == out(project, "rev-parse", "HEAD")
    assert out(bare, "rev-parse", "main") == origin_main
    assert git(local, "for-each-ref", "--format=%(refname)") == f"refs/heads/{tracked}\n"
    assert seen["pushed"]["text"] == ""
    assert seen["fetch"] == {"asked": False, "said": "Fetched local."}
    assert seen["fetched"] == {"text": "↑0 ↓1", "title": "0 commits to push, 1 to pull"}
    assert seen["pull"] == {"asked": False, "said": "Pulled from local."}
    assert out(project, "rev-parse", "HEAD") == out(theirs, "rev-parse", "HEAD")
    assert out(project, "branch", "--show-current") == "main"
    assert seen["pulled"]["text"] == ""
    assert out(project, "rev-parse", "--abbrev-ref", "main@{u}") == f"local/{tracked}"


LONG_FOLDER = "src/components/dashboard/widgets/charts/legacy/version_two/experimental"


def test_a_files_name_keeps_its_room_and_its_long_folder_gives_way(code_server, server_env, project):
    # name, whether it fits the panel beside nothing
    files = [("bar.tsx", True), ("line_chart.tsx", True), ("a_name_too_long_for_the_panel_of_source_control.tsx", False)]
    paths = [f"{LONG_FOLDER}/{name}" for name, _ in files] + ["top_level_file.txt"]
    for rel in paths:
        (project / rel).parent.mkdir(parents=True, exist_ok=True)
        (project / rel).write_text("new\n")
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "long_names", paths=paths)
    for size, rows in seen["sizes"].items():
        by_path = {row["path"]: row for row in rows}
        assert set(by_path) == set(paths), size
        assert all(row["stageInside"] for row in rows), (size, rows)
        for (name, fits), rel in zip(files, paths):
            row = by_path[rel]
            # The folder is cut first; a name longer than the row takes it all.
            assert row["dirCut"] is True and row["nameCut"] is not fits, (size, row)
            assert (row["dirWidth"] > 0) is fits, (size, row)
        assert by_path["top_level_file.txt"]["nameCut"] is False


def test_counts_of_one_are_written_in_the_singular(active, project):
    git(project, "commit", "-q", "--allow-empty", "-m", "not pushed yet")
    seen = drive(active, project, "counts_in_words")
    assert seen["sync"] == "1 commit to push, 0 to pull"
    assert seen["project"].endswith(" · 1 draft")


def test_a_password_in_a_remote_url_reaches_neither_the_page_nor_the_error_logs(code_server, server_env, project, workdir):
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    url = "https://ada:s3cret@127.0.0.1:9/r.git"
    seen = drive(code_server, project, "secret_remote", remoteUrl=url)
    assert out(project, "remote", "get-url", "secret") == url
    assert seen["added"] == "Added the remote secret."
    assert "https://ada@127.0.0.1:9/r.git" in seen["option"]
    assert seen["fetched"].startswith("Fetch failed: ")
    _, errors = code_server.stop()
    # The server's output and every process's error log; a worker's standard output is its pipe to the
    # server, kept as frames rather than lines.
    logs = "\n".join(code_server.lines) + errors
    logs += "".join(path.read_text(errors="replace") for path in (workdir / "home").rglob("*.stderr.log"))
    assert "[code-zov-worker]" in logs
    assert "s3cret" not in seen["option"] + seen["fetched"] + seen["pageText"] + logs


class BasicAuthGit:
    """`git http-backend` over the repositories in `root`, behind HTTP Basic authentication of `user`
    and `password`; every request's "<method> <path> <none|ok|bad>" goes to `log`."""

    def __init__(self, root, user, password, log):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "server/src/framework_services/git_provider/tests/git_http_server.py"),
             str(root), user, password, str(log)], stdout=subprocess.PIPE, text=True)
        self.base = f"http://127.0.0.1:{int(self.proc.stdout.readline())}/"

    def close(self):
        self.proc.kill()
        self.proc.wait(15)


def test_a_remote_asking_for_credentials_gets_the_helpers_and_a_refused_login_is_a_sentence(
        code_server, server_env, project, bare, workdir):
    password, wrong = "pw-7Hq2-good", "pw-3Kx9-wrong"
    theirs = commit_from_another_clone(GitCli(workdir / "githome"), bare, workdir / "theirs")
    git(theirs, "push", "-q", "origin", "HEAD:refs/heads/theirs")
    git(theirs, "push", "-q", "origin", "HEAD~1:refs/heads/main", "--force")
    (project / "mine.txt").write_text("mine\n")
    git(project, "add", "mine.txt")
    git(project, "commit", "-q", "-m", "mine")
    served, locked = (BasicAuthGit(workdir, "ada", secret, workdir / f"{name}.log")
                      for name, secret in (("served", password), ("locked", "pw-never-given")))
    try:
        git(project, "remote", "set-url", "origin", served.base + "remote.git")
        git(project, "remote", "add", "locked", locked.base + "remote.git")
        # The server's git reads the user's configuration: a credential store that knows both hosts,
        # the second with a password that host refuses.
        store = workdir / "home" / "git-credentials"
        store.write_text(f"{served.base.replace('//', f'//ada:{password}@')}\n{locked.base.replace('//', f'//ada:{wrong}@')}\n")
        (workdir / "home" / ".gitconfig").write_text(f"[credential]\n\thelper = store --file={store}\n")
        make_active_project(server_env, project)
        start_code_app(Api(code_server))
        seen = drive(code_server, project, "credentials")
    finally:
        served.close()
        locked.close()
    assert (seen["fetched"], seen["pushed"]) == ("Fetched origin.", "Pushed to origin.")
    assert out(project, "rev-parse", "origin/theirs") == out(theirs, "rev-parse", "HEAD")
    assert out(bare, "rev-parse", "main") == out(project, "rev-parse", "HEAD")
    assert " ok\n" in (workdir / "served.log").read_text() and " bad\n" in (workdir / "locked.log").read_text()
    assert seen["refused"] == ("Fetch failed: locked asked for a login and no git credential helper gave one it "
                               "accepts. Check the user name and password your credential helper keeps for it.")
    _, errors = code_server.stop()
    logs = "\n".join(code_server.lines) + errors
    logs += "".join(path.read_text(errors="replace") for path in (workdir / "home").rglob("*.log"))
    assert "[code-zov-worker]" in logs
    for secret in (password, wrong):
        assert secret not in seen["pageText"] + seen["refused"] + logs


def test_history_shows_every_commit_in_order_a_page_at_a_time(code_server, server_env, project):
    for n in range(300):
        git(project, "commit", "-q", "--allow-empty", "-m", f"empty {n:03}")
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "history_pages")
    assert seen["commits"] == git(project, "log", "--format=%H").split()
    assert len(seen["commits"]) == 302 and seen["firstPage"] < 302 and seen["pages"] >= 3
    assert seen["firstRow"].startswith("empty 299\nt · ")


def test_history_follows_a_checkout_made_in_the_terminal(code_server, server_env, project):
    main = out(project, "rev-parse", "HEAD")
    git(project, "checkout", "-q", "-b", "feature")
    for n in (1, 2):
        git(project, "commit", "-q", "--allow-empty", "-m", f"feature {n}")
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "history_follows_head", feature=out(project, "rev-parse", "HEAD"), main=main)
    assert seen["feature"]["rows"] == git(project, "log", "--format=%H", "feature").split()
    assert seen["feature"]["snapshot"].startswith("feature at ")
    assert out(project, "symbolic-ref", "HEAD") == "refs/heads/main" and "main" in seen["branch"]
    for shown in (seen["main"], seen["refreshed"]):
        assert shown["rows"] == git(project, "log", "--format=%H", "main").split()
        assert shown["snapshot"].startswith("main at " + main[:7])


def test_a_commit_opens_its_diff_and_a_file_as_it_was(active, project):
    first, second = git(project, "log", "--reverse", "--format=%H").split()
    seen = drive(active, project, "history_old_file", firstCommit=first, secondCommit=second)
    assert seen["oldText"] == FIRST["a.txt"].rstrip("\n")
    assert seen["notice"] == f"Read-only: a.txt as of commit {first[:7]}"
    assert seen["commitDiff"] == {"original": FIRST["a.txt"], "modified": SECOND_A}
    assert seen["fileCommits"] == git(project, "log", "--format=%H", "--", "a.txt").split()


def test_closing_a_commits_file_clears_the_second_windows_content(active, project):
    first = git(project, "log", "--reverse", "--format=%H").split()[0]
    client_id = "client_" + "historyclose" * 2

    def content():
        secondary = UiClient(active.url, f"client_instance_id={client_id}&client_role=secondary")
        try:
            reply = secondary.request("ui.host.bootSnapshot.get", {"scope": "hostState"})
        finally:
            secondary.close()
        return json.dumps(reply["result"]["snapshot"]["host_state"].get("secondaryContent"))

    seen = drive(active, project, "history_close_clears", firstCommit=first, clientId=client_id,
                 asks={"content": content})
    assert seen["shown"]["kind"] == "historicalDiff" and seen["shown"]["commitId"] == first
    assert seen["closed"] is None


def test_a_comparison_base_moves_the_gutter_in_every_window(active, project):
    first = out(project, "rev-list", "--max-parents=0", "HEAD")
    seen = drive(active, project, "comparison_two_windows", firstCommit=first)
    assert seen["before"] == [{"added": 0, "modified": 0, "deleted": 0}] * 2
    assert seen["after"][0] == seen["after"][1] == {"added": 1, "modified": 0, "deleted": 0}
    assert seen["otherBase"] == f"Compared with {first[:7]}"
    assert seen["compared"] == ["a.txt"]
    assert seen["back"] == [{"added": 0, "modified": 0, "deleted": 0}]


def test_a_commit_made_the_base_in_history_is_said_with_a_way_back(active, project):
    first = out(project, "rev-list", "--max-parents=0", "HEAD")
    seen = drive(active, project, "history_compare_said", firstCommit=first)
    assert seen["said"] == (f"Compared with {first[:7]}: Source Control, the tree and the editors' gutters show the "
                            "changes since it. Back to HEAD")
    assert (seen["back"], seen["base"]) == ("Compared with HEAD again.", "Compared with HEAD")


def test_a_gutter_mark_opens_the_changes_of_the_file(active, project):
    seen = drive(active, project, "gutter_opens_changes")
    assert seen["diff"] == {"original": SECOND_A, "modified": SECOND_A + "a new line"}


def test_a_branch_chosen_as_the_base_lists_and_opens_its_changes(active, project):
    seen = drive(active, project, "compare_with_branch")
    assert seen["base"] == "Compared with other"
    assert seen["compared"] == ["a.txt"]
    assert seen["diff"] == {"original": FIRST["a.txt"], "modified": SECOND_A}
    assert seen["comparedAfter"] == 0
    assert git(project, "status", "--porcelain") == ""


def test_a_gutter_mark_far_down_opens_the_changes_at_its_line(code_server, server_env, project):
    lines = [f"line {n}" for n in range(1, 301)]
    (project / "long.txt").write_text("\n".join(lines) + "\n")
    git(project, "add", "long.txt")
    git(project, "commit", "-q", "-m", "long")
    changed = list(lines)
    changed[4] = "line 5 changed"
    changed[289] = "line 290 changed"
    (project / "long.txt").write_text("\n".join(changed) + "\n")
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "gutter_at_hunk")
    assert seen["diff"]["original"] == "\n".join(lines) + "\n"
    first, last = seen["visible"]
    assert first <= 290 <= last and first > 5


def commits_of_two_files(project, count):
    """`count` commits on main, made by `git fast-import`: a.txt changes in each, b.txt in every third."""
    def blob(text):
        return f"data {len(text.encode())}\n{text}\n"
    stream = []
    for n in range(count):
        parent = "from main^0\n" if n == 0 else ""
        stream.append(f"commit refs/heads/main\ncommitter T <t@example.com> {1_700_000_000 + n} +0000\n"
                      f"{blob(f'a.txt {n:04}')}{parent}M 100644 inline a.txt\n{blob(f'a {n}')}")
        if n % 3 == 0:
            stream.append(f"M 100644 inline b.txt\n{blob(f'b {n}')}")
    subprocess.run(["git", "fast-import", "--quiet"], cwd=project, input="".join(stream), text=True, check=True)
    # The working tree and the index follow the branch that moved under them.
    git(project, "restore", "--source=HEAD", "--staged", "--worktree", "a.txt", "b.txt")


@pytest.mark.parametrize("count, listed, end", [
    (400, 402, "The first commit."),
    # One request of the git service lists 500 commits: the list says where it stops.
    (520, 499, "The 499 most recent commits of this file; the project's history has the older ones."),
])
def test_a_files_history_is_paged_as_its_list_scrolls(code_server, server_env, project, count, listed, end):
    commits_of_two_files(project, count)
    assert git(project, "status", "--porcelain") == ""
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "file_history_pages")
    assert seen["commits"] == git(project, "log", "--format=%H", "--", "a.txt").split()[:listed]
    assert len(seen["commits"]) == listed and seen["firstPage"] < listed
    assert seen["end"] == end


def test_review_saves_one_draft_from_its_row_and_discards_the_rest(active, project):
    seen = drive(active, project, "review_each")
    assert seen["saved"] == "Saved 1 file."
    assert (project / "a.txt").read_text() == SECOND_A + "draft of a.txt"
    assert (project / "b.txt").read_text() == FIRST["b.txt"]
    assert seen["empty"] is True
    assert (seen["aTab"], seen["bTab"]) == (SECOND_A + "draft of a.txt", FIRST["b.txt"])
    assert seen["statusFile"] == str(project / "b.txt")


def test_reviews_lines_of_a_draft_are_the_editor_channels_diff_and_follow_the_draft(active, project):
    seen = drive(active, project, "review_follows_the_draft")
    assert seen["first"] == ["+ first draft line"]
    assert seen["second"] == ["+ first draft line", "+ second draft line"]
    assert seen["askedDiff"] >= 2


def test_review_saves_and_discards_drafts_and_keeps_a_stale_one(active, project):
    seen = drive(active, project, "review")
    assert seen["diffLines"] == ["+ draft of a.txt"]
    assert (project / "a.txt").read_text() == SECOND_A + "draft of a.txt"
    assert (project / "b.txt").read_text() == "changed on disk meanwhile\n"
    assert (project / "c.txt").read_text() == FIRST["c.txt"]
    assert seen["left"] == ["b.txt"]
    assert seen["refusal"] == "Not saved: the file changed on disk since this text was edited from it"
    assert seen["message"] == "Saved 1 file. Not saved, its draft kept: b.txt."


def test_a_refused_save_offers_a_comparison_with_the_disk(active, project):
    seen = drive(active, project, "conflict_compare")
    assert seen["actions"] == ["Reload from disk", "Overwrite", "Compare"]
    assert seen["diff"] == {"original": "theirs\n", "modified": SECOND_A + "mine\n"}
    assert seen["barOnDiff"] is True
    assert (project / "a.txt").read_text() == "theirs\n"


def test_source_control_fits_at_800_by_600(active, project):
    seen = drive(active, project, "small")
    assert seen["commitVisible"] is True and seen["stageVisible"] is True

