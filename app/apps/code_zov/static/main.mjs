// The IDE page: the frame and its views, wired to each other through the services they are given and
// to the project the editor's connect state names.
import * as commands from "./commands.mjs";
import { bindToProject, editor as editorChannel, holdRequests, onServerState, onWorkerState, openChannels, tellShell, ui,
         workerAwayState } from "./connection.mjs";
import { baseName, whenIdle } from "./dom.mjs";
import * as hostEditor from "./host_editor.mjs";
import * as layout from "./layout.mjs";
import * as palette from "./palette.mjs";
import * as preferences from "./preferences.mjs";
import * as textmate from "./textmate.mjs";
import * as theme from "./theme.mjs";
import * as codeInspector from "./views/code_inspector.mjs";
import * as editor from "./views/editor.mjs";
import { startProjectScripts } from "./views/editor/project_scripts.mjs";
import * as explorer from "./views/explorer.mjs";
import * as extensions from "./views/extensions.mjs";
import * as gotoFile from "./views/goto_file.mjs";
import * as history from "./views/history.mjs";
import * as problems from "./views/problems.mjs";
import * as projects from "./views/projects.mjs";
import * as review from "./views/review.mjs";
import * as run from "./views/run.mjs";
import * as scm from "./views/scm.mjs";
import * as search from "./views/search.mjs";
import * as settings from "./views/settings.mjs";
import * as sidebar from "./views/sidebar.mjs";
import * as statusBar from "./views/status_bar.mjs";
import * as terminal from "./views/terminal.mjs";

const $ = (id) => document.getElementById(id);
const FIRST_SCREEN_WAIT_MS = 5000;
const IDLE_WAIT_MS = 2000;
const AFTER_FIRST_SCREEN_MS = 500;
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// After the frame that draws what is there now, and the one after it, so that what is drawn is on
// the screen and answers the user before a long task runs.
const framesDrawn = () => new Promise((resolve) => {
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)));
});
const page = $("ide");

// The first screen comes from this window's boot snapshot, asked for once as the page starts (the app
// builds one snapshot for a burst of windows and lays each window's own state over it): the editor's
// project and tabs (or that the project's folder is gone), the tree's open folders, open and active
// files and watcher, the preferences, the run profiles' state and the code inspector's last result. Each view's notifications keep it current
// afterwards; a view whose part is missing (the snapshot could not be read) asks for it itself.
const boot = ui.request("ui.host.bootSnapshot.get").then((answer) => (answer && answer.snapshot) || null, (error) => {
  console.warn("the boot snapshot could not be read:", error);
  return null;
});

// What a view may use of the page and of the other views.
const projectListeners = [];
const services = {
  commands,
  layout,
  statusBar,
  boot,
  editor: {
    openFile: (path, at, options) => editor.openFile(path, at, options),
    jumpToLine: (path, line) => editor.jumpToLine(path, line),
    expectOpen: () => editor.expectOpen(),
    takeTypedAhead: () => editor.takeTypedAhead(),
    openReadOnly: (options) => editor.openReadOnly(options),
    openDiff: (options) => editor.openDiff(options),
    activePath: () => editor.activePath(),
    frontPath: () => editor.frontPath(),
    frontGone: () => editor.frontGone(),
    openPaths: () => editor.openPaths(),
    selectedText: () => editor.selectedText(),
    cursor: () => editor.cursor(),
    addToolbarButton: (options) => editor.addToolbarButton(options),
    addTabMenuItem: (item) => editor.addTabMenuItem(item),
    refreshBaselines: () => editor.refreshBaselines(),
    openChanges: (path, line) => editor.openChanges(path, line),
    compareWithDisk: (path) => editor.compareWithDisk(path),
    readAgain: () => editor.reopenAll(),
    monaco: () => editor.monacoApi(),
    renamed: (from, to) => editor.renamed(from, to),
    deleted: (path) => editor.deleted(path),
    diskChanged: (path, content, base) => editor.diskChanged(path, content, base),
    hasUnsavedChanges: (path) => editor.hasUnsavedChanges(path),
    recentPaths: () => editor.recentPaths(),
  },
  explorer: {
    refreshGit: () => explorer.refreshGit(),
  },
  terminal: {
    addTab: (tab) => terminal.addTab(tab),
    showShell: (shellId) => terminal.showShell(shellId),
  },
  sidebar: {
    reveal: (hostId, state) => sidebar.reveal(hostId, state),
    openUrl: (options) => sidebar.openUrl(options),
    presentedHost: () => sidebar.presentedHost(),
  },
  project: {
    path: null,
    // Whether the page was told which project it shows (none is an answer too).
    told: false,
    // fn(path) for the project shown and each later one.
    onChange(fn) {
      projectListeners.push(fn);
      if (this.path) fn(this.path);
    },
  },
};

