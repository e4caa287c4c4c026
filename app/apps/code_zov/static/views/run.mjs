// The Run view: the project's run profiles (run_profiles.json) with how each stands (idle, starting,
// running and where, exited with its status), run, stop, add, edit and delete; the Page Preview
// profile installed on request. It also owns Play (the editor's "Run" button and F5) and the runs'
// tabs in the terminal panel. The states come from the back end's state projection, as answered and
// as pushed to this window.
import { ui } from "../connection.mjs";
import { confirm } from "../dialog.mjs";
import { el } from "../dom.mjs";
import { profileForm } from "./run/form.mjs";
import * as output from "./run/output.mjs";
import { createPlay, stopProfile } from "./run/play.mjs";

const PAGE_PREVIEW_URL = "http://127.0.0.1:3000/";

let services = null;
let nodes = null;
let config = null;
let running = new Map();
const starting = new Set();
let editing = null;
let play = null;
let stateTold = false;
let bootUsed = false;
// The profile the message says was stopped: it no longer holds once the profile runs again.
let stoppedSaid = null;

function idOf(profile) {
  return profile && typeof profile === "object" ? String(profile.profileId || profile.profile_id || "").trim() : "";
}

function say(text, kind = "info", stopped = null) {
  nodes.message.textContent = text || "";
  nodes.message.dataset.kind = kind;
  stoppedSaid = stopped;
}

function runsAgain(id) {
  if (stoppedSaid === id) say("");
}

function stateOf(profile) {
  const id = idOf(profile);
  if (starting.has(id)) return ["starting", "starting…"];
  if (running.has(id)) {
    const url = profile.runner === "pagePreview" ? PAGE_PREVIEW_URL : profile.sidebarUrl || profile.sidebar_url || "";
    return ["running", url ? "running at " + url : "running"];
  }
  const last = output.outcomes().get(id);
  if (last && last.status === "exited") return ["exited", output.exitText(last.exitCode)];
  if (last && (last.status === "stopped" || last.status === "stopping")) return ["stopped", output.STOPPED];
  return ["idle", "idle"];
}

// The accessible name of the list's button the keyboard goes to at the next render (a saved profile's).
let focusWanted = null;

// A render keeps the keyboard on the button of the list it was on.
function render() {
  if (!nodes) return;
  const focused = document.activeElement;
  const wanted = (nodes.list.contains(focused) && focused.getAttribute("aria-label")) ||
    (focusWanted && (!focused || focused === document.body) ? focusWanted : null);
  focusWanted = null;
  const profiles = config && Array.isArray(config.profiles) ? config.profiles : [];
  nodes.problem.textContent = config && config.validationError
    ? "run_profiles.json cannot be used: " + config.validationError : "";
  nodes.openFile.hidden = !(config && config.validationError);
  nodes.list.replaceChildren(...profiles.map((profile, index) => {
    const id = idOf(profile);
    const [kind, text] = stateOf(profile);
    // A launch that waits for its URL is stopped like a running one.
    const stoppable = kind === "running" || kind === "starting";
    return el("li", { className: "run-profile", attrs: { "data-profile": id, "data-state": kind } },
      el("div", { className: "run-profile-head" },
        el("span", { className: "run-profile-name", text: id }),
        el("span", { className: "run-profile-runner muted", text: profile.runner || "custom" })),
      el("div", { className: "run-profile-state", text }),
      el("div", { className: "run-profile-actions" },
        el("button", { text: "Run", attrs: { type: "button", "aria-label": "Run " + id }, on: { click: () => play({ profileId: id }) } }),
        stoppable ? el("button", { text: "Stop", attrs: { type: "button", "aria-label": "Stop " + id },
                                   on: { click: () => stop(id) } }) : "",
        el("button", { text: "Edit", attrs: { type: "button", "aria-label": "Edit " + id }, on: { click: () => showForm(index) } }),
        el("button", { text: "Delete", attrs: { type: "button", "aria-label": "Delete " + id },
                       on: { click: () => remove(index) } })));
  }));
  const labelled = (label) => [...nodes.list.querySelectorAll("button")].find((node) => node.getAttribute("aria-label") === label);
  // A profile's Stop goes once its run has: the keyboard goes to its Run.
  const button = wanted && (labelled(wanted) || labelled(wanted.replace(/^Stop /, "Run ")));
  if (button) button.focus();
  nodes.empty.hidden = profiles.length > 0 || Boolean(config && config.validationError);
  nodes.root.dataset.state = config ? "loaded" : "loading";
}

