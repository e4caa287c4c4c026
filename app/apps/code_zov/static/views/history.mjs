// The History view: the project's commits from the explorer's history session (author, date, subject;
// the next page as the list scrolls to its end), or the commits of one file (from a tab's menu). A
// commit shows its changed files; a file opens as its diff against the commit's parent, or read-only
// as it was at that commit. The project's historical files reach this window as a second window's
// content: the explorer hands out a ticket, "ui.host.history.open" redeems it, and the text comes with
// the window's next active-file notice (this window redeems it as a second window of itself, on a
// connection of its own). A commit can also become the comparison base, which the view says, with a
// way back to the base before. When the history changes (a
// commit, a pull, a checkout) the session reopens under a newer generation and the list starts again
// from its snapshot and first page; each commit's change statistics come as they are counted. The list
// is HEAD's line, as git log shows it: the session pages every branch's and tag's commits. The keys of
// a tree move through the list, a commit's files under it.
import { explorer, identity, secondaryUi } from "../connection.mjs";
import { baseName, el } from "../dom.mjs";
import { plural } from "../plural.mjs";
import { listKeys } from "../tree_keys.mjs";
import { absOf, dirName, messageLine, relOf, sentence, shortRef, when } from "./scm/common.mjs";

const FILE_PAGE = 50;
// As many of a file's commits as one request of the git service lists.
const MAX_FILE_COMMITS = 499;
const HANDOFF_WAIT_MS = 30_000;
const STATUS_LETTERS = { added: "A", deleted: "D", modified: "M", renamed: "R", copied: "C", typechange: "T" };
// How close to the end of the list (in pixels) scrolling asks for the next page.
const NEAR_END_PX = 200;

let services = null;
let root = null;
let nodes = null;
let project = null;
// The project's history: the session's generation, its snapshot (HEAD and the refs it pages from), the
// commits of HEAD's line paged so far and their statistics by commit id, and `ahead`, the commits of
// that line still to come. `stopped`: a page could not be read, so the list ends there without having
// reached the first commit.
function newSession(fields = {}) {
  return { generation: 0, snapshot: null, commits: [], ahead: new Set(), statistics: new Map(), complete: false,
           stopped: false, loading: false, opened: false, early: [], ...fields };
}

// The commits of a page that are on HEAD's line. The pages never bring a commit before its children,
// so a commit is on it when it is HEAD or a parent of one of the line's already seen; once no commit
// of the line is to come, the line is complete, however many other commits the session has left.
function onHeadLine(commits) {
  const line = [];
  for (const commit of commits) {
    if (!session.ahead.delete(commit.identity)) continue;
    for (const parent of commit.parents || []) session.ahead.add(parent);
    line.push(commit);
  }
  return line;
}
let session = newSession();
// One file's history: its project-relative path and its commits paged so far.
let fileView = null;
let handoff = null;
let secondWindowFollowed = false;
let keys = null;

const { node: messageNode, report, failed } = messageLine("history-message");

// ---------------------------------------------------------------------------- the list

function commitRow({ id, short, subject, author, time, onToggle, actions, stats = null }) {
  const details = el("div", { className: "history-details", attrs: { hidden: true } });
  const toggle = el("button", { className: "history-commit", attrs: { type: "button", "aria-expanded": "false",
                                                                       title: `${short} ${subject}`, tabindex: "-1" } },
                    el("span", { className: "history-subject", text: subject || "(no message)" }),
                    el("span", { className: "history-meta", text: [author, when(time), short].filter(Boolean).join(" · ") }),
                    ...(stats ? [stats] : []));
  toggle.addEventListener("click", () => {
    const open = toggle.getAttribute("aria-expanded") !== "true";
    toggle.setAttribute("aria-expanded", String(open));
    details.hidden = !open;
    if (open && !details.dataset.loaded) {
      details.dataset.loaded = "true";
      onToggle(details);
    }
  });
  return el("li", { className: "history-row", attrs: { "aria-label": `${short} ${subject}`, "data-commit": id } },
            toggle, details, ...(actions || []));
}

