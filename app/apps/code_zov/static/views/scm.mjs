// The Source Control view: the branch with its distance from upstream, the changes in groups (staged,
// changes, untracked, conflicts, each conflict with its kind) from the git status the explorer
// namespace sends, a merge in progress, each row staged, unstaged or discarded, the commit box, fetch,
// pull and push, and the comparison base (HEAD, or a commit or branch whose changes the view then
// lists as well). A change opens its diff: the index against HEAD for a staged row, the editable file
// against the comparison base for the others.
import * as dialog from "../dialog.mjs";
import { editor as editorChannel, explorer, ui } from "../connection.mjs";
import { baseName, el } from "../dom.mjs";
import { showMenu } from "../menu.mjs";
import { plural } from "../plural.mjs";
import { pick } from "../quick_pick.mjs";
import { listKeys } from "../tree_keys.mjs";
import { addRemote, pickBranch } from "./scm/branches.mjs";
import { absOf, dirName, messageLine, rereader, sentence, shortRef } from "./scm/common.mjs";
import { createSync } from "./scm/sync.mjs";

const LETTERS = { modified: "M", staged: "M", staged_modified: "M", added: "A", deleted: "D", renamed: "R",
                  untracked: "U", conflict: "C" };

let services = null;
let root = null;
let nodes = null;
let project = null;
let status = null;
let comparison = { ref: "HEAD", changes: {} };
let sync = null;
let reader = null;
// The changes' rows take the keyboard one at a time, across the groups: Up and Down walk them.
let keys = null;
// The groups as last drawn, by id, with their keys: a listing that leaves a group as it was leaves its
// elements alone, so reading a large unchanged status again costs no style or layout work.
let drawnGroups = new Map();
const { node: messageNode, report, failed } = messageLine("scm-message");

// ---------------------------------------------------------------------------- reading the status

// Reads and the statuses the worker sends may cross: a read's answer is drawn only when no later read
// was asked for and no status came since it was asked, so an answer read before a change never covers
// the change's own status.
let statusTurn = 0;

async function readStatus() {
  if (!project) return;
  const turn = ++statusTurn;
  try {
    const [current, compared] = await Promise.all([explorer.request("explorer.git.status"),
                                                   explorer.request("explorer.git.comparison")]);
    if (turn !== statusTurn) return;
    comparison = compared;
    show(current);
  } catch (error) {
    failed(sentence("The repository's status could not be read", error));
  }
}

// Changes on disk and in drafts come often: one read for a burst, and none while the view is hidden.
const refreshSoon = () => reader.soon();
const refresh = () => reader.now();

// ---------------------------------------------------------------------------- rendering

function groupsOf(current) {
  const statuses = current.statuses || {};
  const conflicts = Object.keys(statuses).filter((path) => statuses[path] === "conflict").sort();
  const open = (paths) => (paths || []).filter((path) => statuses[path] !== "conflict").sort();
  const groups = [
    { id: "conflicts", title: "Conflicts", paths: conflicts, actions: ["Stage"], kinds: current.conflicts || {} },
    { id: "staged", title: "Staged Changes", paths: open(current.staged), actions: ["Unstage"],
      header: ["Unstage All", () => act("explorer.git.unstageAll", {}, "Could not unstage the changes")] },
    { id: "changes", title: "Changes", paths: open(current.unstaged), actions: ["Stage", "Discard"],
      header: ["Stage All", stageAll] },
    { id: "untracked", title: "Untracked", paths: open(current.untracked), actions: ["Stage", "Discard"] },
  ];
  if (comparison.ref !== "HEAD") {
    const changes = comparison.changes || {};
    groups.push({ id: "compared", title: `Changes against ${shortRef(comparison.ref)}`, paths: Object.keys(changes).sort(),
                  actions: [], statuses: changes });
  }
  return groups.filter((group) => group.paths.length || group.id === "changes");
}

const ACTION_SYMBOLS = { Stage: "+", Unstage: "−", Discard: "↶" };

