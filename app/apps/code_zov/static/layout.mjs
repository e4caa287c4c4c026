// The page's frame: the activity bar choosing the side view (Explorer, Search, Source Control, ...),
// the editor with the bottom panel's tabs (Terminal, Problems, ...), the right-hand sidebar, the
// toolbar's buttons, and the splits between them, dragged by mouse or arrows and remembered.
import * as commands from "./commands.mjs";
import { el } from "./dom.mjs";
import { layoutGet, layoutSet } from "./store.mjs";
import { focusListIn } from "./tree_keys.mjs";

const $ = (id) => document.getElementById(id);
const sideViews = new Map();
const panels = new Map();
let page = null;
let activeSide = null;
let activePanel = null;
// The control of the side bar the keyboard was on last.
let sideFocus = null;

// A split between two areas: `size` is a CSS variable of the page in pixels, grown by dragging
// towards `grow` ("right", "left" or "up") and clamped to [min, max].
function split(handle, { name, variable, grow, min, max, fallback }) {
  const axis = grow === "up" ? "clientY" : "clientX";
  const sign = grow === "left" || grow === "up" ? -1 : 1;
  const apply = (value) => {
    const size = Math.round(Math.min(max(), Math.max(min, value)));
    page.style.setProperty(variable, size + "px");
    handle.setAttribute("aria-valuenow", String(size));
    handle.setAttribute("aria-valuemax", String(Math.round(max())));
    return size;
  };
  const current = () => parseFloat(getComputedStyle(page).getPropertyValue(variable)) || fallback;
  const saved = layoutGet(name, null);
  // A splitter says its size from the start, as a screen reader reads it.
  apply(typeof saved === "number" ? saved : current());
  handle.setAttribute("aria-valuemin", String(min));
  handle.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    handle.setPointerCapture(event.pointerId);
    const start = event[axis];
    const from = current();
    page.classList.add("resizing");
    const move = (moved) => apply(from + sign * (moved[axis] - start));
    const end = () => {
      page.classList.remove("resizing");
      handle.removeEventListener("pointermove", move);
      layoutSet(name, current());
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", end, { once: true });
    handle.addEventListener("pointercancel", end, { once: true });
  });
  handle.addEventListener("keydown", (event) => {
    const step = event.shiftKey ? 64 : 16;
    const keys = grow === "up" ? { ArrowUp: step, ArrowDown: -step } : { ArrowRight: sign * step, ArrowLeft: -sign * step };
    if (!(event.key in keys)) return;
    event.preventDefault();
    layoutSet(name, apply(current() + keys[event.key]));
  });
}

export function mount(root) {
  page = root;
  split(page.querySelector('[data-split="side"]'), { name: "sideWidth", variable: "--side-width", grow: "right",
                                                     min: 140, max: () => window.innerWidth * 0.6, fallback: 256 });
  split(page.querySelector('[data-split="panel"]'), { name: "panelHeight", variable: "--panel-height", grow: "up",
                                                      min: 80, max: () => window.innerHeight * 0.8, fallback: 240 });
  split(page.querySelector('[data-split="sidebar"]'), { name: "sidebarWidth", variable: "--sidebar-width", grow: "left",
                                                        min: 200, max: () => window.innerWidth * 0.7, fallback: 420 });
  setSidebarVisible(layoutGet("sidebarVisible", false));
  $("side").addEventListener("focusin", (event) => { sideFocus = event.target; });
  commands.register({ id: "view.toggleSideBar", title: "View: Toggle Side Bar Visibility", keys: ["Ctrl+B"],
                      front: "over", run: toggleSideBar });
}

// A view of the side bar with its activity-bar button; `keys` open it. Answers the view's element.
export function addSideView({ id, title, symbol, keys = [] }) {
  const button = el("button", { className: "activity-button", text: symbol || title[0],
                                attrs: { type: "button", role: "tab", "aria-label": title, title: title +
                                         (keys.length ? ` (${keys[0]})` : ""), "aria-selected": "false",
                                         "data-view": id },
                                on: { click: () => showSideView(id, { toggle: true }) } });
  const view = el("section", { className: "ide-view", attrs: { id, role: "tabpanel", "aria-label": title, hidden: true } });
  $("activity").append(button);
  $("side").append(view);
  sideViews.set(id, { button, view, title });
  commands.register({ id: "view." + id, title: "View: " + title, keys, front: "leave",
                      run: () => showSideView(id, { focus: true }) });
  return view;
}

// Shows a side view; `toggle` hides the side bar when that view is already shown, `focus` moves the
// keyboard into it.
export function showSideView(id, { toggle = false, focus = false } = {}) {
  const wanted = sideViews.get(id);
  if (!wanted) return;
  const hide = toggle && activeSide === id && !page.classList.contains("side-hidden");
  page.classList.toggle("side-hidden", hide);
  activeSide = id;
  for (const [other, { button, view }] of sideViews) {
    button.setAttribute("aria-selected", String(other === id && !hide));
    view.hidden = other !== id;
  }
  layoutSet("sideView", id);
  layoutSet("sideHidden", hide);
  if (!hide) shown(wanted.view, focus);
}