layout.mount(page);
statusBar.mount($("status-bar"));
projects.mount($("projects"), { notice: $("project-notice"), edited: () => editor.editedHere(),
                                covers: [...document.querySelectorAll(".ide-main > :not(#projects)")] });
// The views, each in its place of the frame: side views in activity-bar order, then the panel's tabs.
terminal.mount(layout.addPanel({ id: "terminal", title: "Terminal", keys: ["Ctrl+`"], toggle: true }), services);
explorer.mount(layout.addSideView({ id: "explorer", title: "Explorer", symbol: "❐", keys: ["Ctrl+Shift+E"] }), {
  onOpenFile: (path, options) => editor.openFile(path, null, options),
  onShow: () => layout.showSideView("explorer"),
  onGitStatus: (status) => {
    statusBar.git(status);
    editor.refreshBaselines();
  },
  onGitChanges: (statuses) => statusBar.changes(statuses),
  editor: services.editor,
  onFilesChanged: () => gotoFile.filesChanged(),
});
search.mount(layout.addSideView({ id: "search", title: "Search", symbol: "⌕" }), services);
gotoFile.mount(services);
scm.mount(layout.addSideView({ id: "scm", title: "Source Control", symbol: "⎇", keys: ["Ctrl+Shift+G"] }), services);
history.mount(layout.addSideView({ id: "history", title: "History", symbol: "◷" }), services);
review.mount(layout.addSideView({ id: "review", title: "Review", symbol: "✎" }), services);
sidebar.mount(layout.sidebarElement(), services);
run.mount(layout.addSideView({ id: "run", title: "Run", symbol: "▷", keys: ["Ctrl+Shift+D"] }), services);
extensions.mount(layout.addSideView({ id: "extensions", title: "Extensions", symbol: "⊞", keys: ["Ctrl+Shift+X"] }), services);
settings.mount(layout.addSideView({ id: "settings", title: "Settings", symbol: "⚙", keys: ["Ctrl+,"] }), services);
problems.mount(layout.addPanel({ id: "problems", title: "Problems", keys: ["Ctrl+Shift+M"] }), services);
codeInspector.mount(layout.addPanel({ id: "inspector", title: "Code Inspector" }), services);
palette.mount({ editorActions: () => editor.editorActions() });
hostEditor.register();
layout.restore();

// The user's settings and theme, applied to this window's editor and terminals as any window changes them.
preferences.onChange((current) => editor.applySettings(preferences.editorSettings(current)));
const settingsRead = preferences.load(boot.then((snapshot) => snapshot && {
  preferences: snapshot.host_state && snapshot.host_state.preferences,
  watcher: snapshot.explorer_bootstrap && snapshot.explorer_bootstrap.watcher_config,
})).catch((error) => console.warn("the settings could not be read:", error));