function compareButton(id, short) {
  return el("button", { className: "history-action", text: "Compare",
                        attrs: { type: "button", "aria-label": "Compare with working tree",
                                 title: `Compare the working tree with ${short}`, tabindex: "-1" },
                        on: { click: () => compareWith(id) } });
}

// The base is every window's and stays across restarts: the view says what became of it and, unless
// this is the way back, offers the base it had before.
async function compareWith(ref, wayBack = false) {
  let before = "HEAD";
  try {
    const current = await explorer.request("explorer.git.comparison");
    if (current && typeof current.ref === "string" && current.ref) before = current.ref;
  } catch {
    // HEAD, as for a project never compared with anything else.
  }
  const refusal = await services.commands.run("git.compareWith", ref);
  if (refusal) {
    showCompared(refusal, null);
    return;
  }
  const back = !wayBack && before !== ref ? before : null;
  showCompared(ref === "HEAD" ? "Compared with HEAD again."
    : `Compared with ${shortRef(ref)}: Source Control, the tree and the editors' gutters show the changes since it.`, back);
}

function showCompared(text, back) {
  nodes.compared.replaceChildren(text, ...(back ? [" ", el("button", {
    className: "history-button", text: `Back to ${shortRef(back)}`, attrs: { type: "button" },
    on: { click: async (event) => {
      const hadKeyboard = document.activeElement === event.currentTarget;
      await compareWith(back, true);
      // Its button gone, the keyboard goes to the commits.
      if (hadKeyboard && (!document.activeElement || document.activeElement === document.body) && !keys.focus()) {
        root.querySelector(".history-toolbar button:not([hidden])").focus();
      }
    } } })] : []));
  nodes.compared.hidden = false;
}

function fileRow(label, status, onDiff, onOpen, at) {
  return el("li", { className: "history-file", attrs: { "aria-label": label, "data-status": status } },
            el("button", { className: "history-file-name", attrs: { type: "button", title: `Changes of ${label} in ${at}`,
                                                                    tabindex: "-1" },
                           on: { click: onDiff } },
               el("span", { text: baseName(label) }), el("span", { className: "history-dir", text: dirName(label) })),
            el("button", { className: "history-action", text: "Open", attrs: { type: "button", "aria-label": "Open file at this commit",
                                                                               title: `${label} as it was at ${at}`, tabindex: "-1" },
                           on: { click: onOpen } }),
            el("span", { className: "history-letter", text: STATUS_LETTERS[status] || "", attrs: { title: status } }));
}

// The rows of the commits not shown yet are added, so a commit opened above stays open; a new list
// (another file, the project again) starts empty.
function render({ fresh = false } = {}) {
  const commits = fileView ? fileView.commits : session.commits;
  if (fresh) nodes.list.replaceChildren();
  const shown = nodes.list.children.length;
  nodes.list.append(...commits.slice(shown).map((commit, i) => (fileView ? fileCommitRow(commit, shown + i)
                                                                         : projectCommitRow(commit))));
  const { complete, stopped, capped } = fileView || session;
  nodes.end.textContent = stopped ? "The list stops here: Refresh reads it again."
    : capped ? `The ${MAX_FILE_COMMITS} most recent commits of this file; the project's history has the older ones.`
      : complete ? (commits.length ? "The first commit." : "No commits.") : "Loading more…";
  nodes.title.textContent = fileView ? `History of ${fileView.rel}` : "History of the project";
  nodes.projectButton.hidden = !fileView;
  nodes.snapshot.hidden = Boolean(fileView) || !nodes.snapshot.textContent;
  root.dataset.state = "ready";
  root.dataset.count = String(commits.length);
  root.dataset.complete = String(complete);
  keys.keep();
  fillViewport();
}

// A list that does not reach the view's end yet asks for more, as scrolling would.
function fillViewport() {
  if (!root.hidden && root.scrollHeight - root.scrollTop - root.clientHeight < NEAR_END_PX) more();
}

function more() {
  if (fileView) moreOfFile();
  else moreOfProject();
}

