// The projects panel over "/ui_ipc": the recent projects, each opened (asked first when it replaces the
// active project), removed from the list with its saved state, or, the active one, reset; and a folder
// path, prepared, confirmed when it replaces an active project, then committed. An open switches every
// namespace and every window of the app, so the page starts afresh afterwards; the question says what
// unsaved edits the switch leaves as drafts, and a window another one switched says so, with a way
// back. A repository cloned here (a job of the git service, followed and cancellable) is then opened
// the same way.
import * as commands from "../commands.mjs";
import { explorer, ui } from "../connection.mjs";
import { answerButtons, confirm } from "../dialog.mjs";
import { baseName, el } from "../dom.mjs";
import { plural } from "../plural.mjs";
import { jobProgressText, sentence } from "./scm/common.mjs";

const TERMINAL = new Set(["succeeded", "failed", "cancelled"]);
// The project this window is switching to itself, across the reload that follows.
const OWN_SWITCH_KEY = "zov.projects.ownSwitch";
// The project another window (or a new server, `server`) switched away from, told here once the new
// one is shown: { from, server }.
const SWITCHED_KEY = "zov.projects.switchedElsewhere";
// How long the window says so, while the person does nothing else.
const SWITCHED_NOTICE_MS = 15_000;

let root = null;
let list = null;
let message = null;
let confirmBox = null;
let cloneNodes = null;
// The clone running: { url, destination, id (once its start is answered), early: its reports before that }.
let cloning = null;
// The files whose unsaved edits were typed in this window, as the editor tells them.
let editedHere = () => [];
let noticeNode = null;
let folderField = null;
// What the panel covers while it is shown (the editor, the panel below it), and where the keyboard
// was before it showed.
let covered = [];
let keyboardWas = null;
// The project the panel goes back to once put away; with none, it stays.
let behind = null;

function say(text, kind = "info") {
  message.textContent = text;
  message.dataset.kind = kind;
}

// Why an open was refused, as a sentence.
const REFUSALS = {
  invalid_path: (path) => "Not a valid folder path: " + path,
  path_missing: (path) => "Folder not found: " + path,
  not_in_history: (path) => "Not a recent project: " + path,
  sidecar_missing: (path) => "The project's saved state is missing: " + path,
};

function opened(result, path) {
  if (result && result.ok === false) {
    sessionStorage.removeItem(OWN_SWITCH_KEY);
    const reason = result.reason || result.error || "";
    say(REFUSALS[reason] ? REFUSALS[reason](path) : "Not opened: " + (reason || "refused"), "error");
    return;
  }
  commands.keepNoKeysAcross();
  location.reload();
}

// Asked of the worker in this window: the switch it announces to every window is this window's own.
async function switching(path, ask) {
  sessionStorage.setItem(OWN_SWITCH_KEY, path);
  try {
    return await ask();
  } catch (error) {
    sessionStorage.removeItem(OWN_SWITCH_KEY);
    throw error;
  }
}

// The question before a switch: the unsaved edits typed in this window and those of the others (the
// worker's drafts of the other files), which the switch keeps as drafts.
async function switchQuestion(path) {
  const mine = new Set(editedHere());
  const own = mine.size;
  let others = 0;
  try {
    const listed = await explorer.request("explorer.review.list", { lightweight: true });
    const entries = listed && Array.isArray(listed.entries) ? listed.entries : [];
    others = entries.filter((entry) => entry && typeof entry.path === "string" && !mine.has(entry.path)).length;
  } catch {
    // Unknown: the question says what this window knows.
  }
  const question = "Switch the project to " + path + "?";
  if (!own && !others) return question;
  const held = own && others ? `This window holds ${plural(own, "unsaved edit")} and other windows ${others}`
    : own ? `This window holds ${plural(own, "unsaved edit")}` : `Other windows hold ${plural(others, "unsaved edit")}`;
  return `${question} ${held}; ${own + others === 1 ? "it is kept as a draft" : "they are kept as drafts"}.`;
}

