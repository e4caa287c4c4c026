// The right-hand sidebar. This window registers as a sidebar host on "/sidebar_ipc" and shows the
// persisted window slots (apps of the launcher's catalog; URL windows: previews, run-target routes,
// extension webviews) as tabs over sandboxed frames. Windows are opened, activated, closed and
// moved through the "sidebar." methods; what another window changes arrives as the window state
// and is shown as it comes. Presence, readiness and the working directory are shown as sent (the
// project's switch announces its folder to every sidebar). Closing an extension webview's window
// closes the extension's view. A preview whose run ended, or an address on a run's port with no route,
// says the preview ended with its run and offers to run it again; so does the sidebar when a Stop
// closed a run's own window.
import { AckChannel, editor as editorChannel, identity, ui } from "../connection.mjs";
import { prompt } from "../dialog.mjs";
import { closeMark, closesWithDelete, el, keepTabInView, scrollWithWheel } from "../dom.mjs";
import { showMenu } from "../menu.mjs";
import { dropOldPreviewWorker, endedRunOf, followPageReloads, frameSource, previewOrigin, previewTicket,
         servingTicket } from "./sidebar/frames.mjs";

const ACTIVE_KEY = "zov.sidebar.active";
// This page is that app: it is not offered inside itself.
const OWN_APP = "code_zov";
// Same-origin apps need their origin for their own connections, and a preview its own origin (its
// route's) for its storage and service worker; the sandbox still keeps them from navigating this page.
const SANDBOX = "allow-scripts allow-same-origin allow-forms allow-popups allow-modals allow-downloads";
// A window that disappears may come back at once (moved by another browser window): its frame waits.
const FRAME_GRACE_MS = 3000;

const channel = new AckChannel("/sidebar_ipc", { json: true });
let services = null;
let nodes = null;
let snapshot = { slots: {}, catalog: [], ts: 0 };
let activeHost = sessionStorage.getItem(ACTIVE_KEY) || "";
// A window to show once the state that holds it arrives.
let wantedHost = "";
let presented = "";
let held = 0;
let heldSnapshot = null;
const frames = new Map();
// The shells of runs a person stopped, as the run state tells them, and the runs whose own windows
// went while their shells were not known to be stopped (shell id -> profile id): until the next state.
let stoppedShells = new Set();
let windowsGone = new Map();
// The profile whose preview the sidebar's message says ended.
let endedSaid = null;

// The windows this window shows: those of no project, and those of the project it shows.
function slots() {
  const all = snapshot.slots && typeof snapshot.slots === "object" ? snapshot.slots : {};
  const shown = services && services.project.path ? services.project.path.replace(/\/+$/, "") : null;
  if (!shown) return all;
  return Object.fromEntries(Object.entries(all).filter(([, slot]) => [null, shown].includes(projectOf(slot))));
}

// The extension webview a URL window shows, or null.
function webviewOf(slot) {
  const surface = slot && (slot.webviewSurface || slot.webview_surface);
  return surface && typeof surface === "object" && surface.surfaceId ? surface : null;
}

// The project whose window it is (a run's preview, an extension's view), or null: another project's
// windows stay, for when that project is shown again.
function projectOf(slot) {
  const surface = slot && (slot.runProfileSurface || slot.run_profile_surface || webviewOf(slot));
  const path = surface && typeof surface === "object" ? surface.projectPath || surface.project_path : null;
  return typeof path === "string" && path ? path.replace(/\/+$/, "") : null;
}

function titleOf(slot) {
  const webview = webviewOf(slot);
  return slot.title || slot.label || (webview && webview.viewId) || slot.app_id || "Window";
}

function say(text, kind = "info") {
  nodes.message.textContent = text || "";
  nodes.message.dataset.kind = kind;
  endedSaid = null;
}

