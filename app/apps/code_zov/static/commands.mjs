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

// `view` ({ leave() }) is shown in front of the editor and the panel from now on, null once it goes:
// while it is, it takes every key bound here, none reaching what it covers or the browser.
export function setFront(view) {
  front = view;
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

// The keyboard's one queue. A key goes where the keyboard is when it is its turn, in the order pressed:
// while an action is on its way (a jump, an open, Run taking the file: `holdKeys`), while keys before
// it still wait, and while the page starts with the keyboard nowhere yet, what is pressed waits here
// (the browser's action for it prevented) and goes in once the action has put the caret where it goes.
const MODIFIERS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "CapsLock"]);
const isReloadKey = (key) => key.key === "F5" || ((key.ctrlKey || key.metaKey) && key.code === "KeyR");
const waiting = [];
// The actions on their way that the keys wait for.
const holds = new Set();
let starting = true;
let draining = false;

const keyboardPlaced = () => {
  const at = document.activeElement;
  return Boolean(at) && at !== document.body && at !== document.documentElement;
};

// The command a key kept runs in its turn: any bound key's while a view is in front (which decides),
// else one whose command takes it now.
function commandOf(key) {
  const id = keyed.get(keyOf(key));
  const command = id && commands.get(id);
  return command && (front || !command.when || command.when()) ? command : null;
}

function record(event) {
  return { key: event.key, code: event.code, keyCode: event.keyCode, location: event.location, ctrlKey: event.ctrlKey,
           shiftKey: event.shiftKey, altKey: event.altKey, metaKey: event.metaKey };
}

// A key typed now where the keyboard is, as the browser would have: its keydown first (Monaco reads
// the key code), then, unless that was prevented, what it does there: a button or a link pressed, the
// text or the deletion it makes.
const PRESSED_BY_ENTER = "button, a[href], summary, [role=button]";
const PRESSED_BY_SPACE = "button, summary, [role=button], input[type=checkbox], input[type=radio]";
function typeKey(kept) {
  const target = document.activeElement || document.body;
  if (!target.dispatchEvent(new KeyboardEvent("keydown", { ...kept, bubbles: true, cancelable: true }))) return;
  if (kept.ctrlKey || kept.altKey || kept.metaKey) return;
  if ((kept.key === "Enter" && target.matches(PRESSED_BY_ENTER)) || (kept.key === " " && target.matches(PRESSED_BY_SPACE))) {
    target.click();
    return;
  }
  if ([...kept.key].length === 1) document.execCommand("insertText", false, kept.key);
  else if (kept.key === "Enter") document.execCommand("insertLineBreak");
  else if (kept.key === "Backspace") document.execCommand("delete");
  else if (kept.key === "Delete") document.execCommand("forwardDelete");
}

async function drain() {
  if (draining) return;
  draining = true;
  try {
    while (waiting.length && !holds.size) {
      const command = commandOf(waiting[0]);
      // A key for no command waits while the page starts until the keyboard has its place.
      if (!command && starting && !keyboardPlaced()) break;
      const kept = waiting.shift();
      if (command) runByKey(command);
      else typeKey(kept);
      // The command's first part (a box opened, a hold taken) runs before the next key.
      await null;
      await null;
    }
  } finally {
    draining = false;
  }
}

// A question or a box to pick from, which takes the keys typed for it.
const inABox = (node) => node instanceof Element && Boolean(node.closest("dialog[open], .pick"));

// Keys pressed from now until `action` settles wait for it, then go where it put the keyboard; a
// question or a box it opens meanwhile takes them at once (the action waits for its answer).
export function holdKeys(action) {
  if (inABox(document.activeElement)) return action;
  const hold = {};
  holds.add(hold);
  const settled = () => {
    holds.delete(hold);
    drain();
  };
  Promise.resolve(action).then(settled, settled);
  return action;
}

// The keys kept before this module ran: those the page that went away kept for this one (the keys
// pressed while a reload was on its way), then those the shell and the page's first script kept
// (the first script of index.html). Commands among them run at once in their turn; the rest wait, as the page starts,
// for the keyboard's place, which the page gives once `placed` settles (its tabs back, the file in
// front shown).
// After a page that went for another project, though, every key pressed until the keyboard has its
// place (the file in front shown) was pressed between projects, for a file of the last one: none is
// typed, and the answer says how many went (0 when none did or the page came for the same project).
export function takeEarlyKeys(placed) {
  const left = keysFromTheLastPage();
  const early = window.zovEarlyKeys || [];
  window.zovEarlyKeys = null;
  if (left.otherProject) {
    dropping = true;
    dropped = left.dropped + early.length;
  } else {
    waiting.push(...left.keys, ...early);
  }
  drain();
  return Promise.resolve(placed).catch(() => {}).then(() => {
    starting = false;
    const count = dropping ? dropped : 0;
    dropping = false;
    drain();
    return count;
  });
}

