// The page's commands: what a key, a button or the command palette runs, registered by the views that
// own them. Keys are caught before the editor sees them, so a page command wins over Monaco's own.

const commands = new Map();
const keyed = new Map();
// The view shown in front of the editor and the panel (the Projects view), while it is: { leave() }.
let front = null;

// The arrow keys by the names a person reads ("Alt+Left"), as the browser names them.
const ARROWS = { Left: "ArrowLeft", Right: "ArrowRight", Up: "ArrowUp", Down: "ArrowDown" };

// "Ctrl+Shift+F" and the like; Ctrl also matches Cmd, so one binding serves both platforms.
function normalizeKey(text) {
  const parts = text.split("+").map((part) => part.trim());
  const named = parts.pop();
  const key = ARROWS[named] || named;
  const mods = new Set(parts.map((part) => part.toLowerCase()));
  return [mods.has("ctrl") ? "C" : "", mods.has("shift") ? "S" : "", mods.has("alt") ? "A" : "",
          key.length === 1 ? key.toLowerCase() : key].join("");
}

function keyOf(event) {
  let key = event.key;
  // With Shift, a letter arrives upper case and some keys as their shifted symbol: the code says which key it was.
  if (/^Key[A-Z]$/.test(event.code)) key = event.code.slice(3).toLowerCase();
  else if (/^Digit[0-9]$/.test(event.code)) key = event.code.slice(5);
  else if (event.code === "Comma") key = ",";
  else if (event.code === "Backquote") key = "`";
  else if (key.length === 1) key = key.toLowerCase();
  return [event.ctrlKey || event.metaKey ? "C" : "", event.shiftKey ? "S" : "", event.altKey ? "A" : "", key].join("");
}

// { id, title, keys: ["Ctrl+Shift+F"], run(...args), palette: false to keep it out of the palette,
//   when: () => boolean, the key passes through while it answers false,
//   offered: () => boolean, whether the palette lists it (else `when` says),
//   front: what its key does while a view is in front: "leave" puts the view away first (a view key,
//   what it shows takes the keyboard), "over" runs it over the view; else nothing, as what it acts on
//   is hidden }
// Keys that belong to one part of the page (F2 and Delete in the tree) are that view's own, not here.
export function register(command) {
  if (commands.has(command.id)) throw new Error("command registered twice: " + command.id);
  commands.set(command.id, command);
  for (const key of command.keys || []) keyed.set(normalizeKey(key), command.id);
}

export function run(id, ...args) {
  const command = commands.get(id);
  if (!command) throw new Error("no such command: " + id);
  return command.run(...args);
}

export function has(id) {
  return commands.has(id);
}

// The commands the palette offers, by title.
export function list() {
  return [...commands.values()].filter((command) => command.palette !== false && command.title)
    .sort((a, b) => a.title.localeCompare(b.title));
}

// `view` ({ leave() }) is shown in front of the editor and the panel from now on, null once it goes:
// while it is, it takes every key bound here, none reaching what it covers or the browser.
export function setFront(view) {
  front = view;
}

export function keysOf(id) {
  const command = commands.get(id);
  return command && command.keys ? command.keys : [];
}

// Whether `event` is the key `text` names ("Ctrl+S").
export function matchesKey(event, text) {
  return keyOf(event) === normalizeKey(text);
}

function runKeyed(id) {
  Promise.resolve().then(() => run(id)).catch((error) => console.warn("command " + id + " failed:", error));
}

// The command of a key pressed, as the view in front lets it act.
function runByKey(command) {
  if (front && command.front === "leave") front.leave();
  else if (front && command.front !== "over") return;
  if (!command.when || command.when()) runKeyed(command.id);
}

// A plain key kept while the page loaded, typed now where the keyboard is, as the browser would have:
// its keydown first, then, unless that was prevented, the text or the deletion it makes.
function typeKey(kept) {
  const target = document.activeElement || document.body;
  if (!target.dispatchEvent(new KeyboardEvent("keydown", { ...kept, bubbles: true, cancelable: true }))) return;
  if ([...kept.key].length === 1) document.execCommand("insertText", false, kept.key);
  else if (kept.key === "Enter") document.execCommand("insertLineBreak");
  else if (kept.key === "Backspace") document.execCommand("delete");
  else if (kept.key === "Delete") document.execCommand("forwardDelete");
}

// The keys pressed while the page's modules loaded (early_keys.js kept them, with those the shell kept
// before the page was there), in order: each key of a command runs it, and the plain keys after it
// are typed into what it opened. From now on the listener below takes them as they come.
export async function takeEarlyKeys() {
  const early = window.zovEarlyKeys || [];
  window.zovEarlyKeys = null;
  for (const kept of early) {
    // Once the modules that load with this one have run and the command before has done its first part.
    await null;
    const id = keyed.get(keyOf(kept));
    const command = id && commands.get(id);
    if (command) {
      runByKey(command);
    } else if (!(kept.ctrlKey || kept.altKey || kept.metaKey)) {
      typeKey(kept);
    }
  }
}

window.addEventListener("keydown", (event) => {
  const id = keyed.get(keyOf(event));
  if (!id) return;
  // A question asked in a modal dialog holds the page's keys (and the browser's for them) until it is
  // answered; the dialog answers its own.
  if (event.target instanceof Element && event.target.closest("dialog[open]")) {
    event.preventDefault();
    return;
  }
  const command = commands.get(id);
  if (!front && command.when && !command.when()) return;
  event.preventDefault();
  event.stopPropagation();
  runByKey(command);
}, true);
