// The letter a file's git status is marked with, in the tree and on its tab.
const MARKS = { modified: "M", added: "A", deleted: "D", untracked: "U", renamed: "R", staged: "S",
                staged_modified: "M", conflicted: "C", conflict: "C", ignored: "" };

export function gitMark(status) {
  return status && status !== "clean" ? MARKS[status] ?? status[0].toUpperCase() : "";
}
