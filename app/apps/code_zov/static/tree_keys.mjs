// The keys of a tree or a list whose rows take the keyboard one at a time (the explorer's files, the
// search results, the problems, the history): Up and Down go to the row above or below as shown, Home
// and End to the first and the last, PageUp and PageDown a view's height up or down; Right opens a
// closed parent row or goes to its first child, Left closes an open one or goes up to the row's parent,
// Enter activates the row; letters typed go to the next row whose name starts with them, where the
// tree names its rows.

// Letters typed with less than this between them are one name to find.
const TYPED_NAME_MS = 800;
// The name typed so far in each tree (by the object the caller gives): { text, at }, the last key's time stamp.
const typed = new WeakMap();

const LIST = {
  isParent: () => false, isOpen: () => false, setOpen: () => {}, parentOf: () => null,
  activate: (row) => row.click(),
  focus: (row) => { row.focus(); row.scrollIntoView({ block: "nearest" }); },
  nameOf: null,
};

// The element whose scrolling shows `node`, or null when nothing scrolls it.
function scrollerOf(node) {
  for (let at = node.parentElement; at; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if ((overflowY === "auto" || overflowY === "scroll") && at.scrollHeight > at.clientHeight) return at;
  }
  return null;
}

// The row a view's height above or below `rows[index]` (step -1 or 1): the farthest one within that
// height, or the next one when even that is farther.
function pageFrom(rows, index, step) {
  const from = rows[index];
  const scroller = scrollerOf(from);
  const height = (scroller ? scroller.clientHeight : window.innerHeight) - from.offsetHeight;
  const top = from.getBoundingClientRect().top;
  let to = Math.min(Math.max(index + step, 0), rows.length - 1);
  for (let at = to + step; at >= 0 && at < rows.length; at += step) {
    if (Math.abs(rows[at].getBoundingClientRect().top - top) > height) break;
    to = at;
  }
  return rows[to];
}

// One letter typed again and again goes from row to row of the names it starts; more letters stay on a
// row while its name still starts with them.
function findTyped(event, rows, index, tree, key) {
  const last = typed.get(key);
  const fresh = !last || event.timeStamp - last.at > TYPED_NAME_MS;
  if (fresh && event.key === " ") return false;
  const text = (fresh ? "" : last.text) + event.key.toLocaleLowerCase();
  typed.set(key, { text, at: event.timeStamp });
  const again = [...text].every((letter) => letter === text[0]);
  const wanted = again ? text[0] : text;
  const from = again || fresh ? index + 1 : Math.max(index, 0);
  for (let step = 0; step < rows.length; step++) {
    const row = rows[(from + step) % rows.length];
    if (tree.nameOf(row).toLocaleLowerCase().startsWith(wanted)) {
      if (row !== rows[index]) tree.focus(row);
      break;
    }
  }
  return true;
}

// `rows`: the rows shown, in order; `at`: the row with the keyboard (null: none yet, Down goes to the
// first); `tree`: { isParent(row), isOpen(row), setOpen(row, open), parentOf(row), activate(row),
// focus(row), nameOf(row) }, each optional (a list's rows have no parents, and are not found by name
// unless `nameOf` is given). Answers whether the key was one of the tree's, for the caller to prevent
// its default.
export function treeKey(event, rows, at, given) {
  const tree = { ...LIST, ...given };
  if (event.ctrlKey || event.metaKey || event.altKey) return false;
  const index = at ? rows.indexOf(at) : -1;
  if (tree.nameOf && event.key.length === 1) return rows.length > 0 && findTyped(event, rows, index, tree, given);
  if (event.shiftKey) return false;
  const next = rows[index + 1];
  const open = Boolean(at) && tree.isParent(at) && tree.isOpen(at);
  switch (event.key) {
    case "ArrowDown":
      if (next) tree.focus(next);
      return true;
    case "ArrowUp":
      if (index > 0) tree.focus(rows[index - 1]);
      return true;
    case "Home":
    case "End":
      if (rows.length) tree.focus(rows[event.key === "Home" ? 0 : rows.length - 1]);
      return true;
    case "PageDown":
    case "PageUp":
      if (index < 0) {
        if (rows.length) tree.focus(rows[0]);
      } else {
        tree.focus(pageFrom(rows, index, event.key === "PageDown" ? 1 : -1));
      }
      return true;
    case "ArrowRight":
      if (at && tree.isParent(at)) {
        if (!open) tree.setOpen(at, true);
        else if (next && tree.parentOf(next) === at) tree.focus(next);
      }
      return Boolean(at);
    case "ArrowLeft":
      if (open) tree.setOpen(at, false);
      else if (at && tree.parentOf(at)) tree.focus(tree.parentOf(at));
      return Boolean(at);
    case "Enter":
      if (at) tree.activate(at);
      return Boolean(at);
    default:
      return false;
  }
}