async function load() {
  try {
    const reply = await ui.request("ui.host.runProfiles.get");
    if (!reply || reply.ok !== true) throw new Error(reply && reply.error ? reply.error : "no answer");
    config = reply.data;
    say("");
  } catch (error) {
    say("The run profiles could not be read: " + error.message, "error");
  }
  render();
}

// The file's own objects, in its order: what the form edits and the save writes back.
function stored() {
  const parsed = JSON.parse(config.rawJson || "{}");
  const document = parsed && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : { version: 1 };
  if (!Array.isArray(document.profiles)) document.profiles = [];
  return document;
}

// Answers null when saved, else the back end's refusal.
async function save(document) {
  let reply;
  try {
    reply = await ui.request("ui.host.runProfiles.save", { rawJson: JSON.stringify(document, null, 2) + "\n" });
  } catch (error) {
    return "Not saved: " + error.message;
  }
  if (!reply || reply.ok !== true) return reply && reply.error ? reply.error : "Not saved.";
  config = reply.data;
  render();
  return null;
}

function closeForm() {
  editing = null;
  nodes.form.replaceChildren();
  nodes.form.hidden = true;
  nodes.list.hidden = false;
}

function showForm(index) {
  if (!config || config.validationError) return;
  const document = stored();
  const profile = index === null ? null : document.profiles[index];
  editing = index;
  nodes.form.replaceChildren(profileForm({
    contract: config.profileContract,
    profile,
    onSave: async (changed) => {
      const latest = stored();
      if (editing === null) latest.profiles.push(changed);
      else latest.profiles[editing] = changed;
      const refusal = await save(latest);
      if (!refusal) {
        closeForm();
        say("Saved " + idOf(changed) + ".");
        // The keyboard stays with the profile, on its row now shown again.
        focusWanted = "Run " + idOf(changed);
        render();
      }
      return refusal;
    },
    onCancel: () => {
      closeForm();
      // The keyboard back on what opened the form: the profile's Edit, or Add.
      const opener = [...nodes.root.querySelectorAll("button")].find((node) => node.getAttribute("aria-label") ===
        (profile ? "Edit " + idOf(profile) : "Add run profile"));
      if (opener) opener.focus();
    },
  }));
  nodes.form.hidden = false;
  nodes.list.hidden = true;
  const firstField = nodes.form.querySelector("input, select, textarea");
  if (firstField) firstField.focus();
}

async function remove(index) {
  const document = stored();
  const id = idOf(document.profiles[index]);
  if (!(await confirm("Delete run profile", `Delete the run profile '${id}' from run_profiles.json?`, "Delete", { safe: true }))) return;
  document.profiles.splice(index, 1);
  const refusal = await save(document);
  say(refusal || "Deleted " + id + ".", refusal ? "error" : "info");
}

async function stop(profileId) {
  try {
    const data = await output.stop(profileId, (running.get(profileId) || {}).shellId);
    say(data.message || "", "info", profileId);
  } catch (error) {
    say("Not stopped: " + error.message, "error");
  }
}

async function installPagePreview() {
  try {
    const path = services.editor.activePath();
    const reply = await ui.request("ui.host.pagePreview.template.install", path ? { path } : {});
    if (!reply || reply.ok !== true) throw new Error(reply && reply.error ? reply.error : "no answer");
    const data = reply.data;
    say(data.created ? `Page Preview profile added: it shows ${data.entry}.` : "The Page Preview profile is already there.");
    await load();
  } catch (error) {
    say(error.message, "error");
  }
}

// A state projection (answered or pushed): which profiles run, in which shells.
function applyState(projection) {
  if (!projection || typeof projection !== "object") return;
  const list = Array.isArray(projection.runningProfiles) ? projection.runningProfiles : [];
  running = new Map(list.filter((entry) => entry && entry.profileId).map((entry) => [entry.profileId, entry]));
  for (const id of running.keys()) runsAgain(id);
  if (projection.shellStateReady) {
    output.reconcile(list.filter((entry) => entry && typeof entry.profileId === "string"),
                     new Set(Array.isArray(projection.stoppedShellIds) ? projection.stoppedShellIds : []));
  }
  if (projection.source === "run_profiles_config_saved" && editing === null) load();
  else render();
}