// Leaving: once the page is going (a reload, not asked about), what is typed until it has gone is
// kept for the next page of this tab, which types it where this one would have. A page that stays
// after all (a navigation that did not happen) takes them back.
const LEFT_KEYS = "zov.keysAcrossLoad";
const LEFT_KEYS_FRESH_MS = 30_000;
const STAYED_MS = 10_000;
const leaveAskers = [];
let leaving = null;

// `asks()` true makes leaving ask first (the browser's question), and then nothing is kept across.
export function askBeforeLeaving(asks) {
  leaveAskers.push(asks);
}

// { keys, otherProject: whether the last page went for another project, dropped: the keys it took for none }.
function keysFromTheLastPage() {
  try {
    const text = sessionStorage.getItem(LEFT_KEYS);
    sessionStorage.removeItem(LEFT_KEYS);
    const left = text && JSON.parse(text);
    const fresh = left && left.path === location.pathname && Date.now() - left.at < LEFT_KEYS_FRESH_MS;
    return { keys: fresh && Array.isArray(left.keys) ? left.keys.slice(0, 1024) : [],
             otherProject: Boolean(fresh && left.otherProject),
             dropped: fresh && Number.isInteger(left.dropped) && left.dropped > 0 ? left.dropped : 0 };
  } catch {
    return { keys: [], otherProject: false, dropped: 0 };
  }
}

function keepForTheNextPage(key) {
  leaving.keys.push(key);
  try {
    sessionStorage.setItem(LEFT_KEYS, JSON.stringify({ path: location.pathname, at: Date.now(), keys: leaving.keys }));
  } catch {
    // Not kept: the browser's storage is full or off.
  }
}

// A page reloaded for another project types nothing more, neither here nor in the next page until its
// own file is in front: what is pressed from now on was meant for a file of this one. The next page
// says how many went.
let keepAcross = true;
let dropping = false;
let dropped = 0;
function tellDropped() {
  try {
    sessionStorage.setItem(LEFT_KEYS, JSON.stringify({ path: location.pathname, at: Date.now(), keys: [], otherProject: true,
                                                       dropped }));
  } catch {
    // Not told: the next page types what it gets.
  }
}

export function keepNoKeysAcross() {
  keepAcross = false;
  dropping = true;
  dropped = 0;
  tellDropped();
}

// The keys kept for the next page come back to this one, which stayed.
function stay() {
  if (!leaving) return;
  const { keys, timer } = leaving;
  leaving = null;
  clearTimeout(timer);
  try {
    sessionStorage.removeItem(LEFT_KEYS);
  } catch {
    // Nothing was kept.
  }
  waiting.push(...keys);
  drain();
}

// From the reload key on (the browser's, which it acts on a moment later), or from the moment the
// page is told it goes.
function leave() {
  if (leaving || !keepAcross) return;
  leaving = { keys: [], timer: setTimeout(stay, STAYED_MS) };
}

window.addEventListener("beforeunload", (event) => {
  if (leaveAskers.some((asks) => asks())) {
    event.preventDefault();
    stay();
    return;
  }
  leave();
});

document.addEventListener("focusin", (event) => {
  if (inABox(event.target)) holds.clear();
  drain();
});

window.addEventListener("keydown", (event) => {
  if (MODIFIERS.has(event.key) || event.isComposing) return;
  // The keys this page types itself (and those the shell hands it) are not pressed again.
  const pressed = event.isTrusted;
  if (pressed && isReloadKey(event) && !keyed.has(keyOf(event))) {
    leave();
    return;
  }
  // Going, every key goes; come for another project, those until the keyboard has its place there.
  if (pressed && dropping && (!keepAcross || !keyboardPlaced())) {
    event.preventDefault();
    event.stopImmediatePropagation();
    dropped += 1;
    if (!keepAcross) tellDropped();
    return;
  }
  if (pressed && leaving) {
    event.preventDefault();
    event.stopImmediatePropagation();
    keepForTheNextPage(record(event));
    return;
  }
  const id = keyed.get(keyOf(event));
  if (pressed && (holds.size || waiting.length || draining || (starting && !id && !keyboardPlaced()))) {
    event.preventDefault();
    event.stopImmediatePropagation();
    waiting.push(record(event));
    drain();
    return;
  }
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