const CONFLICT_KINDS = { both_modified: "both modified", both_added: "added by both", deleted_by_us: "deleted by us",
                         deleted_by_them: "deleted by them", added_by_us: "added by us", added_by_them: "added by them",
                         both_deleted: "both deleted" };

// What the merge left of a path, as git's status names it; a file both sides renamed apart, with its names.
function conflictText(conflict) {
  if (!conflict) return "in conflict";
  if (conflict.kind === "renamed_by_both") {
    return `renamed by both: ${conflict.from} to ${conflict.ours} by us, to ${conflict.theirs} by them`;
  }
  return CONFLICT_KINDS[conflict.kind] || "in conflict";
}

function row(group, path) {
  const word = (group.statuses || status.statuses || {})[path] || (group.id === "untracked" ? "untracked" : "modified");
  const actions = group.actions.map((action) => el("button", {
    className: "scm-action", text: ACTION_SYMBOLS[action],
    attrs: { type: "button", "aria-label": action, title: `${action} ${path}`, tabindex: "-1" },
    on: { click: () => rowAction(action, group, path) },
  }));
  const on = group.id === "changes" ? { contextmenu: (event) => rowMenu(event, group, path, word) } : {};
  return el("li", { className: "scm-row", attrs: { "aria-label": path, "data-path": path, "data-group": group.id,
                                                   "data-status": word }, on },
  el("button", { className: "scm-open", attrs: { type: "button", title: `Open the changes of ${path}`, tabindex: "-1" },
                 on: { click: () => openChange(group, path, word) } },
     el("span", { className: "scm-name", text: baseName(path) }), el("span", { className: "scm-dir", text: dirName(path) })),
  ...actions,
  el("span", { className: "scm-letter", text: LETTERS[word] || "", attrs: { title: word } }),
  ...(group.kinds ? [el("span", { className: "scm-conflict-kind", text: conflictText(group.kinds[path]) })] : []));
}

function groupSection(group) {
  const heading = el("div", { className: "scm-group-title" },
                     el("h3", { text: `${group.title} (${group.paths.length})` }));
  if (group.header && group.paths.length) {
    const [label, run] = group.header;
    heading.append(el("button", { className: "scm-group-action", text: label, attrs: { type: "button" },
                                  on: { click: run } }));
  }
  return el("section", { className: "scm-group", attrs: { "data-group": group.id, "aria-label": group.title } },
            heading, el("ul", { attrs: { "aria-label": group.title } }, ...group.paths.map((path) => row(group, path))));
}

// What a group's section shows: the same key, the same elements.
function groupKey(group) {
  const statuses = group.statuses || status.statuses || {};
  return JSON.stringify([group.title, group.actions, group.paths.map((path) => [path, statuses[path] || "",
                                                                                 group.kinds ? group.kinds[path] : null])]);
}

function show(current) {
  if (!current || (project && current.projectPath && current.projectPath !== project)) return;
  status = current;
  services.statusBar.git(current);
  if (current.isRepository === false) {
    nodes.branchName.textContent = "No repository";
    nodes.groups.replaceChildren(el("p", { className: "scm-empty", text: "This project is not a git repository." }));
    root.dataset.state = "no-repository";
    return;
  }
  const branch = current.detached ? "detached at " + (current.branch || "HEAD") : current.branch || "HEAD";
  nodes.branchName.textContent = branch;
  nodes.sync.textContent = current.ahead || current.behind ? `↑${current.ahead} ↓${current.behind}` : "";
  nodes.sync.title = `${plural(current.ahead, "commit")} to push, ${current.behind} to pull`;
  nodes.base.textContent = comparison.ref === "HEAD" ? "Compared with HEAD" : `Compared with ${shortRef(comparison.ref)}`;
  nodes.headButton.hidden = comparison.ref === "HEAD";
  showMerge(current, branch);
  const drawn = new Map();
  const sections = groupsOf(current).map((group) => {
    const key = groupKey(group);
    const before = drawnGroups.get(group.id);
    const section = before && before.key === key ? before.section : groupSection(group);
    drawn.set(group.id, { key, section });
    return section;
  });
  drawnGroups = drawn;
  const shown = nodes.groups.children;
  if (sections.length !== shown.length || sections.some((section, i) => section !== shown[i])) {
    nodes.groups.replaceChildren(...sections);
  }
  keys.keep();
  root.dataset.state = "ready";
  root.dataset.listings = String(Number(root.dataset.listings || 0) + 1);
  refocus();
}