// ---------------------------------------------------------------------------- the project's history

async function openProject() {
  const opening = session = newSession({ loading: true, opened: true });
  renderSnapshot();
  render({ fresh: true });
  try {
    const opened = await explorer.request("explorer.history.open");
    if (session !== opening) return;
    session.generation = opened.generation;
    // The session's first page can come before the answer that names its generation.
    for (const update of session.early.splice(0)) historyUpdated(update);
  } catch (error) {
    session.loading = false;
    failed(sentence("The history could not be opened", error));
  }
}

async function moreOfProject() {
  if (!session.opened || session.complete || session.loading || !session.generation) return;
  const asked = session;
  asked.loading = true;
  try {
    await explorer.request("explorer.history.more", { generation: asked.generation });
  } catch (error) {
    // A generation the history has left behind is followed by the next one's pages.
    if (session === asked) failed(sentence("More commits could not be read", error));
  } finally {
    asked.loading = false;
  }
}

function historyUpdated(update) {
  if (session.opened && !session.generation) {
    session.early.push(update);
    return;
  }
  if (!update || typeof update.generation !== "number") return;
  // The history changed: the projection reopened under a newer generation, whose snapshot and first
  // page follow.
  if (session.opened && update.generation > session.generation) {
    session = newSession({ generation: update.generation, loading: true, opened: true });
    report("", "");
    renderSnapshot();
    if (!fileView) render({ fresh: true });
  }
  if (update.generation !== session.generation) return;
  if (update.kind === "snapshot") {
    session.snapshot = update.snapshot && typeof update.snapshot === "object" ? update.snapshot : null;
    session.ahead = new Set(session.snapshot && typeof session.snapshot.head_id === "string" ? [session.snapshot.head_id] : []);
    renderSnapshot();
  } else if (update.kind === "statistics" && update.statistics) {
    session.statistics.set(update.statistics.commit_id, update.statistics);
    const stats = nodes.list.querySelector(`.history-row[data-commit="${CSS.escape(String(update.statistics.commit_id))}"] .history-stats`);
    if (stats && !fileView) showStatistics(stats, update.statistics);
  } else if (update.kind === "watcherError") {
    report("warning", sentence("The history no longer follows changes; Refresh reads it again", update.error));
  } else if (update.kind === "page" && update.page) {
    session.loading = false;
    session.commits.push(...onHeadLine(update.page.commits || []));
    session.complete = update.page.complete === true || session.ahead.size === 0;
    if (!fileView) render();
  } else if (update.kind === "error" || update.kind === "expired") {
    session.loading = false;
    session.complete = true;
    session.stopped = true;
    failed(sentence(update.kind === "expired" ? "The history changed; open it again" : "The history could not be read",
                    update.error));
  }
}

