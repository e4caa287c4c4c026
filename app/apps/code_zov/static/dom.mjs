// Elements built from text only: what comes from files, terminals and errors is never parsed as HTML.
export function el(tag, options = {}, ...children) {
  const node = document.createElement(tag);
  if (options.className) node.className = options.className;
  if (options.text !== undefined) node.textContent = String(options.text);
  for (const [name, value] of Object.entries(options.attrs || {})) {
    if (value !== undefined && value !== null && value !== false) node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const [name, handler] of Object.entries(options.on || {})) node.addEventListener(name, handler);
  node.append(...children);
  return node;
}

// Text that differs only: the same text written again is still a change the page lays out anew.
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// Makes `wanted` the children of `parent`, keeping in place each child whose key (`keyOf`) and content
// equal those of its replacement: a render that changes nothing touches nothing, so what a person is
// pressing or dragging stays under the pointer.
export function replaceChildrenKeeping(parent, wanted, keyOf) {
  const before = new Map();
  for (const child of parent.children) {
    const key = keyOf(child);
    if (key) before.set(key, child);
  }
  let at = parent.firstChild;
  for (let node of wanted) {
    const key = keyOf(node);
    const old = key ? before.get(key) : undefined;
    if (old && old.isEqualNode(node)) node = old;
    if (node === at) {
      at = at.nextSibling;
      continue;
    }
    parent.insertBefore(node, at);
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
}

export function baseName(path) {
  const parts = String(path).split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path);
}

// The × of a tab, for the mouse: a strip of tabs holds nothing but tabs for a screen reader, and the
// keyboard closes the tab it is on with Delete (`closesWithDelete`) or from the tab's menu. `close`
// runs on a click unless the mark is `disabled` (its close under way).
export function closeMark(className, label, close, title = label) {
  const mark = el("span", { className, text: "×", attrs: { "aria-hidden": "true", "aria-label": label, title } });
  mark.addEventListener("click", (event) => {
    event.stopPropagation();
    if (!mark.disabled) close();
  });
  return mark;
}

// Delete on `tab` presses its × (`mark`).
export function closesWithDelete(tab, mark) {
  tab.setAttribute("aria-keyshortcuts", "Delete");
  tab.addEventListener("keydown", (event) => {
    const plain = !(event.ctrlKey || event.altKey || event.shiftKey || event.metaKey);
    if (event.key !== "Delete" || event.target !== tab || !plain) return;
    event.preventDefault();
    mark.click();
  });
}

// Strips a person has scrolled since their tab in front was chosen: a tab changing width leaves
// them where the person put them.
const scrolledByPerson = new WeakSet();

// A strip of tabs wider than its room: the wheel scrolls it sideways, as a mouse has no sideways wheel.
export function scrollWithWheel(strip) {
  strip.addEventListener("wheel", (event) => {
    scrolledByPerson.add(strip);
    if (!event.deltaY || Math.abs(event.deltaX) > Math.abs(event.deltaY) || strip.scrollWidth <= strip.clientWidth) return;
    event.preventDefault();
    strip.scrollLeft += event.deltaY;
  }, { passive: false });
}

// Resolves in a task of its own, queued behind what waits already (a click, a key, a socket message),
// so that a long piece of work split at it lets the page answer in between.
export function nextTask() {
  return new Promise((resolve) => {
    const turn = new MessageChannel();
    turn.port1.onmessage = () => resolve();
    turn.port2.postMessage(null);
  });
}

// fn() once the page is idle, or after `timeout` ms at the latest (a browser without idle callbacks
// runs it then).
export const whenIdle = globalThis.requestIdleCallback || ((fn, { timeout }) => setTimeout(fn, timeout));

function stripOf(tab) {
  return tab.parentElement && tab.parentElement.closest('[role="tablist"]');
}

// The tab chosen, brought into its strip's view, the page around it left where it is.
export function scrollTabIntoView(tab) {
  const strip = stripOf(tab);
  if (!strip) return;
  scrolledByPerson.delete(strip);
  const [box, room] = [tab.getBoundingClientRect(), strip.getBoundingClientRect()];
  if (box.left < room.left) strip.scrollLeft -= room.left - box.left;
  else if (box.right > room.right) strip.scrollLeft += box.right - room.right;
}

// The tab in front kept in view as the tabs change width, unless a person has scrolled its strip
// away from it since it was chosen.
export function keepTabInView(tab) {
  const strip = stripOf(tab);
  if (strip && !scrolledByPerson.has(strip)) scrollTabIntoView(tab);
}

// `text` on the clipboard: through the clipboard API, else (no permission) the selection copy of a
// hidden field.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const field = document.createElement("textarea");
    field.value = text;
    field.setAttribute("aria-hidden", "true");
    document.body.append(field);
    field.select();
    document.execCommand("copy");
    field.remove();
  }
}