// A merge that stopped before its commit: what is left to do, and its message in an empty commit box
// (once per merge, so a box the person emptied stays empty).
let mergeFilled = null;

function showMerge(current, branch) {
  const merge = current.merge;
  nodes.merge.hidden = !merge;
  if (!merge) {
    mergeFilled = null;
    nodes.merge.textContent = "";
    return;
  }
  // A file staged with its markers still in is not resolved.
  const left = Object.values(current.statuses || {}).filter((word) => word === "conflict").length +
               (merge.unresolved || []).length;
  const merging = `A merge of ${merge.heads.map(shortRef).join(", ")} into ${branch} is in progress: `;
  nodes.merge.textContent = merging + (left
    ? `${plural(left, "file")} still ${left === 1 ? "has" : "have"} conflicts. Resolve and stage each; Commit then concludes the merge.`
    : "every conflict is resolved. Commit concludes the merge, with both parents.");
  const key = merge.heads.join(" ");
  if (mergeFilled !== key) {
    mergeFilled = key;
    if (!nodes.commitMessage.value.trim()) nodes.commitMessage.value = merge.message;
  }
}

// ---------------------------------------------------------------------------- changes

async function act(method, params, failure) {
  try {
    await explorer.request(method, params);
    report("", "");
  } catch (error) {
    // The worker sends every explorer the new status; a refusal leaves it as it was.
    failed(sentence(failure, error));
  }
}

// A line "<<<<<<< …", later one "=======", later one ">>>>>>> …", as git writes a conflict.
const MARKERS = /^<<<<<<< .*$[\s\S]*?^=======\r?$[\s\S]*?^>>>>>>> /m;

// Whether the person still wants `paths` staged when some of them hold conflict markers on disk; a
// file that cannot be read here is left to the staging to take or refuse.
async function mayStage(paths) {
  const texts = await Promise.all(paths.map((path) => explorer.request("explorer.file.diskText", { path })
    .then((disk) => disk.content || "", () => "")));
  const marked = paths.filter((path, i) => MARKERS.test(texts[i]));
  if (!marked.length) return true;
  const named = marked.length === 1 ? `${marked[0]} still holds` : `${marked.join(", ")} still hold`;
  return dialog.confirm("Stage with Conflict Markers",
                        `${named} conflict markers (<<<<<<<, =======, >>>>>>>). Stage ${marked.length === 1 ? "it" : "them"} anyway?`,
                        "Stage anyway", { safe: true });
}

async function stageAll() {
  const conflicted = Object.keys(status.statuses || {}).filter((path) => status.statuses[path] === "conflict");
  if (await mayStage(conflicted)) await act("explorer.git.stageAll", {}, "Could not stage the changes");
}

async function discard(path) {
  let preview;
  try {
    preview = await explorer.request("explorer.git.restorePreview", { path });
  } catch (error) {
    failed(sentence(`Could not discard ${path}`, error));
    return;
  }
  const message = preview.delete
    ? `Delete ${path}? Git does not know this file, so it cannot be brought back.`
    : `Discard the changes to ${path}? It goes back to its last committed text; the changes cannot be brought back.`;
  if (!await dialog.confirm("Discard Changes", message, preview.delete ? "Delete" : "Discard", { safe: true })) return;
  await act("explorer.git.applyRestore", { preview }, `Could not discard ${path}`);
}

// One changed file put back to its text at HEAD, whatever happened to it since the view last read it.
async function restoreFromHead(path) {
  if (!await dialog.confirm("Restore from HEAD", `Restore ${path} to its text at HEAD? Its changes cannot be brought back.`,
                            "Restore", { safe: true })) return;
  await act("explorer.git.restore", { paths: [path] }, `Could not restore ${path}`);
}

