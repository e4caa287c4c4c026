// Whether an open may give the editor the keyboard once its file is shown: only while nothing outside
// the editor took the keyboard since the open was asked (Go to File or the palette opened again, a
// dialog, the tree). Keys typed before the file is shown stay with the field that has them.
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