async function refresh() {
  list.replaceChildren(el("li", { className: "muted", text: "Loading recent projects…" }));
  let answer;
  try {
    answer = await ui.request("ui.host.projects.list");
  } catch (error) {
    list.replaceChildren(el("li", { className: "muted", text: "Recent projects are not available: " + error.message }));
    return;
  }
  const entries = answer && Array.isArray(answer.data) ? answer.data : [];
  if (!entries.length) {
    list.replaceChildren(el("li", { className: "muted", text: "No recent projects." }));
    return;
  }
  const active = entries.some((entry) => entry.is_active);
  list.replaceChildren(...entries.map((entry) => {
    const name = entry.label || entry.path;
    const action = entry.is_active
      ? el("button", { className: "link projects-action", text: "Reset", attrs: { type: "button",
                       "aria-label": "Reset " + name, title: "Forget the project's recent files, tracked jobs and comparison" },
                       on: { click: () => resetProject(entry.path, name) } })
      : el("button", { className: "link projects-action", text: "Remove", attrs: { type: "button",
                       "aria-label": "Remove " + name, title: "Remove from the recent projects with its saved state" },
                       on: { click: () => removeProject(entry.path, name) } });
    return el("li", { attrs: { "data-path": entry.path } },
      el("button", { className: "link projects-open", text: name, attrs: { type: "button", title: entry.path },
                     on: { click: () => openRecent(entry.path, active && !entry.is_active) } }),
      el("span", { className: "muted", text: " " + entry.path + (entry.is_active ? " (active)" : "") +
                                             (entry.draft_count ? ` · ${plural(entry.draft_count, "draft")}` : "") }),
      " ", action);
  }));
}

// Asks in the panel whether to go on, the keyboard on the answers; answers true or false.
function askInPanel(question, label) {
  return new Promise((resolve) => {
    const answer = (value) => {
      confirmBox.replaceChildren();
      resolve(value);
    };
    say("");
    confirmBox.replaceChildren(el("span", { text: question + " " }),
                               ...answerButtons([[label, () => answer(true)], ["Cancel", () => answer(false)]],
                                                { asker: document.activeElement }));
    confirmBox.querySelector("button").focus();
  });
}

async function openRecent(path, replacesActive) {
  confirmBox.replaceChildren();
  if (replacesActive && !(await askInPanel(await switchQuestion(path), "Switch"))) {
    say("Cancelled.");
    return;
  }
  say("Opening " + path + "…");
  try {
    opened(await switching(path, () => ui.request("ui.host.projects.open", { path })), path);
  } catch (error) {
    say(error.message, "error");
    refresh();
  }
}

async function removeProject(path, name) {
  if (!(await confirm("Remove " + name + "?", "Remove " + path + " from the recent projects and forget its saved " +
                      "state (recent files, terminals, drafts). The folder itself is not touched.", "Remove"))) return;
  try {
    await ui.request("ui.host.projects.remove", { path });
    say("Removed " + path + " from the recent projects.");
  } catch (error) {
    say(error.message, "error");
  }
  refresh();
}

async function resetProject(path, name) {
  if (!(await confirm("Reset " + name + "?", "Forget the recent files, tracked jobs and comparison of " + path +
                      ". Files and drafts stay.", "Reset"))) return;
  try {
    await ui.request("ui.host.projects.reset", { path });
    say("The project's history was reset.");
  } catch (error) {
    say(error.message, "error");
  }
  refresh();
}

async function decide(ticket, action, path) {
  confirmBox.replaceChildren();
  try {
    const request = () => ui.request("ui.host.project.directory", { action, ticket });
    const result = action === "commit" ? await switching(path, request) : await request();
    if (action === "commit") opened(result, path);
    else say("Cancelled.");
  } catch (error) {
    say(error.message, "error");
  }
}

async function openFolder(directory) {
  say("Checking " + directory + "…");
  confirmBox.replaceChildren();
  let prepared;
  try {
    prepared = await ui.request("ui.host.project.directory", { action: "prepare", directory });
  } catch (error) {
    say(error.message, "error");
    return;
  }
  if (!prepared.requiresConfirmation) {
    await decide(prepared.ticket, "commit", prepared.path);
    return;
  }
  const go = await askInPanel(await switchQuestion(prepared.path), "Switch");
  await decide(prepared.ticket, go ? "commit" : "cancel", prepared.path);
}

function showClone(text) {
  cloneNodes.progress.hidden = !text;
  cloneNodes.progress.textContent = text;
  cloneNodes.cancel.hidden = !(cloning && cloning.id);
  cloneNodes.submit.disabled = cloning !== null;
}