function rowMenu(event, group, path, word) {
  event.preventDefault();
  showMenu(event, [
    { label: "Open Changes", run: () => openChange(group, path, word) },
    { label: "Restore from HEAD", run: () => restoreFromHead(path) },
  ], `Actions for ${path}`);
}

// A row staged or unstaged leaves its list, and the keyboard with it: it goes to the row now in that
// place (or the list's last), else to the commit message, once the new status is shown.
let refocusAt = null;

function refocus() {
  if (!refocusAt || (document.activeElement && document.activeElement !== document.body)) return;
  const { groupId, index } = refocusAt;
  refocusAt = null;
  const rows = nodes.groups.querySelectorAll(`.scm-group[data-group="${groupId}"] .scm-row`);
  const row = rows[Math.min(index, rows.length - 1)];
  (row ? row.querySelector(".scm-open") : nodes.commitMessage).focus();
}

async function rowAction(action, group, path) {
  if (action === "Stage" && !await mayStage([path])) return;
  if (action !== "Discard") {
    const rows = [...nodes.groups.querySelectorAll(`.scm-group[data-group="${group.id}"] .scm-row`)];
    refocusAt = { groupId: group.id, index: Math.max(0, rows.findIndex((node) => node.dataset.path === path)) };
  }
  if (action === "Stage") return act("explorer.git.stage", { paths: [path] }, `Could not stage ${path}`);
  if (action === "Unstage") return act("explorer.git.unstage", { paths: [path] }, `Could not unstage ${path}`);
  return discard(path);
}

async function fileText(path, params) {
  const answer = await explorer.request("explorer.git.fileText", { path, ...params });
  return answer.content;
}

// Whether the file is there; one it cannot read (too large to compare, say) is, for the open to say why.
function onDisk(path) {
  return explorer.request("explorer.file.diskText", { path }).then((disk) => disk.exists, () => true);
}

// A staged row: the index against HEAD, both read-only. A deleted file: its last text against nothing.
// A conflict whose file is not on disk (both sides of a merge deleted or renamed it): what that means.
// Anything else: the editable file against the comparison base.
async function openChange(group, path, word) {
  const abs = absOf(project, path);
  try {
    if (group.id === "conflicts" && !(await onDisk(path))) {
      report("info", `${path} is not on disk: both sides of the merge removed it, or it was deleted since. ` +
                     "Stage marks the conflict resolved with the file removed.");
    } else if (group.id === "staged") {
      const [head, index] = await Promise.all([fileText(path, { ref: "HEAD" }), fileText(path, { staged: true })]);
      await services.editor.openDiff({ key: "staged:" + abs, title: baseName(path) + " (HEAD ↔ index)",
                                       original: { content: head, path: abs }, modified: { content: index, path: abs },
                                       note: "Staged: left HEAD, right the index." });
    } else if (word === "deleted") {
      const ref = group.id === "compared" ? comparison.ref : "HEAD";
      await services.editor.openDiff({ key: "deleted:" + abs, title: baseName(path) + " (deleted)",
                                       original: { content: await fileText(path, { ref }), path: abs },
                                       modified: { content: "", path: abs }, note: `Deleted: left ${shortRef(ref)}.` });
    } else {
      await services.editor.openChanges(abs);
    }
  } catch (error) {
    failed(sentence(`The changes of ${path} could not be shown`, error));
  }
}

// ---------------------------------------------------------------------------- commit

function changedPaths() {
  return [...(status.unstaged || []), ...(status.untracked || [])];
}

