// A context menu at the pointer or beside an element: items run on click or Enter, arrows move,
// Escape or a click elsewhere closes it.
import { el } from "./dom.mjs";

let open = null;

function close() {
  if (!open) return;
  const { node, restore } = open;
  open = null;
  node.remove();
  document.removeEventListener("mousedown", outside, true);
  if (restore && restore.isConnected) restore.focus();
}

function outside(event) {
  if (open && !open.node.contains(event.target)) close();
}

// Where a menu opened by `at` goes: under the element a click from the keyboard (Enter or Space on a
// button, whose event has no place) came from, else at the pointer or the given point.
function placeOf(at) {
  const from = at instanceof MouseEvent && at.type === "click" && at.detail === 0 ? at.currentTarget || at.target : null;
  if (from instanceof Element) {
    const box = from.getBoundingClientRect();
    return { x: box.left, y: box.bottom };
  }
  return { x: at.clientX ?? at.x, y: at.clientY ?? at.y };
}

// items: [{ label, run, disabled, keys }] or "-" for a separator; at: a mouse event or { x, y }.
export function showMenu(at, items, label = "Actions") {
  close();
  const restore = document.activeElement;
  const node = el("div", { className: "menu", attrs: { role: "menu", "aria-label": label } });
  for (const item of items) {
    if (item === "-") {
      node.append(el("div", { className: "menu-separator", attrs: { role: "separator" } }));
      continue;
    }
    node.append(el("button", {
      className: "menu-item",
      // Named by its label alone: the keys beside it are a hint.
      attrs: { type: "button", role: "menuitem", "aria-label": item.label, disabled: Boolean(item.disabled), tabindex: "-1" },
      on: { click: () => { close(); item.run(); } },
    }, el("span", { text: item.label }), el("span", { className: "menu-keys", text: item.keys || "" })));
  }
  node.addEventListener("keydown", (event) => {
    const buttons = [...node.querySelectorAll(".menu-item:not([disabled])")];
    const index = buttons.indexOf(document.activeElement);
    if (event.key === "ArrowDown") buttons[(index + 1) % buttons.length].focus();
    else if (event.key === "ArrowUp") buttons[(index - 1 + buttons.length) % buttons.length].focus();
    else if (event.key === "Escape") close();
    else return;
    event.preventDefault();
    event.stopPropagation();
  });
  document.body.append(node);
  const { x, y } = placeOf(at);
  node.style.left = Math.max(0, Math.min(x, window.innerWidth - node.offsetWidth - 4)) + "px";
  node.style.top = Math.max(0, Math.min(y, window.innerHeight - node.offsetHeight - 4)) + "px";
  open = { node, restore };
  document.addEventListener("mousedown", outside, true);
  const first = node.querySelector(".menu-item:not([disabled])");
  if (first) first.focus();
}

export { close as closeMenu };