// A window state from a reply or a notification; an older one than shown is passed over. While this
// window moves windows, the states in between are held back.
function applyState(state) {
  if (!state || typeof state !== "object" || !state.slots || typeof state.slots !== "object") return;
  if (held) {
    if (!heldSnapshot || (state.ts || 0) >= (heldSnapshot.ts || 0)) heldSnapshot = state;
    return;
  }
  if ((state.ts || 0) < (snapshot.ts || 0)) return;
  const before = surfaces(snapshot);
  snapshot = state;
  const now = surfaces(snapshot);
  for (const [shellId, profileId] of before) if (!now.has(shellId)) windowsGone.set(shellId, profileId);
  if (endedSaid && [...now.values()].includes(endedSaid)) say("");
  sayStopped();
  render();
}

// The run-profile windows of a window state: shell id -> profile id.
function surfaces(state) {
  const found = new Map();
  for (const slot of Object.values(state.slots || {})) {
    const surface = slot && (slot.runProfileSurface || slot.run_profile_surface);
    if (surface && typeof surface.shellId === "string" && surface.shellId && surface.profileId) {
      found.set(surface.shellId, surface.profileId);
    }
  }
  return found;
}

// A run's own window that its Stop closed: the sidebar says the preview ended, and offers the run again.
function sayStopped() {
  for (const [shellId, profileId] of windowsGone) {
    if (!stoppedShells.has(shellId)) continue;
    windowsGone.delete(shellId);
    nodes.message.replaceChildren(`The preview of ${profileId} ended with its run: `, runAgain(profileId));
    nodes.message.dataset.kind = "info";
    endedSaid = profileId;
  }
}

function runState(projection) {
  if (!projection || !Array.isArray(projection.stoppedShellIds)) return;
  stoppedShells = new Set(projection.stoppedShellIds);
  sayStopped();
  // A window gone while its run went on was closed, not ended.
  windowsGone = new Map();
}

function readinessOf(slot) {
  const readiness = slot.readiness && typeof slot.readiness === "object" ? slot.readiness : null;
  return readiness ? { status: readiness.status || "starting", message: readiness.message || "" } : null;
}

// The tabs drawn again keep the one in front in view, and the keyboard where it was: on the same
// window's tab, else on the one in front, else on "+" once none is left.
function renderTabs() {
  const focused = nodes.tabs.contains(document.activeElement) ? document.activeElement.dataset.host : null;
  const entries = Object.entries(slots());
  nodes.tabs.replaceChildren(...entries.map(([hostId, slot]) => {
    const title = titleOf(slot);
    const readiness = readinessOf(slot);
    const dot = readiness ? el("span", { className: "sidebar-readiness", text: "●",
                                          attrs: { title: readiness.status + (readiness.message ? ": " + readiness.message : ""),
                                                   "aria-label": readiness.status } }) : "";
    const close = closeMark("sidebar-tab-close", "Close " + title, () => closeWindow(hostId));
    const tab = el("div", { className: "sidebar-tab", attrs: {
      role: "tab", tabindex: hostId === activeHost ? "0" : "-1", "aria-selected": String(hostId === activeHost),
      "data-host": hostId, "data-kind": slot.kind || "app", "data-readiness": readiness ? readiness.status : undefined,
      title: slot.url || title },
      on: { click: () => activate(hostId), contextmenu: (event) => tabMenu(event, hostId),
            keydown: (event) => tabKey(event, hostId) } },
      dot, el("span", { className: "sidebar-tab-label", text: title }), close);
    closesWithDelete(tab, close);
    return tab;
  }));
  keepFrontInView();
  if (focused === null) return;
  (tabOf(focused) || tabOf(activeHost) || nodes.root.querySelector(".sidebar-add")).focus();
}

function tabOf(hostId) {
  return hostId ? nodes.tabs.querySelector(`[data-host="${CSS.escape(hostId)}"]`) : null;
}

function keepFrontInView() {
  const front = tabOf(activeHost);
  if (front) keepTabInView(front);
}

