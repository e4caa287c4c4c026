// The terminal panel: the project's terminals in tabs, each its own shell. The list is the project's
// as the worker keeps it, so every window of the project shows the same terminals and they come back
// after a reload; the first one is the project's own terminal, where Play runs files. "New Terminal"
// adds a terminal at the size the panel shows, × ends one (asking first when its shell runs a program,
// which would end with it), and a shell that ended offers a new terminal in its place. A tab a person picks becomes the project's active terminal; a tab's menu
// renames its terminal (so do F2 and a double click on the tab), ends its shell or removes it. After
// the worker was away (a server restart), the terminals whose shells went with it are one "Ended" tab
// that names each of them; their names and screens are kept with the window's layout until the tab is
// closed. The tabs of the project's terminals follow the order of the project's list.
import { REQUEST_TIMEOUT_MS, terminalSocket, ui } from "../connection.mjs";
import { ask, confirm, prompt } from "../dialog.mjs";
import { el, keepTabInView, scrollTabIntoView, scrollWithWheel } from "../dom.mjs";
import { showMenu } from "../menu.mjs";
import { layoutGet, layoutSet } from "../store.mjs";
import { EndedTerminals, endedName } from "./terminal/ended.mjs";
import { setTerminalTheme, TerminalTab } from "./terminal/tab.mjs";
import { loadXterm } from "./terminal/xterm.mjs";

const tabs = [];
// The one tab of the terminals that ended with the worker, or null.
let ended = null;
// Tabs other views show among the terminals (a run's output), kept apart from the project's shells.
const others = [];
let root = null;
let tabList = null;
let panes = null;
let notice = null;
let newButton = null;
let requests = null;
let active = null;
// The project whose terminals the panel shows, once xterm, which its tabs are made of, is loaded;
// the one to show while it could not be loaded, tried again once the worker is reached again.
let project = null;
let unloaded = null;
let creating = 0;
let requestIds = 0;
// A shell to show once its tab comes (one opened for another app arrives with the next list).
let wanted = null;

function say(text) {
  notice.textContent = text;
}

// One request of the panel's request channel, on a socket that shows no shell: acts on the active project.
async function request(method, params = {}) {
  const reply = await requests.timeout(REQUEST_TIMEOUT_MS)
    .emitWithAck("terminal:request", { id: String(++requestIds), method, params });
  if (!reply || reply.ok !== true) throw new Error((reply && reply.error) || "no answer");
  return reply.result;
}

// The shell goes from the project; one whose record is gone already (an ended terminal the page
// kept longer than the shells' records are kept) has gone.
async function removeShell(shellId) {
  try {
    await request("shell.remove", { shell_id: shellId });
  } catch (error) {
    if (error.message !== "Shell not found") throw error;
  }
}

function selectedKey() {
  return "terminalTab:" + project;
}

// Every tab of the panel: the project's terminals, the Ended tab, the other views'.
function allTabs() {
  return [...tabs, ...(ended ? [ended] : []), ...others];
}

function select(tab, focus = false) {
  active = tab;
  for (const other of allTabs()) {
    other.show(other === tab, focus);
    // The strip is one Tab stop, the tab in front; the arrows go along it.
    other.tab.tabIndex = other === tab ? 0 : -1;
  }
  if (tab) scrollTabIntoView(tab.head);
  root.dataset.state = tab ? tab.state : "none";
  if (tab && tab.shellId) layoutSet(selectedKey(), tab.shellId);
}

// A tab's new name; the tab shown, wider or narrower with it, stays in the strip's view.
function relabel(tab, label) {
  tab.setLabel(label);
  if (tab === active) keepTabInView(tab.head);
}

// The tab a person picks: its shell becomes the project's active terminal, for every window.
function pick(tab, focus = true) {
  select(tab, focus);
  if (tab.shellId && tab.state !== "closed") {
    request("shell.activate", { shell_id: tab.shellId }).catch((error) => say("Terminal: " + error.message + "."));
  }
}