let restored = false;
let shown = null;
// The run of the server the window first showed its project from.
let serverRun = null;
// The first screen is shown once the restored tabs are drawn (or a while after the page started, when
// a file is slow to open or the window has no project). What comes after it (the terminal, the
// grammars, the project's scripts) waits for it, as it would slow the first file, and half a second
// more, about as long as a person takes to act on what it shows; then it starts one piece at a time,
// each when the page is next idle: a click or a key right after the file shows is answered at once,
// not after all of them.
let tabsSettled;
const firstScreen = Promise.race([new Promise((resolve) => { tabsSettled = resolve; }), delay(FIRST_SCREEN_WAIT_MS)]);
let afterFirstScreen = firstScreen.then(() => delay(AFTER_FIRST_SCREEN_MS));
// The keys pressed so far wait for the file in front to be back, where the keyboard then is; after a
// switch, those pressed between the projects went, and the window says so.
commands.takeEarlyKeys(firstScreen).then((dropped) => { if (dropped) projects.keysDropped(dropped); });
function whenFirstScreenShown(work) {
  afterFirstScreen = afterFirstScreen.then(() => new Promise((resolve) => whenIdle(resolve, { timeout: IDLE_WAIT_MS })))
    .then(work).catch((error) => console.warn("the page could not finish starting:", error));
}
const editorReady = editor.mount($("editor"), {
  onProject: (project, state) => {
    services.project.told = true;
    // Another window switched the project, or a server started since in another folder answers now:
    // every panel starts afresh on the new one.
    if (shown && project && project !== shown) {
      if (state && state.serverRun !== serverRun) projects.newServerIn(shown, project);
      else projects.switchedElsewhere(shown, project);
      commands.keepNoKeysAcross();
      location.reload();
      return;
    }
    if (project && !shown) {
      projects.projectShown(project);
      serverRun = state && state.serverRun;
    }
    if (project) {
      shown = project;
      bindToProject(project);
      // Still this window's project, whatever a switch it heard of began: it sends again (the end of a
      // switch is not heard by a window away at the time).
      holdRequests(false);
    }
    // The same project told again (its state replayed after a reset) leaves the Projects panel as it is.
    const changed = page.dataset.project !== (project || "");
    page.dataset.project = project || "";
    document.title = project ? baseName(project) + " — Code" : "Code";
    tellShell({ type: "zov-title", title: document.title });
    $("project-name").textContent = project || "No project open";
    $("project-name").title = project || "";
    explorer.setProject(project);
    if (changed) projects.show(!project);
    if (project && services.project.path !== project) {
      services.project.path = project;
      for (const fn of projectListeners) fn(project);
    }
    if (project && !restored) {
      restored = true;
      // The file in front is asked for as soon as the project is known, while the editor still loads.
      const restoring = editor.restoreTabs().catch(() => {});
      tabsSettled(restoring.then(framesDrawn));
      whenFirstScreenShown(() => terminal.setProject(project));
      // The project's scripts for Go to Definition and the references.
      whenFirstScreenShown(() => editor.monacoApi().then((api) => startProjectScripts({ monaco: api, project, statusBar })));
    }
  },
  onStateChange: () => {
    statusBar.file(editor.activePath(), editor.activeDirty());
    sessionChanged();
  },
  onCursorMove: (position) => statusBar.cursor(position),
  onTabMovesFocus: (on) => statusBar.tabMovesFocus(on, () => editor.toggleTabMovesFocus()),
  onFileSaved: () => explorer.refreshGit(),
  // The theme is read while the editor loads, so that its first frame has the theme's colours.
  settingsRead: theme.prepare(settingsRead),
});
// The session as the app keeps it (the project, the file in front and whether it has unsaved edits),
// told a moment after it changes, so a burst of edits is one update.
const SESSION_UPDATE_MS = 500;
let sessionTimer = null;
let sessionTold = "";

function sessionChanged() {
  clearTimeout(sessionTimer);
  sessionTimer = setTimeout(() => {
    const session = { activeProject: services.project.path, currentPath: editor.activePath(), unsaved: editor.activeDirty() };
    const text = JSON.stringify(session);
    if (!session.activeProject || text === sessionTold) return;
    sessionTold = text;
    ui.request("ui.host.session.update", { ...session, updatedAt: new Date().toISOString() })
      .catch((error) => { sessionTold = ""; console.warn("the session could not be kept:", error); });
  }, SESSION_UPDATE_MS);
}