function frameFor(hostId) {
  let frame = frames.get(hostId);
  if (frame) {
    clearTimeout(frame.dropTimer);
    frame.dropTimer = null;
    return frame;
  }
  frame = { node: el("div", { className: "sidebar-frame", attrs: { "data-host": hostId } }), src: null, dropTimer: null };
  frames.set(hostId, frame);
  nodes.frames.append(frame.node);
  return frame;
}

// The frame of the active window loads on first show; the others keep theirs, hidden.
// Whether a window's version (decimal text, rising) is past the one its frame loaded.
function newer(version, loaded) {
  return version !== undefined && loaded !== undefined && Number(version) > Number(loaded);
}

// A note in the window's place: what it cannot load, and why. `ended`: the run whose preview it was.
function showNote(frame, parts, ended = null) {
  frame.node.replaceChildren(el("p", { className: "sidebar-note", attrs: { role: "status" } }, ...parts));
  frame.src = null;
  frame.ended = ended;
  stopFollowing(frame);
}

function runAgain(profileId) {
  return el("button", { text: "Run it again", attrs: { type: "button", title: "Run " + profileId + " again" },
                        on: { click: () => services.commands.run("run.profile.run", profileId) } });
}

function endedNote(profileId) {
  return ["The preview ended with its run: ", runAgain(profileId)];
}

async function showFrame(hostId, slot) {
  const frame = frameFor(hostId);
  const asked = slot;
  frame.asked = asked;
  let previews = null;
  let ticket = previewTicket(slot);
  let refusal = null;
  try {
    ticket ||= await servingTicket(slot);
    if (ticket) previews = await previewOrigin(ticket);
  } catch (error) {
    if (!error.ended) {
      if (frame.asked === asked) showNote(frame, [error.message]);
      return;
    }
    refusal = error.message;
  }
  // No live route: the window's run ended, when it was a run's.
  const ended = refusal !== null || !ticket ? await endedRunOf(slot) : null;
  if (frame.asked !== asked) return;  // another state came while the route or the origin was asked for
  if (ended) {
    showNote(frame, endedNote(ended), ended);
    return;
  }
  const source = refusal !== null ? { note: refusal } : frameSource(slot, previews, ticket);
  if (source.note) {
    showNote(frame, [source.note]);
  } else if (frame.src !== source.src || newer(slot.version, frame.version)) {
    // A window sent again with a higher version (its run profile's file was saved) loads afresh.
    const load = () => frame.node.replaceChildren(el("iframe", { className: "sidebar-iframe", attrs: {
      title: titleOf(slot), sandbox: SANDBOX, src: source.src, "data-host": hostId, allow: "clipboard-read; clipboard-write" } }));
    if (frame.src !== source.src) {
      stopFollowing(frame);
      frame.unfollow = followPageReloads(slot, load);
    }
    frame.src = source.src;
    frame.version = slot.version;
    frame.ended = null;
    load();
  }
}

function stopFollowing(frame) {
  if (frame.unfollow) frame.unfollow();
  frame.unfollow = null;
}

function render() {
  const entries = slots();
  if (wantedHost && entries[wantedHost]) {
    activeHost = wantedHost;
    wantedHost = "";
  }
  if (activeHost && !entries[activeHost]) activeHost = "";
  if (!activeHost && Object.keys(entries).length) activeHost = Object.keys(entries)[0];
  renderTabs();
  for (const [hostId, frame] of frames) {
    frame.node.hidden = hostId !== activeHost;
    if (!entries[hostId] && !frame.dropTimer) {
      frame.dropTimer = setTimeout(() => {
        if (slots()[hostId]) return;
        stopFollowing(frame);
        frame.node.remove();
        frames.delete(hostId);
      }, FRAME_GRACE_MS);
    }
  }
  if (activeHost) showFrame(activeHost, entries[activeHost]).then(() => {
    const frame = frames.get(activeHost);
    if (frame) frame.node.hidden = false;
  });
  // A window that said its run ended loads again, shown or not, once the windows change (a run that
  // starts opens its own).
  for (const [hostId, frame] of frames) {
    if (frame.ended && hostId !== activeHost && entries[hostId]) showFrame(hostId, entries[hostId]);
  }
  nodes.empty.hidden = Object.keys(entries).length > 0;
  nodes.root.dataset.windows = String(Object.keys(entries).length);
  nodes.root.dataset.active = activeHost;
  sessionStorage.setItem(ACTIVE_KEY, activeHost);
  present();
}

