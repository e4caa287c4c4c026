// Whether an open may give the editor the keyboard once its file is shown: only while nothing outside
// the editor took the keyboard since the open was asked (Go to File or the palette opened again, a
// dialog, the tree). Keys typed before the file is shown stay with the field that has them; while the
// editor itself has them, they wait in a field of their own and go into the file once it is shown.
import { el } from "../../dom.mjs";

let moves = 0;

// `root` holds the editor: the keyboard moving within it (a tab, the text) is the editor's own.
export function watchFocus(root) {
  document.addEventListener("focusin", (event) => {
    if (!root.contains(event.target)) moves += 1;
  }, true);
}

// Taken as an open is asked: answers whether the keyboard is still where the open found it.
export function focusClaim() {
  const at = moves;
  return () => moves === at;
}

// Taken as the page loads: the tabs a reload brings back take the keyboard only if nothing took it since.
export const sincePageLoad = focusClaim();

// The keys that move or delete in the text, by the editor's command for each (with Shift, the one that
// selects as it moves).
const MOVES = { ArrowLeft: "cursorLeft", ArrowRight: "cursorRight", ArrowUp: "cursorUp", ArrowDown: "cursorDown",
                Home: "cursorHome", End: "cursorEnd" };
const EDITS = { Backspace: "deleteLeft", Delete: "deleteRight" };

function commandOf(event) {
  if (event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return null;
  if (event.key === "Enter") return ["type", { text: "\n" }];
  if (event.key === "Tab") return [event.shiftKey ? "outdent" : "tab"];
  if (MOVES[event.key]) return [MOVES[event.key] + (event.shiftKey ? "Select" : "")];
  return EDITS[event.key] ? [EDITS[event.key]] : null;
}

// The field that has the keyboard while a file the keyboard was given to is read: what is typed there
// is kept for that file, in order, as the editor's commands ([id, args]) that `take` hands over. Before
// the file's tab exists (a file being made), what is typed waits for the next file given the keyboard.
// The keyboard given back to the field by another control (a list closed, which had it from here) goes
// where `comeBack()` puts it: the field is there only while an open waits, and is not to be seen.
export function typeAhead(comeBack) {
  const kept = new WeakMap();
  let owner = null;
  let unowned = [];
  // A file about to be made is waited for: what is typed is kept for it, wherever the keyboard came from.
  let expecting = false;
  const node = el("textarea", { className: "editor-type-ahead",
                                attrs: { "aria-label": "Opening the file: what is typed goes into it", tabindex: "-1",
                                         spellcheck: "false", autocomplete: "off" } });
  const keep = (command) => {
    if (!owner) unowned.push(command);
    else if (kept.has(owner)) kept.get(owner).push(command);
    else kept.set(owner, [command]);
  };
  // Text comes as the field takes it (a composed character, a paste too); the field keeps none of it.
  const takeText = () => {
    if (node.value) keep(["type", { text: node.value }]);
    node.value = "";
  };
  node.addEventListener("keydown", (event) => {
    const command = commandOf(event);
    if (!command) return;
    event.preventDefault();
    keep(command);
  });
  node.addEventListener("input", (event) => { if (!event.isComposing) takeText(); });
  node.addEventListener("compositionend", takeText);
  // Keys for a file that never came go with the keyboard.
  node.addEventListener("blur", () => { if (!owner) unowned = []; });
  let asked = false;
  node.addEventListener("focus", () => { if (!asked && !expecting) comeBack(); });
  const focus = () => {
    if (document.activeElement === node) return;
    asked = true;
    node.focus({ preventScroll: true });
    asked = false;
  };
  return {
    node,
    // The keyboard comes here for the file about to be opened (what it has for no file yet stays).
    expect() {
      if (owner || document.activeElement !== node) unowned = [];
      owner = null;
      expecting = true;
      focus();
    },
    // The text typed for no file yet, given back (the file it waited for never came).
    giveBack() {
      const text = unowned.map(([id, args]) => (id === "type" ? args.text : "")).join("");
      unowned = [];
      expecting = false;
      return text;
    },
    // The keyboard comes here for `file`, whose text is not shown yet.
    wait(file) {
      if (!owner && unowned.length && document.activeElement === node) kept.set(file, [...(kept.get(file) || []), ...unowned]);
      unowned = [];
      owner = file;
      expecting = false;
      focus();
    },
    // Whether the keyboard is here, waiting for `file`.
    waitsFor: (file) => owner === file && document.activeElement === node,
    // What was typed for `file`, given once.
    take(file) {
      const commands = kept.get(file) || [];
      kept.delete(file);
      return commands;
    },
  };
}