// What HEAD is, as the session's snapshot names it.
function renderSnapshot() {
  const snapshot = session.snapshot;
  const head = snapshot && typeof snapshot.head_id === "string" ? snapshot.head_id.slice(0, 7) : null;
  const branch = snapshot && typeof snapshot.head_ref === "string" ? snapshot.head_ref.replace(/^refs\/heads\//, "") : null;
  const upstream = snapshot && snapshot.upstream_ref && typeof snapshot.upstream_ref.name === "string"
    ? snapshot.upstream_ref.name.replace(/^refs\/remotes\//, "") : null;
  nodes.snapshot.textContent = !head ? "" : (branch ? `${branch} at ${head}` : `HEAD detached at ${head}`) +
                                            (upstream ? ` · tracking ${upstream}` : "");
  nodes.snapshot.hidden = !head || Boolean(fileView);
  root.dataset.head = snapshot && snapshot.head_id ? snapshot.head_id : "";
}

// A commit's changed files and lines, as far as they are counted.
function showStatistics(node, stats) {
  const files = Number.isInteger(stats.total_files) ? stats.total_files : stats.processed_files;
  const counted = `${plural(files, "file")} · +${stats.known_additions} −${stats.known_deletions}`;
  node.dataset.state = stats.state;
  node.title = stats.error ? "Not counted: " + stats.error : "";
  node.textContent = stats.state === "ready" ? counted
    : stats.state === "incomplete" ? `${counted} (${plural(stats.unknown_files, "file")} not counted)`
    : stats.state === "computing" ? `counting… ${stats.processed_files}${Number.isInteger(stats.total_files) ? " of " + stats.total_files : ""} files`
    : "";
}

function projectCommitRow(commit) {
  const short = commit.identity.slice(0, 7);
  const stats = el("span", { className: "history-stats" });
  if (session.statistics.has(commit.identity)) showStatistics(stats, session.statistics.get(commit.identity));
  return commitRow({ id: commit.identity, short, subject: commit.subject, author: commit.author, time: commit.timestamp,
                     onToggle: (details) => commitFiles(commit.identity, short, details, 0),
                     actions: [compareButton(commit.identity, short)], stats });
}

async function commitFiles(commit, short, details, offset) {
  let answer;
  try {
    answer = await explorer.request("explorer.history.files", { generation: session.generation, commit, offset });
  } catch (error) {
    details.append(el("p", { className: "history-error", text: sentence("Its files could not be read", error) }));
    return;
  }
  const page = answer.page || {};
  const list = details.querySelector("ul") || details.appendChild(el("ul", { attrs: { "aria-label": `Files of ${short}` } }));
  const rows = (page.files || []).map((file) => fileRow(file.new_path || file.old_path || "", file.status,
                                                        () => openHistorical(commit, file.index, "diff"),
                                                        () => openHistorical(commit, file.index, "file"), short));
  list.append(...rows);
  // "More files" gives its place to the first of them, the keyboard too if it had it.
  const more = details.querySelector(".history-more-files");
  if (more) {
    const first = rows.length ? rows[0].querySelector(".history-file-name") : null;
    const keyboard = document.activeElement === more;
    more.remove();
    keys.keep(first);
    if (keyboard && first) first.focus();
  }
  if (page.next_offset !== null && page.next_offset !== undefined) {
    details.append(el("button", { className: "history-more-files", text: "More files", attrs: { type: "button", tabindex: "-1" },
                                  on: { click: () => commitFiles(commit, short, details, page.next_offset) } }));
  }
}

// The second-window content of a ticket arrives with this window's next active-file notice.
function secondWindow() {
  const channel = secondaryUi();
  if (!secondWindowFollowed) {
    secondWindowFollowed = true;
    channel.events.on("ui.host.activeFile.changed", activeFileChanged);
  }
  return channel;
}

function awaitHandoff(commit, index) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      handoff = null;
      reject(new Error("the historical file did not arrive"));
    }, HANDOFF_WAIT_MS);
    handoff = { commit, index, resolve: (content) => { clearTimeout(timer); resolve(content); } };
  });
}

function activeFileChanged(params) {
  const content = params && params.secondaryContent;
  if (!handoff || !content || content.kind !== "historicalDiff" || content.commitId !== handoff.commit ||
      content.fileIndex !== handoff.index) return;
  const { resolve } = handoff;
  handoff = null;
  resolve(content);
}

function sideText(side) {
  return side && side.state === "text" && typeof side.text === "string" ? side.text : "";
}

function sideNote(side, at) {
  if (!side || side.state === "text") return "";
  if (side.state === "absent") return ` (not there ${at})`;
  return ` (${side.state} ${at}: not shown)`;
}

// The tab that shows the second window's content: closed by the person, the window's foreground and
// content go with it.
let secondWindowTab = null;

function secondWindowClosed(key) {
  if (secondWindowTab !== key) return;
  secondWindowTab = null;
  secondWindow().request("ui.host.clientForeground.clear").catch((error) => console.warn("the second window's content stays:", error));
}