// App windows shown here are this client's presentation: mentions and app requests can name them.
function present() {
  const slot = slots()[activeHost];
  const wanted = slot && slot.kind !== "url" && services.layout.sidebarVisible() ? activeHost : "";
  if (wanted === presented) return;
  const withdrawn = presented;
  presented = wanted;
  const update = (hostId, presentationId) =>
    channel.request("sidebar.window.presentation.update", { host_id: hostId, presentation_id: presentationId })
      .catch((error) => console.warn("sidebar presentation not recorded:", error));
  if (withdrawn) update(withdrawn, "");
  if (wanted) update(wanted, identity.windowId);
}

async function call(method, params) {
  const reply = await channel.request(method, params);
  if (reply && reply.error) throw new Error(reply.error.message || "refused");
  return reply;
}

async function activate(hostId) {
  if (!slots()[hostId]) return;
  activeHost = hostId;
  render();
  try {
    const result = await call("sidebar.window.activate", { host_id: hostId, source: "sidebar_tab" });
    applyState(result.state);
  } catch (error) {
    say("The window could not be shown: " + error.message, "error");
  }
}

async function create(params) {
  const result = await call("sidebar.window.create", { ...params, activate: true, source: "sidebar_open" });
  applyState(result.state);
  const hostId = result.window && result.window.host_id;
  if (hostId) {
    activeHost = hostId;
    render();
  }
  return hostId;
}

async function closeWindow(hostId) {
  const webview = webviewOf(slots()[hostId]);
  try {
    const result = await call("sidebar.window.close", { host_id: hostId, source: "sidebar_tab" });
    applyState(result.state);
  } catch (error) {
    say("The window could not be closed: " + error.message, "error");
    return;
  }
  // The extension's view goes with its window.
  if (webview) {
    try {
      await ui.request("ui.host.extensionWebview.dispose", { surfaceId: webview.surfaceId });
    } catch (error) {
      say("The extension was not told its view closed: " + error.message, "error");
    }
  }
}

// A webview shown afresh: the extension's state kept for this browser tab is dropped, then the frame
// loads again.
async function reloadWebview(hostId) {
  try {
    await ui.request("ui.host.extensionWebview.clientState.reset", { clientInstanceId: identity.clientInstanceId });
  } catch (error) {
    say("The webview could not be reloaded: " + error.message, "error");
    return;
  }
  const frame = frames.get(hostId);
  if (frame) frame.src = null;
  if (hostId === activeHost) render();
  else activate(hostId);
}

// The fields a window is made again from, when it moves.
function remade(slot) {
  const kept = { ...slot };
  for (const key of ["created_at", "createdAt", "updated_at", "updatedAt", "readiness"]) delete kept[key];
  return kept;
}

// Windows keep the order they were made in: a move makes the windows from the new place on again,
// in their new order.
async function move(hostId, step) {
  const order = Object.keys(slots());
  const from = order.indexOf(hostId);
  const to = from + step;
  if (from < 0 || to < 0 || to >= order.length) return;
  const wanted = [...order];
  wanted.splice(from, 1);
  wanted.splice(to, 0, hostId);
  const keep = wanted.findIndex((id, index) => id !== order[index]);
  const moved = wanted.slice(keep);
  const kept = slots();
  held++;
  try {
    for (const id of moved) {
      await call("sidebar.window.close", { host_id: id, source: "sidebar_move" });
      const made = await call("sidebar.window.create", { ...remade(kept[id]), activate: false, source: "sidebar_move" });
      heldSnapshot = made.state;
    }
  } catch (error) {
    say("The windows could not be moved: " + error.message, "error");
  } finally {
    held--;
    if (!held && heldSnapshot) {
      const latest = heldSnapshot;
      heldSnapshot = null;
      applyState(latest);
    }
  }
}