// A list in `container` whose rows (the elements `rows` selects) take the keyboard one at a time: one
// row is in the Tab order with its actions (the elements `actions` selects beside it), the row the
// keyboard was last on or else the first, and the keys above move from row to row. Every row and
// action is made with tabindex -1. `shown(row, key)`: the rows to move through (default: those not in
// a hidden part); `tree`: what `treeKey` takes; `above()`: where Up from the first row goes, if
// anywhere. Answers { keep(row), focus(), rowOf(node) }: `keep` gives `row` the Tab stop, or without
// one the first row when none has it (after a redraw); `focus` brings the keyboard to the first row,
// and answers whether there was one.
// What brings the keyboard to a row of each list `listKeys` made, by the list's element.
const lists = new WeakMap();

// The keyboard on the first row of the first list shown in `view` that has rows; answers whether there
// was one.
export function focusListIn(view) {
  for (const container of view.querySelectorAll("[data-row-keys]")) {
    if (!container.closest("[hidden]") && lists.get(container).focus()) return true;
  }
  return false;
}

export function listKeys(container, { rows, actions = null, shown = null, tree = {}, above = null }) {
  const rowOf = (node) => {
    if (!(node instanceof Element) || !container.contains(node)) return null;
    if (node.matches(rows)) return node;
    if (actions && node.matches(actions)) return [...node.parentElement.children].find((other) => other.matches(rows)) || null;
    return null;
  };
  const actionsOf = (row) => (actions ? [...row.parentElement.children].filter((node) => node.matches(actions)) : []);
  const shownRows = shown || (() => [...container.querySelectorAll(rows)].filter((row) => !row.closest("[hidden]")));
  const setStop = (row) => {
    for (const node of container.querySelectorAll('[tabindex="0"]')) node.tabIndex = -1;
    row.tabIndex = 0;
    for (const action of actionsOf(row)) if (!action.disabled) action.tabIndex = 0;
  };
  const stop = () => [...container.querySelectorAll('[tabindex="0"]')].find((node) => node.matches(rows)) || null;
  // A list given the keyboard before its rows came (still loading) hands it to its first row.
  const keep = (row = null) => {
    const to = row || (stop() ? null : container.querySelector(rows));
    if (to) setStop(to);
    if (document.activeElement === container && stop()) (tree.focus || LIST.focus)(stop());
  };
  container.addEventListener("focusin", (event) => {
    const row = rowOf(event.target);
    if (row) setStop(row);
  });
  container.addEventListener("keydown", (event) => {
    const row = rowOf(event.target);
    // Enter on an action presses it.
    if (!row || (event.key === "Enter" && event.target !== row)) return;
    const list = shownRows(row, event.key);
    const plain = !(event.ctrlKey || event.metaKey || event.altKey || event.shiftKey);
    if (plain && event.key === "ArrowUp" && above && list[0] === row) above();
    else if (!treeKey(event, list, row, tree)) return;
    event.preventDefault();
  });
  const list = {
    keep,
    rowOf,
    // The keys that show the list land on its first row, wherever the keyboard left it before.
    focus() {
      keep([...container.querySelectorAll(rows)].find((row) => !row.closest("[hidden]")) || null);
      const row = stop();
      if (row) (tree.focus || LIST.focus)(row);
      return Boolean(row);
    },
  };
  container.dataset.rowKeys = "";
  lists.set(container, list);
  return list;
}