// Ctrl+B: the side bar hidden, the keyboard going to the editor if it was in the side bar; or shown
// again with its view, the keyboard back where it last was in it (else in the view).
function toggleSideBar() {
  if (page.classList.contains("side-hidden")) {
    showSideView(activeSide);
    const { view } = sideViews.get(activeSide);
    if (sideFocus && view.contains(sideFocus)) sideFocus.focus();
    if (!view.contains(document.activeElement)) focusInto(view);
    return;
  }
  const hadKeyboard = $("side").contains(document.activeElement);
  showSideView(activeSide, { toggle: true });
  if (hadKeyboard && commands.has("editor.focus")) commands.run("editor.focus");
}

export function activeSideView() {
  return page.classList.contains("side-hidden") ? null : activeSide;
}

// Moves the keyboard into a view just shown: the view takes it itself on "view-shown" with
// `detail.focus` (the terminal's shell, a search field), else a list's row (the problems, the commits),
// else its first control shown, else the view.
function focusInto(view) {
  if (view.contains(document.activeElement) || focusListIn(view)) return;
  for (const control of view.querySelectorAll(FOCUSABLE)) {
    control.focus();
    if (document.activeElement === control) return;
  }
  view.tabIndex = -1;
  view.focus();
}

const FOCUSABLE = 'input:not([disabled]):not([type="hidden"]), textarea:not([disabled]), select:not([disabled]), ' +
  'button:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

function shown(view, focus) {
  view.dispatchEvent(new CustomEvent("view-shown", { detail: { focus } }));
  if (focus) focusInto(view);
}

// A tab of the bottom panel; its keys show the panel with the keyboard in it, and with `toggle` the
// same keys hide the panel again while the keyboard is in it, unless the view keeps it shown (it
// cancels "view-hiding": the keyboard is on something of it that does not take keys, an ended
// terminal) and takes the keyboard as when shown. Answers the tab's element.
export function addPanel({ id, title, keys = [], toggle = false }) {
  const tab = el("button", { className: "panel-tab", text: title,
                             attrs: { type: "button", role: "tab", "aria-selected": "false", "data-panel": id },
                             on: { click: () => showPanel(id) } });
  const view = el("section", { className: "panel-view", attrs: { id, role: "tabpanel", "aria-label": title, hidden: true } });
  $("panel-tabs").append(tab);
  $("panel").append(view);
  panels.set(id, { tab, view });
  commands.register({ id: "panel." + id, title: "View: " + title, keys, front: "leave", run: () => {
    const hiding = () => view.dispatchEvent(new CustomEvent("view-hiding", { cancelable: true }));
    if (toggle && panelVisible() && activePanel === id && view.contains(document.activeElement) && hiding()) {
      setPanelVisible(false);
      if (commands.has("editor.focus")) commands.run("editor.focus");
    } else {
      showPanel(id, { focus: true });
    }
  } });
  return view;
}

// `focus` moves the keyboard into the panel's view.
export function showPanel(id, { focus = false } = {}) {
  const wanted = panels.get(id);
  if (!wanted) return;
  setPanelVisible(true);
  activePanel = id;
  for (const [other, { tab, view }] of panels) {
    tab.setAttribute("aria-selected", String(other === id));
    view.hidden = other !== id;
  }
  layoutSet("panel", id);
  shown(wanted.view, focus);
}

// The bottom panel shown or hidden (the editor takes its room), remembered.
export function setPanelVisible(visible) {
  page.classList.toggle("panel-hidden", !visible);
  layoutSet("panelHidden", !visible);
}

export function panelVisible() {
  return !page.classList.contains("panel-hidden");
}

// Once every view is added: the side view and panel shown last time, else the first ones.
export function restore() {
  const side = layoutGet("sideView", null);
  showSideView(sideViews.has(side) ? side : sideViews.keys().next().value);
  page.classList.toggle("side-hidden", layoutGet("sideHidden", false) === true);
  const panel = layoutGet("panel", null);
  showPanel(panels.has(panel) ? panel : panels.keys().next().value);
  setPanelVisible(layoutGet("panelHidden", false) !== true);
}

// The right-hand sidebar: shown or hidden, remembered.
export function sidebarElement() {
  return $("sidebar");
}

export function setSidebarVisible(visible) {
  $("sidebar").hidden = !visible;
  page.querySelector('[data-split="sidebar"]').hidden = !visible;
  page.classList.toggle("sidebar-open", visible);
  layoutSet("sidebarVisible", visible);
  if (visible) $("sidebar").dispatchEvent(new CustomEvent("view-shown"));
}

export function sidebarVisible() {
  return !$("sidebar").hidden;
}

// A button of the toolbar at the top; `label` is its accessible name.
export function addToolbarButton({ label, text, title, run }) {
  const button = el("button", { className: "toolbar-button", text: text || label,
                                attrs: { type: "button", "aria-label": label, title: title || label },
                                on: { click: run } });
  $("toolbar-actions").append(button);
  return button;
}