function tabMenu(event, hostId) {
  event.preventDefault();
  const order = Object.keys(slots());
  const index = order.indexOf(hostId);
  const webview = webviewOf(slots()[hostId]) ? [{ label: "Reload Webview", run: () => reloadWebview(hostId) }, "-"] : [];
  showMenu(event, [
    ...webview,
    { label: "Move Left", run: () => move(hostId, -1), disabled: index <= 0 },
    { label: "Move Right", run: () => move(hostId, 1), disabled: index >= order.length - 1 },
    "-",
    { label: "Close", run: () => closeWindow(hostId) },
  ], "Window actions");
}

// Left and Right go along the tabs (Home and End to the first and the last), each shown as it is
// reached; Alt+Shift with them moves the window.
function tabKey(event, hostId) {
  const order = Object.keys(slots());
  const at = order.indexOf(hostId);
  const plain = !(event.ctrlKey || event.metaKey || event.altKey || event.shiftKey);
  const along = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: order.length - 1 };
  if (event.key === "Enter" || event.key === " ") activate(hostId);
  else if (plain && event.key in along && at >= 0) {
    const to = order[(along[event.key] + order.length) % order.length];
    activate(to);
    tabOf(to).focus();
  } else if (event.altKey && event.shiftKey && event.key === "ArrowLeft") move(hostId, -1);
  else if (event.altKey && event.shiftKey && event.key === "ArrowRight") move(hostId, 1);
  else return;
  event.preventDefault();
}

async function openApp(app) {
  try {
    await create({ app_id: app.id, title: app.name || app.id });
  } catch (error) {
    say("The app could not be opened: " + error.message, "error");
  }
}

const PREFILLED_SCHEME = "https://";
const WITH_SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

// The address as typed into the field that holds "https://" at first: one that carries its own scheme
// is taken as it is, also when it was pasted after the prefilled one; one without gets "https://".
function addressOf(typed) {
  const text = typed.trim();
  const rest = text.startsWith(PREFILLED_SCHEME) ? text.slice(PREFILLED_SCHEME.length) : text;
  if (!rest) return "";
  if (WITH_SCHEME.test(rest)) return rest;
  return WITH_SCHEME.test(text) ? text : PREFILLED_SCHEME + text;
}

async function openUrlAsked() {
  const typed = await prompt({ title: "Open a web address", label: "Address", value: PREFILLED_SCHEME, action: "Open" });
  const url = typed === null ? "" : addressOf(typed);
  if (!url) return;
  try {
    await openUrl({ url });
  } catch (error) {
    say("The address could not be opened: " + error.message, "error");
  }
}

export async function openUrl({ url, title = "" }) {
  let name = title;
  try {
    name = name || new URL(url).host;
  } catch {
    name = name || url;
  }
  setVisible(true);
  return create({ kind: "url", url, title: name });
}

function launcherMenu(event) {
  const apps = (Array.isArray(snapshot.catalog) ? snapshot.catalog : []).filter((app) => app && app.id && app.id !== OWN_APP);
  const items = apps.map((app) => ({ label: app.name || app.id, run: () => openApp(app) }));
  if (items.length) items.push("-");
  items.push({ label: "Web Address…", run: openUrlAsked });
  showMenu(event, items, "Open in the sidebar");
}

function setVisible(visible) {
  services.layout.setSidebarVisible(visible);
  nodes.toggle.setAttribute("aria-pressed", String(visible));
  present();
}

// Ctrl+Alt+B: the sidebar shown with the keyboard on its window in front (else on +), or hidden, the
// keyboard going to the editor if it was in the sidebar.
function toggleByKey() {
  const show = !services.layout.sidebarVisible();
  const hadKeyboard = nodes.root.contains(document.activeElement);
  setVisible(show);
  if (show) (tabOf(activeHost) || nodes.root.querySelector(".sidebar-add")).focus();
  else if (hadKeyboard && services.commands.has("editor.focus")) services.commands.run("editor.focus");
}