async function refreshState() {
  try {
    const reply = await ui.request("ui.host.runProfile.state.get", {});
    if (reply && reply.ok) applyState(reply.data);
  } catch {
    // The next notification brings it.
  }
}

// The state of the window's first project comes with its boot snapshot; another project's, or one the
// snapshot did not bring, is asked for. A state pushed meanwhile is the newer one.
async function showStateOf(project) {
  const snapshot = await services.boot;
  const state = snapshot && snapshot.run_profile_state;
  const booted = snapshot && snapshot.editor_ssot && snapshot.editor_ssot.project;
  if (!state || booted !== project || bootUsed) refreshState();
  else if (!stateTold) applyState(state);
  bootUsed = true;
}

export function mount(root, given) {
  services = given;
  nodes = {
    root,
    message: el("p", { className: "run-message", attrs: { role: "status" } }),
    problem: el("p", { className: "run-problem", attrs: { role: "alert" } }),
    openFile: el("button", { text: "Open run_profiles.json", attrs: { type: "button", hidden: true },
                             on: { click: () => config && services.editor.openFile(config.configPath) } }),
    list: el("ul", { className: "run-profiles", attrs: { "aria-label": "Run profiles" } }),
    empty: el("p", { className: "run-empty muted", text: "No run profiles in this project yet." }),
    form: el("div", { className: "run-form-host", attrs: { hidden: true } }),
  };
  root.classList.add("run-view-root");
  root.append(
    el("div", { className: "view-header" }, el("h2", { text: "Run" }),
       el("button", { className: "view-action", text: "+", attrs: { type: "button", "aria-label": "Add run profile", title: "Add run profile" },
                      on: { click: () => showForm(null) } }),
       el("button", { className: "view-action", text: "⟳", attrs: { type: "button", "aria-label": "Reload run profiles",
                                                                    title: "Reload run profiles" },
                      on: { click: () => { load(); refreshState(); } } })),
    nodes.message, nodes.problem, nodes.openFile, nodes.list, nodes.empty,
    el("button", { className: "run-install", text: "Add Page Preview profile", attrs: { type: "button" },
                   on: { click: installPagePreview } }),
    nodes.form);

  const marks = {
    starting: (id) => { starting.add(id); runsAgain(id); render(); },
    settled: (id) => { starting.delete(id); render(); },
  };
  play = createPlay({ services, marks });
  output.mount({
    terminal: services.terminal,
    showTerminal: () => services.layout.showPanel("terminal"),
    stop: (profileId, shellId) => stopProfile(services.project.path, profileId, shellId),
    changed: render,
    statusBar: services.statusBar,
  });
  services.editor.addToolbarButton({ label: "Run", text: "▶ Run", title: "Run the active file (F5)", run: () => play() });
  // F5 in a box over the editor (Go to File, the command palette, a rename) is that box's: the file
  // behind it is not run. The key is still kept from the browser, whose F5 reloads the page.
  const overEditor = () => Boolean(document.activeElement && document.activeElement.closest(".pick, .rename-box"));
  services.commands.register({ id: "run.play", title: "Run: Run Active File", keys: ["F5"],
                               run: () => (overEditor() ? undefined : play()) });
  // A window whose preview ended with its run runs that profile again.
  services.commands.register({ id: "run.profile.run", palette: false, run: (profileId) => play({ profileId }) });
  services.commands.register({ id: "run.profile.add", title: "Run: Add Run Profile", run: () => {
    services.layout.showSideView("run");
    showForm(null);
  } });
  ui.events.on("ui.runProfile.state.changed", (projection) => {
    stateTold = true;
    applyState(projection);
  });
  ui.events.on("ui.terminal.open", (params) => {
    services.layout.showPanel("terminal");
    if (params.shell_id) services.terminal.showShell(params.shell_id);
  });
  ui.events.on("connect", ({ reconnect }) => { if (reconnect) refreshState(); });
  services.project.onChange((project) => {
    output.setProject(project);
    load();
    showStateOf(project);
  });
}