async function openHistorical(commit, index, mode) {
  const short = commit.slice(0, 7);
  try {
    const { ticket } = await explorer.request("explorer.history.prepareOpen", { generation: session.generation, commit, index });
    const arriving = awaitHandoff(commit, index);
    try {
      await secondWindow().request("ui.host.history.open", { clientInstanceId: identity.clientInstanceId,
                                                            clientRole: "secondary", ticket });
    } catch (error) {
      arriving.catch(() => {});
      throw error;
    }
    const content = await arriving;
    const { original, modified } = content;
    const path = modified.path || original.path || "file";
    const parent = content.parentId ? content.parentId.slice(0, 7) : null;
    const key = (mode === "file" ? "history-file:" : "history:") + `${commit}:${index}`;
    secondWindowTab = key;
    const onClosed = () => secondWindowClosed(key);
    if (mode === "file") {
      const side = modified.state === "absent" ? original : modified;
      await services.editor.openReadOnly({ key, onClosed, title: `${baseName(path)} @ ${short}`,
                                           content: sideText(side), path,
                                           note: `${path} as of commit ${short}` +
                                                 (modified.state === "absent" ? " (deleted by it; shown as before)" : sideNote(side, "at " + short)) });
    } else {
      await services.editor.openDiff({ key, onClosed, title: `${baseName(path)} (${short})`,
                                       original: { content: sideText(original), path }, modified: { content: sideText(modified), path },
                                       note: `${path}: left ${parent ? "the parent " + parent : "nothing (first commit)"}` +
                                             sideNote(original, "before") + `, right commit ${short}` + sideNote(modified, "after") });
    }
  } catch (error) {
    handoff = null;
    failed(sentence("The file could not be opened at " + short, error));
  }
}

// ---------------------------------------------------------------------------- one file's history

async function showFile(abs) {
  const rel = relOf(project, abs);
  if (!rel) {
    failed("Only files of the project have a history here.");
    return;
  }
  services.layout.showSideView("history");
  fileView = { rel, commits: [], complete: false, stopped: false, capped: false, loading: false };
  report("", "");
  render({ fresh: true });
  await moreOfFile();
}

async function moreOfFile() {
  const view = fileView;
  if (!view || view.complete || view.loading) return;
  view.loading = true;
  const limit = Math.min(view.commits.length + FILE_PAGE, MAX_FILE_COMMITS);
  try {
    // The newest `limit` commits again: the rows shown stay, the ones past them are added.
    const answer = await explorer.request("explorer.git.fileHistory", { path: view.rel, limit });
    if (fileView !== view) return;
    view.commits = answer.commits || [];
    view.capped = answer.complete !== true && limit >= MAX_FILE_COMMITS;
    view.complete = answer.complete === true || view.capped;
  } catch (error) {
    view.complete = true;
    view.stopped = true;
    failed(sentence(`The history of ${view.rel} could not be read`, error));
  } finally {
    view.loading = false;
  }
  if (fileView === view) render();
}

async function textAt(rel, ref) {
  const answer = await explorer.request("explorer.git.fileText", { path: rel, ref });
  return answer.found ? answer.content : null;
}

// The file before a commit is the file at the next older commit of its list (none past the first).
async function fileCommit(index, mode) {
  const view = fileView;
  const commit = view.commits[index];
  try {
    if (index + 1 >= view.commits.length && !view.complete) await moreOfFile();
    const abs = absOf(project, view.rel);
    const after = await textAt(view.rel, commit.hash);
    if (mode === "file") {
      await services.editor.openReadOnly({ key: `file-history-file:${view.rel}:${commit.hash}`,
                                           title: `${baseName(view.rel)} @ ${commit.shortHash}`, content: after ?? "",
                                           path: abs, note: `${view.rel} as of commit ${commit.shortHash}` +
                                                            (after === null ? " (not there: deleted by it)" : "") });
      return;
    }
    const older = view.commits[index + 1];
    const before = older ? await textAt(view.rel, older.hash) : null;
    await services.editor.openDiff({ key: `file-history:${view.rel}:${commit.hash}`,
                                     title: `${baseName(view.rel)} (${commit.shortHash})`,
                                     original: { content: before ?? "", path: abs }, modified: { content: after ?? "", path: abs },
                                     note: `${view.rel}: left ${older ? "as of " + older.shortHash : "nothing (added here)"}, ` +
                                           `right commit ${commit.shortHash}` });
  } catch (error) {
    failed(sentence(`${view.rel} could not be opened at ${commit.shortHash}`, error));
  }
}

