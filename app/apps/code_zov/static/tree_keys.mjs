// The keys of a tree whose rows take the keyboard one at a time (the explorer's files, the search
// results): Up and Down go to the row above or below as shown, Right opens a closed parent row or goes
// to its first child, Left closes an open one or goes up to the row's parent, Enter activates the row.

// `rows`: the rows shown, in order; `at`: the row with the keyboard (null: none yet, Down goes to the
// first); `tree`: { isParent(row), isOpen(row), setOpen(row, open), parentOf(row), activate(row),
// focus(row) }. Answers whether the key was one of the tree's, for the caller to prevent its default.
export function treeKey(event, rows, at, tree) {
  if (event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return false;
  const index = at ? rows.indexOf(at) : -1;
  const next = rows[index + 1];
  const open = Boolean(at) && tree.isParent(at) && tree.isOpen(at);
  switch (event.key) {
    case "ArrowDown":
      if (next) tree.focus(next);
      return true;
    case "ArrowUp":
      if (index > 0) tree.focus(rows[index - 1]);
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