function cloneProgress(job) {
  if (cloning && !cloning.id) {
    cloning.early.push(job);
    return;
  }
  if (!cloning || job.id !== cloning.id) return;
  if (!TERMINAL.has(job.status)) {
    showClone(`Cloning ${cloning.url}…${jobProgressText(job)}`);
    return;
  }
  const ended = cloning;
  cloning = null;
  showClone("");
  if (job.status === "succeeded") openFolder((job.result && job.result.root) || ended.destination);
  else if (job.status === "cancelled") say("Clone cancelled.");
  else say(sentence("Clone failed", job.error || job.message), "error");
}

async function startClone(url, destination) {
  if (cloning) return;
  if (!url || !destination) {
    say("Give the repository's URL and the folder to clone it into.", "error");
    return;
  }
  say("");
  cloning = { url, destination, id: null, early: [] };
  showClone(`Cloning ${url}…`);
  try {
    const started = await explorer.request("explorer.git.clone", { url, destination });
    cloning.id = started.opId;
    showClone(cloneNodes.progress.textContent);
    for (const job of cloning.early.splice(0)) cloneProgress(job);
  } catch (error) {
    cloning = null;
    showClone("");
    say(sentence("Clone failed", error), "error");
  }
}

async function cancelClone() {
  if (!cloning || !cloning.id) return;
  try {
    await explorer.request("explorer.git.cancelJob", { jobId: cloning.id, reason: "cancelled by the user" });
    if (cloning) showClone("Cancelling the clone…");
  } catch (error) {
    say(sentence("The clone could not be cancelled", error), "error");
  }
}

function cloneSection() {
  const url = el("input", { attrs: { type: "text", name: "url", placeholder: "https://example.com/repository.git",
                                     "aria-label": "Repository URL", autocomplete: "off", spellcheck: "false" } });
  const folder = el("input", { attrs: { type: "text", name: "destination", placeholder: "/path/to/new/folder",
                                        "aria-label": "Folder to clone into", autocomplete: "off", spellcheck: "false" } });
  cloneNodes = {
    submit: el("button", { text: "Clone", attrs: { type: "submit" } }),
    cancel: el("button", { text: "Cancel", attrs: { type: "button", hidden: true, title: "Cancel the running clone" },
                           on: { click: cancelClone } }),
    progress: el("p", { className: "projects-clone-progress", attrs: { role: "status", hidden: true } }),
  };
  const form = el("form", { className: "projects-clone", attrs: { hidden: true, "aria-label": "Clone Repository" },
                            on: { submit: (event) => {
                              event.preventDefault();
                              startClone(url.value.trim(), folder.value.trim());
                            } } },
                  url, folder, cloneNodes.submit, cloneNodes.cancel, cloneNodes.progress);
  const toggle = el("button", { text: "Clone Repository…", attrs: { type: "button", "aria-expanded": "false" },
                                on: { click: () => {
                                  form.hidden = !form.hidden;
                                  toggle.setAttribute("aria-expanded", String(!form.hidden));
                                  if (!form.hidden) url.focus();
                                } } });
  explorer.events.on("explorer.job.progress", cloneProgress);
  return [toggle, form];
}

// Another window switched the app's project from `from` to `to`: this window, about to show `to`,
// says so once it does, unless the switch was its own.
export function switchedElsewhere(from, to) {
  const own = sessionStorage.getItem(OWN_SWITCH_KEY);
  if (own === to) return;
  sessionStorage.setItem(SWITCHED_KEY, JSON.stringify({ from }));
}

// A server started since in another folder answers this window, with `to` open: it says so once it shows it.
export function newServerIn(from, to) {
  sessionStorage.setItem(SWITCHED_KEY, JSON.stringify({ from, server: true }));
}

// The project this window shows: the switch another window or a new server made to it is told, with a way back.
export function projectShown(project) {
  behind = project;
  sessionStorage.removeItem(OWN_SWITCH_KEY);
  let switched = null;
  try {
    switched = JSON.parse(sessionStorage.getItem(SWITCHED_KEY) || "null");
  } catch {
    // A value this page did not write: nothing to tell.
  }
  sessionStorage.removeItem(SWITCHED_KEY);
  if (!(switched && typeof switched.from === "string" && switched.from !== project)) {
    noticeNode.hidden = true;
    return;
  }
  const back = () => {
    showNotice(null);
    show(true);
    openRecent(switched.from, true);
  };
  const what = switched.server ? `A new server was started on this port in ${project}.` : `Switched to ${project} in another window.`;
  showNotice([el("span", { text: what }),
              el("button", { text: "Back to " + baseName(switched.from), attrs: { type: "button", title: switched.from },
                             on: { click: back } })]);
}