// Once drawn, the page says where its first screen came from: "snapshot", or "views" (each asked).
boot.then((snapshot) => {
  if (snapshot) {
    editor.bootFrom(snapshot.editor_ssot);
    const host = snapshot.host_state || {};
    if (host.activeProject && host.activeProjectMessage) projects.showMissing(host.activeProjectMessage);
    explorer.bootFrom(snapshot.explorer_bootstrap, host.openState);
    codeInspector.bootFrom(snapshot.code_inspector, snapshot.editor_ssot && snapshot.editor_ssot.project);
  }
  page.dataset.boot = snapshot ? "snapshot" : "views";
});
editor.monacoApi().then((api) => {
  theme.start(api, (colours) => terminal.setTheme(colours));
  whenFirstScreenShown(() => textmate.start(api));
});
editorReady.catch((error) => {
  $("editor").dataset.state = "failed";
  $("editor").append(document.createTextNode("The editor could not be loaded: " + error.message));
});

$("projects-button").addEventListener("click", () => projects.show($("projects").hidden));
commands.register({ id: "projects.show", title: "View: Projects", run: () => projects.show(true) });

// A switch made in any window: every window of the app sends nothing more on the project it shows, and
// loads the new one once the switch is done (header, tabs, tree, Source Control and terminals afresh).
editorChannel.events.on("editor.project.switching", (notice) => {
  if (shown && notice.displayPath !== shown) holdRequests(true);
});
editorChannel.events.on("editor.project.switched", (notice) => {
  if (shown && notice.displayPath && notice.displayPath !== shown) {
    projects.switchedElsewhere(shown, notice.displayPath);
    commands.keepNoKeysAcross();
    location.reload();
  } else {
    holdRequests(false);
  }
});

statusBar.connection("connecting…");
editorChannel.events.on("editor.adapter.state", (state) => statusBar.adapter(state));
editorChannel.events.on("connect", () => { page.dataset.connection = "online"; statusBar.connection("connected"); });
// While the connection is down: what the app shell says of the worker, when it waits for the person
// (Start again), else that the page reconnects.
const WORKER_AWAY = { stopped: "worker stopped", failed: "worker failed" };
const connectionLost = () => statusBar.connection(WORKER_AWAY[workerAwayState()] || "reconnecting…");
editorChannel.events.on("disconnect", () => { page.dataset.connection = "offline"; connectionLost(); });
onWorkerState(() => { if (!editorChannel.connected) connectionLost(); });
editorChannel.events.on("connect_error", (error) => {
  page.dataset.connection = "refused";
  statusBar.connection("not connected: " + error.message);
});
// While the page waits for the server: whether anything answers at its address, and whether that is
// the server (the page sends nothing to anything else).
onServerState((state) => {
  if (editorChannel.connected) return;
  page.dataset.connection = state === "other" ? "other" : "offline";
  if (state === "other") statusBar.connection("not connected: something else answers at this address");
  else connectionLost();
});
// The keyboard left the page for the app shell around it (its Start again, which goes once pressed):
// the shell gives it back, to where it was.
let lastFocused = null;
document.addEventListener("focusin", (event) => { lastFocused = event.target; });
window.addEventListener("zov-keyboard-back", () => {
  const at = document.activeElement;
  if ((!at || at === document.body) && lastFocused && lastFocused.isConnected) lastFocused.focus({ preventScroll: true });
});
// Every view has subscribed to the channels it follows: they connect now.
openChannels();

// What the page's tests and benchmarks reach as the page holds it: the page runs as one bundle
// (scripts/vendor), whose modules they cannot import one by one.
export { editor, explorer, identity, ui } from "./connection.mjs";
export { bufferGet } from "./store.mjs";
export { openChanges } from "./views/editor.mjs";