// The tabs as the strip shows them.
function inStripOrder() {
  return [...tabList.querySelectorAll('[role="tab"]')].map((node) => allTabs().find((tab) => tab.tab === node)).filter(Boolean);
}

// The tab `step` places along the strip from the one in front, round from the end to the start.
function along(step) {
  const strip = inStripOrder();
  if (!strip.length) return null;
  const at = strip.indexOf(active);
  return strip[(Math.max(at, 0) + step + strip.length) % strip.length];
}

// Left and Right go along the tabs (Home and End to the first and the last), each shown as it is reached.
function stripKey(event) {
  const strip = inStripOrder();
  const at = strip.findIndex((tab) => tab.tab === event.target);
  const plain = !(event.ctrlKey || event.metaKey || event.altKey || event.shiftKey);
  const moves = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: strip.length - 1 };
  if (at < 0 || !plain || !(event.key in moves)) return;
  event.preventDefault();
  const to = strip[(moves[event.key] + strip.length) % strip.length];
  pick(to, false);
  to.tab.focus();
}

// What a terminal's name may hold, in characters, its blanks around it left out.
const TITLE_LIMIT = 16;

function titleProblem(text) {
  const length = [...text.trim()].length;
  return length > TITLE_LIMIT ? `A terminal name has at most ${TITLE_LIMIT} characters; this one has ${length}.` : "";
}

// The terminal's title, kept with the project's terminals; an empty one gives back its numbered name.
async function rename(tab) {
  if (!tab.shellId) return;
  const title = await prompt({ title: "Rename Terminal", label: "Terminal name", value: tab.label, action: "Rename",
                               check: titleProblem });
  if (title === null) return;
  try {
    const renamed = await request("shell.title", { shell_id: tab.shellId, title });
    reconcile(renamed.shell_list);
    say("");
  } catch (error) {
    say("The terminal could not be renamed: " + error.message + ".");
  }
}

function menu(tab, event) {
  showMenu(event, [
    { label: "Rename…", keys: "F2", run: () => rename(tab), disabled: !tab.shellId },
    { label: "Kill Terminal", run: () => tab.kill(), disabled: !tab.shellId || tab.state === "closed" },
    { label: "Close", run: () => close(tab) },
  ], "Actions of " + tab.label);
}

// A tab in the panel, bound to no shell yet.
function make(label) {
  const tab = new TerminalTab(label, {
    select: (chosen) => pick(chosen),
    close: (chosen) => close(chosen),
    restart: (ended) => restart(ended),
    rename: (chosen) => rename(chosen),
    menu: (chosen, event) => menu(chosen, event),
    replay: (shown) => request("shell.history", { shell_id: shown.shellId, ...shown.size() }),
    list: (shellList) => reconcile(shellList),
    state: (changed) => {
      if (changed.state === "closed") nameEnded(changed);
      if (changed === active) root.dataset.state = changed.state;
      if (changed === active && changed.shellId) layoutSet(selectedKey(), changed.shellId);
    },
  });
  tabList.append(tab.head);
  panes.append(tab.pane);
  tab.open();
  return tab;
}

// A terminal whose shell ended, however it ended (exit, Kill, the worker gone), takes the time it ended
// into its name: the terminals made after it are numbered after the live ones and may take its number.
function nameEnded(tab) {
  if (tab.endedNamed) return;
  tab.endedNamed = true;
  const taken = new Set(allTabs().filter((other) => other !== tab).map((other) => other.label));
  relabel(tab, endedName(tab.label, taken, tab.endedAt || new Date()));
}

function add(label) {
  const tab = make(label);
  tabs.push(tab);
  say("");
  return tab;
}

function remove(tab) {
  const index = tabs.indexOf(tab);
  if (index < 0) return;
  tabs.splice(index, 1);
  tab.dispose();
  if (active === tab) select(tabs[Math.min(index, tabs.length - 1)] || ended);
  if (!tabs.length && !ended) say("No terminal is open.");
}