// The keys pressed while the window went from one project to the next: typed for a file of the last
// one, none was typed into this one's.
export function keysDropped(count) {
  const told = noticeNode.hidden ? [] : [...noticeNode.children].filter((node) => !node.matches(".project-notice-dismiss"));
  const one = count === 1;
  showNotice([...told, el("span", { text: `${plural(count, "key")} pressed while the window changed projects ` +
                                          `${one ? "was" : "were"} not typed: ${one ? "it was" : "they were"} meant for ` +
                                          "a file of the last project." })]);
}

// The window's notice about a switch (`parts`, then a Dismiss), null to put it away. It passes at the
// person's next key or click elsewhere, or after a while unless it has the keyboard.
let noticeGone = null;
function showNotice(parts) {
  if (noticeGone) noticeGone();
  if (!parts) return;
  const elsewhere = (event) => { if (!noticeNode.contains(event.target)) gone(); };
  const gone = () => {
    noticeNode.hidden = true;
    noticeGone = null;
    clearTimeout(timer);
    window.removeEventListener("keydown", elsewhere, true);
    window.removeEventListener("pointerdown", elsewhere, true);
  };
  noticeGone = gone;
  const timer = setTimeout(() => { if (!noticeNode.contains(document.activeElement)) gone(); }, SWITCHED_NOTICE_MS);
  window.addEventListener("keydown", elsewhere, true);
  window.addEventListener("pointerdown", elsewhere, true);
  noticeNode.replaceChildren(...parts, el("button", { text: "Dismiss", className: "project-notice-dismiss", attrs: { type: "button" },
                                                      on: { click: gone } }));
  noticeNode.hidden = false;
}

// `notice`: where the window says that another one switched the project; `edited()`: the files whose
// unsaved edits were typed in this window; `covers`: what the panel covers while it is shown.
export function mount(node, { notice, edited, covers = [] }) {
  root = node;
  noticeNode = notice;
  editedHere = edited;
  covered = covers;
  list = el("ul", { className: "list projects-list" });
  message = el("p", { className: "projects-message", attrs: { role: "status" } });
  confirmBox = el("div", { className: "projects-confirm" });
  const field = el("input", { attrs: { type: "text", name: "directory", placeholder: "/path/to/folder",
                                       "aria-label": "Folder path", autocomplete: "off", spellcheck: "false" } });
  folderField = field;
  const form = el("form", { className: "projects-folder", on: { submit: (event) => {
    event.preventDefault();
    if (field.value.trim()) openFolder(field.value.trim());
  } } }, field, el("button", { text: "Open folder", attrs: { type: "submit" } }));
  root.append(el("h2", { text: "Projects" }), list, el("h3", { text: "Open a folder" }), form, ...cloneSection(),
              confirmBox, message);
  // Esc puts the panel away (over a project), wherever the keyboard is while it is shown, unless a box
  // or a dialog over it took the key.
  window.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || root.hidden || !behind || event.defaultPrevented ||
        (event.target instanceof Element && event.target.closest("dialog[open], .pick"))) return;
    event.preventDefault();
    show(false);
  });
}

// Why the active project cannot be shown (its folder is gone), said where another is picked.
export function showMissing(text) {
  show(true);
  say(text, "error");
}

// What the panel covers takes no key while it is shown (nor Tab's way), and the page's keys act on
// the panel alone: the keyboard comes into the panel, and goes back where it was once the panel goes.
export function show(visible) {
  const wasShown = !root.hidden;
  root.hidden = !visible;
  for (const node of covered) node.inert = visible;
  commands.setFront(visible ? { leave: () => { if (behind) show(false); } } : null);
  if (visible) {
    if (!wasShown) keyboardWas = document.activeElement;
    if (!root.contains(document.activeElement)) folderField.focus();
    refresh();
  } else if (wasShown && keyboardWas && keyboardWas.isConnected && !root.contains(keyboardWas) &&
             (root.contains(document.activeElement) || document.activeElement === document.body)) {
    keyboardWas.focus();
  }
}