async function register() {
  try {
    await call("sidebar.register", { role: "host", client_id: identity.clientInstanceId });
    nodes.root.dataset.registered = "true";
  } catch (error) {
    say("The sidebar is not connected: " + error.message, "error");
  }
}

export function mount(root, given) {
  services = given;
  nodes = {
    root,
    tabs: el("div", { className: "sidebar-tabs", attrs: { role: "tablist", "aria-label": "Sidebar windows" } }),
    frames: el("div", { className: "sidebar-frames" }),
    empty: el("p", { className: "sidebar-empty muted", text: "Open an app or a web address here with +." }),
    message: el("p", { className: "sidebar-message", attrs: { role: "alert" } }),
    presence: el("span", { className: "sidebar-presence", attrs: { role: "status" } }),
    cwd: el("span", { className: "sidebar-cwd" }),
  };
  scrollWithWheel(nodes.tabs);
  // A narrower sidebar (a resized window, a moved split) keeps the tab in front in view too.
  new ResizeObserver(keepFrontInView).observe(nodes.tabs);
  root.classList.add("sidebar-view");
  root.append(
    el("div", { className: "sidebar-head" }, nodes.tabs,
       el("button", { className: "sidebar-add", text: "+", attrs: { type: "button", "aria-label": "Open in the sidebar",
                                                                     title: "Open an app or a web address" },
                      on: { click: launcherMenu } })),
    nodes.message, nodes.empty, nodes.frames,
    el("div", { className: "sidebar-foot muted" }, nodes.cwd, nodes.presence));
  nodes.toggle = services.layout.addToolbarButton({ label: "Sidebar", text: "◨ Sidebar", title: "Show or hide the sidebar",
                                                    run: () => setVisible(!services.layout.sidebarVisible()) });
  nodes.toggle.setAttribute("aria-pressed", String(services.layout.sidebarVisible()));
  services.commands.register({ id: "sidebar.toggle", title: "View: Toggle Sidebar", keys: ["Ctrl+Alt+B"], front: "over",
                               run: toggleByKey });

  dropOldPreviewWorker().catch(() => {});
  channel.events.on("connect", register);
  channel.events.on("sidebar.windows.changed", applyState);
  channel.events.on("sidebar.window.readiness.changed", (result) => applyState(result && result.state));
  channel.events.on("sidebar.window.activated", (params) => {
    if (params.client_id === identity.clientInstanceId && slots()[params.host_id]) {
      activeHost = params.host_id;
      render();
    }
  });
  channel.events.on("sidebar.presence", (params) => {
    nodes.presence.textContent = `Sidebar hosts: ${params.hosts ?? 0} · app connections: ${params.iframes ?? 0}`;
    nodes.root.dataset.hosts = String(params.hosts ?? 0);
  });
  channel.events.on("sidebar.cwd.set", (params) => {
    nodes.cwd.textContent = params.cwd ? "Working folder: " + params.cwd : "";
    nodes.root.dataset.cwd = params.cwd || "";
  });
  ui.events.on("ui.sidebar.windows.changed", applyState);
  ui.events.on("ui.runProfile.state.changed", runState);
  services.project.onChange(render);

  // A file an app shows can be mentioned to it.
  services.editor.addTabMenuItem({
    label: "Mention in Sidebar",
    when: (tab) => tab.kind === "file" && presented !== "",
    run: (tab) => editorChannel.request("editor.mention.request", { path: tab.path, target: { hostId: presented } })
      .catch((error) => say("The mention was not delivered: " + error.message, "error")),
  });
}

// The host id of the app window this client presents (mentions can name it), or "".
export function presentedHost() {
  return presented;
}

// Shows a window (a preview a run opened, with the window state that holds it) and the sidebar.
export function reveal(hostId, state = null) {
  setVisible(true);
  applyState(state);
  if (slots()[hostId]) activate(hostId);
  else wantedHost = hostId;
}