function fileCommitRow(commit, index) {
  const row = commitRow({ id: commit.hash, short: commit.shortHash, subject: commit.summary, author: commit.author,
                          time: commit.date, onToggle: (details) => details.append(
                            el("ul", { attrs: { "aria-label": `Files of ${commit.shortHash}` } },
                               fileRow(fileView.rel, "modified", () => fileCommit(index, "diff"), () => fileCommit(index, "file"),
                                       commit.shortHash))),
                          actions: [compareButton(commit.hash, commit.shortHash)] });
  return row;
}

// ---------------------------------------------------------------------------- the view

const isCommit = (row) => row.classList.contains("history-commit");

// The list as the keys of a tree move through it: a commit's files are its children.
const commitRows = {
  isParent: isCommit,
  isOpen: (row) => row.getAttribute("aria-expanded") === "true",
  setOpen: (row, open) => { if ((row.getAttribute("aria-expanded") === "true") !== open) row.click(); },
  parentOf: (row) => (isCommit(row) ? null : row.closest(".history-row").querySelector(":scope > .history-commit")),
};

function showProject() {
  fileView = null;
  report("", "");
  if (!session.opened) openProject();
  else render({ fresh: true });
}

export function mount(element, given) {
  services = given;
  root = element;
  root.classList.add("history");
  nodes = {
    title: el("h2", { className: "history-title", text: "History" }),
    snapshot: el("p", { className: "history-snapshot", attrs: { hidden: true } }),
    compared: el("p", { className: "history-compared", attrs: { role: "status", hidden: true } }),
    projectButton: el("button", { className: "history-button", text: "Project History", attrs: { type: "button", hidden: true },
                                  on: { click: showProject } }),
    list: el("ul", { className: "history-list", attrs: { "aria-label": "Commits" } }),
    end: el("p", { className: "history-end" }),
  };
  root.append(el("div", { className: "history-toolbar" }, nodes.title, nodes.projectButton,
                     el("button", { className: "history-button", text: "Refresh", attrs: { type: "button" },
                                    on: { click: () => (fileView ? showFile(absOf(project, fileView.rel)) : openProject()) } })),
              nodes.snapshot, messageNode, nodes.compared, nodes.list, nodes.end);
  keys = listKeys(nodes.list, { rows: ".history-commit, .history-file-name, .history-more-files", actions: ".history-action",
                                tree: commitRows });
  root.dataset.state = "idle";
  root.addEventListener("scroll", () => {
    if (root.scrollHeight - root.scrollTop - root.clientHeight < NEAR_END_PX) more();
  });
  root.addEventListener("view-shown", (event) => {
    if (!fileView && !session.opened && project) openProject();
    else fillViewport();
    // Shown by a key, the view gives the keyboard to the commits, to their first row once it comes.
    if (event.detail && event.detail.focus && !keys.focus()) {
      nodes.list.tabIndex = -1;
      nodes.list.focus();
    }
  });
  explorer.events.on("explorer.history.updated", historyUpdated);
  // A history session lives on its connection: a new one (a restarted worker too) has none, so the
  // list is opened again, at once when it shows and else when it is next shown.
  explorer.events.on("connect", ({ reconnect }) => {
    if (!reconnect || !session.opened) return;
    session = newSession();
    if (!root.hidden && !fileView) openProject();
  });
  services.editor.addTabMenuItem({ label: "File History", when: (tab) => tab.kind === "file",
                                   run: (tab) => showFile(tab.path) });
  services.commands.register({ id: "git.fileHistory", title: "Git: File History",
                               run: () => { const path = services.editor.activePath(); if (path) showFile(path); } });
  services.project.onChange((path) => {
    project = path;
    session = newSession();
    nodes.compared.hidden = true;
    if (!root.hidden && !fileView) openProject();
  });
}