async function commit() {
  const message = nodes.commitMessage.value;
  if (!status) return;
  if (!message.trim()) {
    failed("Write a commit message first.");
    nodes.commitMessage.focus();
    return;
  }
  if (!(status.staged || []).length && !status.merge) {
    if (!changedPaths().length) {
      failed("There is nothing to commit.");
      return;
    }
    const { value } = await dialog.ask({
      title: "Nothing Staged",
      message: "There are no staged changes. Stage all your changes and commit them?",
      actions: [{ label: "Stage All and Commit", value: true, primary: true }],
    });
    if (value !== true) return;
    try {
      await explorer.request("explorer.git.stageAll");
    } catch (error) {
      failed(sentence("Could not stage the changes", error));
      return;
    }
  }
  nodes.commitButton.disabled = true;
  try {
    const made = await explorer.request("explorer.git.commit", { message });
    nodes.commitMessage.value = "";
    const what = made.commit ? `Committed ${made.commit.shortHash}: ${made.commit.summary}.` : "Committed.";
    const said = made.defaultIdentity
      ? what + " Git has no user.name or user.email for this repository, so the commit is signed " +
        `${made.commit ? made.commit.author : "with a stand-in name"}. Set them with git config user.name and ` +
        "git config user.email to commit under your own name."
      : what;
    // The commit is made either way; what it left undone is said with it.
    report(made.warning ? "error" : "info", made.warning ? `${said} ${made.warning}` : said);
  } catch (error) {
    failed(sentence("Not committed", error));
  } finally {
    nodes.commitButton.disabled = false;
  }
}

// ---------------------------------------------------------------------------- comparison base

// Answers null once the base is `ref`, else why not.
async function setComparison(ref) {
  let refusal = null;
  try {
    await ui.request("ui.host.comparison", ref === "HEAD" ? { action: "reset" } : { action: "set", ref });
    report("info", ref === "HEAD" ? "Compared with HEAD again." : `Compared with ${shortRef(ref)}.`);
  } catch (error) {
    refusal = sentence(`Could not compare with ${shortRef(ref)}`, error);
    failed(refusal);
  }
  comparisonMoved();
  return refusal;
}

// Another base was chosen, here or in another window: the lists, the tree's marks and the gutters follow.
function comparisonMoved() {
  services.editor.refreshBaselines();
  services.explorer.refreshGit();
  refresh();
}

async function pickComparison() {
  let branches = [];
  try {
    branches = (await ui.request("ui.host.git.branches.list")).branches || [];
  } catch (error) {
    failed(sentence("The branches could not be listed", error));
  }
  pick({
    label: "Comparison base",
    placeholder: "A branch, or type a commit id",
    items: (query) => {
      const wanted = query.trim();
      const named = ["HEAD", ...branches].filter((name) => name.includes(wanted))
        .map((name) => ({ label: name, value: name, detail: name === comparison.ref ? "current base" : "" }));
      if (wanted && !named.some((item) => item.value === wanted)) named.push({ label: wanted, value: wanted, detail: "commit or ref" });
      return named;
    },
    onPick: (item) => setComparison(item.value),
  });
}

// ---------------------------------------------------------------------------- the view

function afterBranchChange(text) {
  report("info", text);
  // A checkout changes the files on disk: the tabs, marks and gutters read them again.
  services.editor.readAgain();
  services.editor.refreshBaselines();
  services.explorer.refreshGit();
  refresh();
}

const branchOutcome = { after: afterBranchChange, failed };

function chooseBranch() {
  return pickBranch(branchOutcome);
}

function button(label, run, extra = {}) {
  return el("button", { className: "scm-button", text: extra.text || label,
                        attrs: { type: "button", "aria-label": extra.text ? label : undefined, title: extra.title || label,
                                 hidden: extra.hidden },
                        on: { click: run } });
}