// The terminals' tabs in the order of their heads in the page.
function inPageOrder() {
  tabs.sort((a, b) => (a.head.compareDocumentPosition(b.head) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
}

// The tabs of listed shells take the places they hold among themselves in the list's order (a tab
// that came with a later answer than its list's neighbours goes where the list puts it).
function followListOrder(shells) {
  const place = new Map(shells.map((shell, index) => [shell.id, index]));
  const listed = tabs.filter((tab) => place.has(tab.shellId));
  const wanted = [...listed].sort((a, b) => place.get(a.shellId) - place.get(b.shellId));
  if (wanted.every((tab, index) => tab === listed[index])) return;
  const markers = listed.map((tab) => {
    const marker = document.createComment("");
    tab.head.replaceWith(marker);
    return marker;
  });
  markers.forEach((marker, index) => marker.replaceWith(wanted[index].head));
  inPageOrder();
}

// The shell a run or another window asked to show, once this window has its tab.
function showWanted() {
  const tab = wanted && tabs.find((candidate) => candidate.shellId === wanted);
  if (!tab) return false;
  wanted = null;
  select(tab);
  return true;
}

// Terminals this window does not show yet (made in another window, or by Play) get a tab; every tab
// takes the title its shell has now. While a terminal of this window is being made, its own tab
// comes with the answer.
function reconcile(shellList) {
  const shells = (shellList && Array.isArray(shellList.shells)) ? shellList.shells : [];
  const waiting = creating > 0 || tabs.some((tab) => !tab.shellId);
  for (const shell of shells) {
    const shown = tabs.find((tab) => tab.shellId === shell.id);
    // An ended one keeps its name with its time, whatever a list made before it ended says.
    if (shown && !shown.endedNamed) relabel(shown, shell.display_label);
    else if (!waiting) add(shell.display_label).bind(shell.id);
  }
  followListOrder(shells);
  showWanted();
}

async function listShells() {
  try {
    return await request("shells.get");
  } catch (error) {
    say("The project's terminals could not be listed: " + error.message + ".");
    return null;
  }
}

// The panel's tabs once it has listed the project's terminals. A tab shown meanwhile (a run's, which
// Play brought forward) stays in front.
async function load() {
  const listed = await listShells();
  if (!listed) return;
  restoreEnded(listed);
  if (!listed.shells.length) {
    // The project's own terminal, made at the size the panel shows.
    const tab = add("Terminal");
    if (!active) select(tab);
    tab.bind("auto");
    return;
  }
  // The tab shown first, so it registers at the size it shows.
  const added = listed.shells.map((shell) => [add(shell.display_label), shell.id]);
  const wanted = layoutGet(selectedKey(), null) || listed.active_shell_id;
  if (!active) select((added.find(([, shellId]) => shellId === wanted) || added[0])[0]);
  for (const [tab, shellId] of added) tab.bind(shellId);
}

// Once the worker is back after being away: the tabs whose shells its list no longer holds (they ended
// with the server or the worker) join the one "Ended" tab (made in the place of the first of them),
// which names each and keeps its screen beside those an earlier restart ended. So restarts add no
// tabs, and the new run's terminals, numbered from 1 again, show no number twice.
const REJOIN_RETRY_MS = 1000;

async function rejoin() {
  const asked = project;
  const listed = await listShells();
  if (!listed) {
    // The worker may still be starting: asked again, or the terminals that ended would stay out of
    // the Ended tab, and their screens would not be kept.
    setTimeout(() => { if (project === asked && requests.connected) rejoin(); }, REJOIN_RETRY_MS);
    return;
  }
  const live = new Set(listed.shells.map((shell) => shell.id));
  const gone = tabs.filter((tab) => tab.shellId && !live.has(tab.shellId));
  if (gone.length) gather(gone);
  reconcile(listed);
}

function endedGroup() {
  return new EndedTerminals({ select: (group) => pick(group), close: (group) => closeEnded(group),
                              closeMember: (group, member) => closeEndedMember(group, member) });
}

function gather(gone) {
  const front = active === ended || gone.includes(active);
  if (!ended) {
    ended = endedGroup();
    gone[0].head.before(ended.head);
  }
  for (const tab of gone) {
    tabs.splice(tabs.indexOf(tab), 1);
    if (tab.state !== "closed") tab.end("The shell has ended.");
    ended.add(tab, tab === active);
  }
  // The oldest go first past the bound.
  for (const oldest of ended.members.slice(0, Math.max(0, ended.members.length - MAX_ENDED))) {
    ended.take(oldest);
    oldest.dispose();
  }
  keepEnded();
  if (front || !active) select(ended);
}

// What the Ended tab holds, with the window's layout: each terminal's shell id, name and screen.
const MAX_ENDED = 10;
const ENDED_SCREEN_CHARS = 20_000;

function endedKey() {
  return "endedTerminals:" + project;
}

function keepEnded() {
  layoutSet(endedKey(), ended ? ended.members.map((tab) => ({ shellId: tab.shellId, label: tab.label,
                                                              screen: tab.screenText(ENDED_SCREEN_CHARS) })) : null);
}

// The Ended tab as the window kept it (before a reload), first among the tabs; a shell the project
// lists is live and not among them.
function restoreEnded(listed) {
  const live = new Set(listed.shells.map((shell) => shell.id));
  const kept = layoutGet(endedKey(), null);
  const records = (Array.isArray(kept) ? kept : []).filter((record) => record && typeof record.label === "string" &&
    typeof record.screen === "string" && !live.has(record.shellId)).slice(-MAX_ENDED);
  if (!records.length || ended) return;
  ended = endedGroup();
  tabList.prepend(ended.head);
  for (const record of records) {
    const tab = make(record.label);
    // Named when it ended, before the reload.
    tab.endedNamed = true;
    tab.shellId = typeof record.shellId === "string" ? record.shellId : null;
    tab.showScreen(record.screen);
    tab.end("The shell has ended.");
    ended.add(tab);
  }
}

// An ended terminal given a new shell leaves the Ended tab and is a tab of its own again, beside it.
function release(tab) {
  ended.take(tab);
  ended.head.after(tab.head);
  tabs.push(tab);
  inPageOrder();
  if (!ended.members.length) {
    ended.head.remove();
    ended = null;
  }
  keepEnded();
}

// The ended terminals go from the project's list and from the panel.
async function closeEnded(group) {
  const hadKeyboard = group.head.contains(document.activeElement);
  group.closer.disabled = true;
  for (const tab of [...group.members]) {
    if (tab.shellId) {
      try {
        await removeShell(tab.shellId);
      } catch (error) {
        group.closer.disabled = false;
        say("An ended terminal could not be removed: " + error.message + ".");
        return;
      }
    }
    dropEnded(tab);
  }
  keepKeyboard(hadKeyboard);
}

// One ended terminal goes from the project's list and from the Ended tab; the last one takes the tab.
async function closeEndedMember(group, member) {
  const hadKeyboard = group.names.contains(document.activeElement);
  if (member.shellId) {
    try {
      await removeShell(member.shellId);
    } catch (error) {
      say("An ended terminal could not be removed: " + error.message + ".");
      return;
    }
  }
  dropEnded(member);
  if (hadKeyboard && ended === group && group.visible) group.shownName().focus();
  else keepKeyboard(hadKeyboard);
}

// An ended terminal leaves the Ended tab, closed here or in another window (the project's list says
// which shell went); the tab goes with the last one.
function dropEnded(member) {
  const group = ended;
  if (!group || !group.members.includes(member)) return;
  group.take(member);
  member.dispose();
  if (!group.members.length) {
    group.dispose();
    ended = null;
    if (active === group) select(tabs[0] || others[0] || null);
    if (!tabs.length) say("No terminal is open.");
  } else {
    group.show(group.visible);
  }
  keepEnded();
}

// A new shell of the project at the size `tab` shows: its id and label.
async function createShell(tab) {
  creating += 1;
  try {
    return await request("shell.create", tab.size());
  } finally {
    creating -= 1;
  }
}

async function newTerminal() {
  if (!project) return;
  const tab = add("Terminal");
  select(tab, true);
  try {
    const created = await createShell(tab);
    const shown = tabs.find((other) => other !== tab && other.shellId === created.shell_id);
    if (shown) {
      remove(tab);
      select(shown, true);
      return;
    }
    relabel(tab, created.label);
    tab.bind(created.shell_id);
  } catch (error) {
    remove(tab);
    say("A new terminal could not be started: " + error.message + ".");
  }
}

// The keyboard stays on the strip once a tab it was on has gone: on the tab in front, else on New Terminal.
function keepKeyboard(hadIt) {
  if (!hadIt || (document.activeElement && document.activeElement !== document.body)) return;
  (active ? active.tab : newButton).focus();
}

// Whether the person lets a close end what the terminal's shell runs (asked only when it runs something).
async function mayEnd(tab) {
  if (!tab.shellId || tab.state === "closed") return true;
  let programs = [];
  try {
    programs = (await request("shell.programs", { shell_id: tab.shellId })).programs || [];
  } catch (error) {
    programs = ["a program whose state is unknown (" + error.message + ")"];
  }
  if (!programs.length) return true;
  return confirm("Close " + tab.label + "?", "Running in it: " + programs.join(", ") + ". Closing the terminal ends it.",
                 "Close Terminal", { safe: true });
}

// The tab goes once its shell has ended and the project no longer lists it, so a reload right after
// cannot bring it back.
async function close(tab) {
  const hadKeyboard = tab.head.contains(document.activeElement);
  if (tab.closer.disabled) return;
  tab.closer.disabled = true;
  if (!(await mayEnd(tab))) {
    tab.closer.disabled = false;
    return;
  }
  if (tab.shellId) {
    try {
      await removeShell(tab.shellId);
    } catch (error) {
      tab.closer.disabled = false;
      tab.say("The terminal could not be ended: " + error.message + ".");
      return;
    }
  }
  remove(tab);
  keepKeyboard(hadKeyboard);
}

// A new shell in the place of one that ended; the ended one's record goes.
async function restart(tab) {
  const endedShell = tab.shellId;
  if (ended && ended.members.includes(tab)) release(tab);
  select(tab, true);
  try {
    const created = await createShell(tab);
    tab.endedNamed = false;
    relabel(tab, created.label);
    tab.bind(created.shell_id);
  } catch (error) {
    tab.say("A new terminal could not be started: " + error.message + ".");
    return;
  }
  if (endedShell) request("shell.destroy", { shell_id: endedShell }).catch(() => {});
}

export function mount(element, services = {}) {
  root = element;
  tabList = el("div", { className: "terminal-tabs", attrs: { role: "tablist", "aria-label": "Terminals" } });
  scrollWithWheel(tabList);
  tabList.addEventListener("keydown", stripKey);
  newButton = el("button", { className: "terminal-new", text: "New Terminal", attrs: { type: "button" },
                             on: { click: () => newTerminal() } });
  const bar = el("div", { className: "terminal-bar" }, tabList, newButton);
  notice = el("div", { className: "terminal-notice", attrs: { role: "status" } });
  panes = el("div", { className: "terminal-panes" });
  root.append(bar, notice, panes);
  root.dataset.state = "waiting";
  say("The terminal starts in the open project.");
  requests = terminalSocket();
  let away = false;
  requests.on("disconnect", () => { away = true; });
  // An ended terminal closed in another window goes here too.
  requests.on("terminal:removed", (payload) => {
    const member = ended && payload && ended.members.find((one) => one.shellId === payload.shell_id);
    if (member) dropEnded(member);
  });
  requests.on("connect", () => {
    if (unloaded) setProject(unloaded);
    if (!away || !project) return;
    away = false;
    rejoin();
  });
  root.addEventListener("view-shown", (event) => {
    const focus = Boolean(event.detail && event.detail.focus);
    // The keyboard goes to a shell that takes it: the one in front, else another live one, else a new one.
    if (focus && !(tabs.includes(active) && active.state !== "closed") && project) {
      const live = tabs.find((tab) => tab.state !== "closed");
      if (live) pick(live);
      else newTerminal();
      return;
    }
    if (active) active.show(true, focus);
  });
  // Ctrl+` from a terminal that ended (or another tab of the panel) goes to a live one, as from outside
  // the panel: only a live one hides the panel.
  root.addEventListener("view-hiding", (event) => {
    if (project && !(tabs.includes(active) && active.state !== "closed")) event.preventDefault();
  });
  if (services.commands) {
    services.commands.register({ id: "terminal.new", title: "Terminal: New Terminal", keys: ["Ctrl+Shift+`"],
                                 front: "leave", run: () => {
                                   if (services.layout) services.layout.showPanel("terminal");
                                   newTerminal();
                                 } });
    for (const [id, title, key, step] of [["terminal.next", "Terminal: Focus Next Terminal", "Alt+PageDown", 1],
                                          ["terminal.previous", "Terminal: Focus Previous Terminal", "Alt+PageUp", -1]]) {
      services.commands.register({ id, title, keys: [key], front: "leave", run: () => {
        const to = along(step);
        if (!to) return;
        if (services.layout) services.layout.showPanel("terminal");
        pick(to);
      } });
    }
  }
}

// A tab of another view ({ head, pane, state, show(visible, focus), fitNow(), applyTheme() }) among the terminals.
// Answers { select(focus), remove() }.
export function addTab(tab) {
  others.push(tab);
  tabList.append(tab.head);
  panes.append(tab.pane);
  return {
    select: (focus = false) => select(tab, focus),
    remove: () => {
      const index = others.indexOf(tab);
      if (index < 0) return;
      others.splice(index, 1);
      tab.head.remove();
      tab.pane.remove();
      if (active === tab) select(tabs[0] || ended || others[0] || null);
    },
  };
}

// Shows the terminal of `shellId` (the project's, where Play typed a command); one this window has no
// tab of yet (Play made it) comes with the project's list, asked for now.
export function showShell(shellId) {
  wanted = shellId;
  if (showWanted() || !project) return;
  listShells().then((listed) => { if (listed) reconcile(listed); });
}

// Another app asks for a terminal in a folder: the person says where it opens, or that it does not.
const DESTINATION_LABELS = { panel: "Open in Terminal Panel" };

async function askDestination(asked) {
  const destinations = (Array.isArray(asked.destinations) ? asked.destinations : []).filter((d) => DESTINATION_LABELS[d]);
  const who = typeof asked.requesterAppId === "string" && asked.requesterAppId ? asked.requesterAppId : "An app";
  const { value } = await ask({ title: "Open a terminal?", message: who + " asks for a terminal in " + asked.directory + ".",
                                actions: destinations.map((destination, index) => ({
                                  label: DESTINATION_LABELS[destination], value: destination, primary: index === 0 })) });
  try {
    await ui.request("ui.host.terminal.destination", { ticket: asked.ticket, destination: value || "cancel" });
  } catch (error) {
    if (root) say("The terminal could not be opened: " + error.message + ".");
  }
}

ui.events.on("ui.terminal.destination.request", (asked) => {
  if (asked && typeof asked.ticket === "string") askDestination(asked);
});

export async function setProject(path) {
  if (!path || path === project) return;
  unloaded = path;
  try {
    await loadXterm();
  } catch (error) {
    say("The terminal could not be loaded: " + error.message + ".");
    return;
  }
  if (unloaded !== path) return;
  unloaded = null;
  project = path;
  load();
}

// The theme's terminal colours (xterm's theme record) for every terminal of the panel.
export function setTheme(theme) {
  setTerminalTheme(theme);
  for (const tab of allTabs()) tab.applyTheme();
}