export function mount(element, given) {
  services = given;
  root = element;
  root.classList.add("scm");
  nodes = {
    branch: button("Branch", chooseBranch, { text: "⎇", title: "Check out or create a branch" }),
    // Beside its button, whose name stays "Branch".
    branchName: el("span", { className: "scm-branch-name" }),
    sync: el("span", { className: "scm-sync" }),
    progress: el("div", { className: "scm-progress", attrs: { role: "status", hidden: true } }),
    cancel: button("Cancel", () => {}, { hidden: true, title: "Cancel the running pull or push" }),
    base: el("span", { className: "scm-base" }),
    headButton: button("Back to HEAD", () => setComparison("HEAD"), { hidden: true }),
    merge: el("p", { className: "scm-merge", attrs: { hidden: true } }),
    commitMessage: el("textarea", { className: "scm-commit-message",
                                    attrs: { "aria-label": "Commit message", rows: 3, spellcheck: "true",
                                             placeholder: "Message (Ctrl+Enter to commit)" } }),
    commitButton: button("Commit", commit, { title: "Commit the staged changes (Ctrl+Enter)" }),
    groups: el("div", { className: "scm-groups" }),
  };
  sync = createSync({ progress: nodes.progress, cancel: nodes.cancel, branch: () => (status && !status.detached ? status.branch : null),
                      after: (kind, text) => {
                        report("info", text);
                        if (kind === "pull") services.editor.readAgain();
                        services.explorer.refreshGit();
                        refresh();
                      },
                      failed });
  nodes.commitMessage.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      commit();
    }
  });
  root.append(
    el("div", { className: "scm-toolbar", attrs: { role: "toolbar", "aria-label": "Source control actions" } },
       nodes.branch, nodes.branchName, nodes.sync,
       button("Fetch", () => sync.run("fetch")), button("Pull", () => sync.run("pull")), button("Push", () => sync.run("push")),
       button("Add Remote", () => addRemote({ after: (text) => report("info", text), failed })),
       button("Refresh", () => refresh(), { text: "⟳", title: "Read the repository's status again" })),
    el("div", { className: "scm-running" }, nodes.progress, nodes.cancel),
    el("div", { className: "scm-compare" }, nodes.base,
       button("Comparison base", pickComparison, { text: "Base…", title: "Compare with a branch or a commit" }),
       nodes.headButton),
    nodes.merge,
    el("div", { className: "scm-commit" }, nodes.commitMessage, nodes.commitButton),
    messageNode, nodes.groups);
  root.dataset.state = "loading";
  reader = rereader(root, readStatus);
  keys = listKeys(nodes.groups, { rows: ".scm-open", actions: ".scm-action" });

  services.statusBar.addItem({ id: "branch", label: "Branch", onClick: chooseBranch });
  services.commands.register({ id: "git.commit", title: "Git: Commit", run: commit });
  services.commands.register({ id: "git.checkout", title: "Git: Checkout to…", run: chooseBranch });
  services.commands.register({ id: "git.fetch", title: "Git: Fetch", run: () => sync.run("fetch") });
  services.commands.register({ id: "git.pull", title: "Git: Pull", run: () => sync.run("pull") });
  services.commands.register({ id: "git.push", title: "Git: Push", run: () => sync.run("push") });
  // The buttons take the only remote there is; these ask even then.
  services.commands.register({ id: "git.fetchFrom", title: "Git: Fetch From…", run: () => sync.run("fetch", { ask: true }) });
  services.commands.register({ id: "git.pullFrom", title: "Git: Pull From…", run: () => sync.run("pull", { ask: true }) });
  services.commands.register({ id: "git.pushTo", title: "Git: Push To…", run: () => sync.run("push", { ask: true }) });
  // The History view's commits become the base through this command (which answers null once it is,
  // else why not); the palette asks for one.
  services.commands.register({ id: "git.compareWith", title: "Git: Compare With…",
                               run: (ref) => (typeof ref === "string" && ref ? setComparison(ref) : pickComparison()) });

  explorer.events.on("explorer.git.status.updated", (current) => {
    if (!current || current.projectPath !== project) return;
    statusTurn++;
    show(current);
  });
  explorer.events.on("explorer.git.diffBase.updated", comparisonMoved);
  ui.events.on("ui.comparison.changed", (state) => {
    if (state && typeof state.ref === "string" && state.ref !== comparison.ref) comparisonMoved();
  });
  explorer.events.on("explorer.list.updated", refreshSoon);
  // A save changes the status; a draft kept while typing does not, and a large tree is costly to walk.
  editorChannel.events.on("editor.cache.state", (state) => { if (state && state.unsaved === false) refreshSoon(); });
  explorer.events.on("connect", ({ reconnect }) => { if (reconnect) refreshSoon(); });
  root.addEventListener("view-shown", (event) => {
    if (!status) refresh();
    // Its key lands on the first change, or on the commit box when nothing changed.
    if (event.detail && event.detail.focus && !keys.focus()) nodes.commitMessage.focus();
  });
  services.project.onChange((path) => {
    project = path;
    refresh();
  });
}
