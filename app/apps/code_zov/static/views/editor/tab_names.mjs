// What tells apart tabs whose files have the same name: the shortest run of a path's folders that no
// other path of the name has at the same place, counted from the file. "…" stands for the folders
// between that run and the file; a path whose folders end another's whole is told by all of them.

const foldersOf = (path) => path.split("/").filter(Boolean).slice(0, -1);

// The run of `folders` of `length` that ends `back` folders before the file, or null past the first.
function runOf(folders, back, length) {
  const end = folders.length - back;
  return end - length < 0 ? null : folders.slice(end - length, end).join("/");
}

function hintOf(folders, others) {
  for (let length = 1; length <= folders.length; length++) {
    for (let back = 0; back + length <= folders.length; back++) {
      const run = runOf(folders, back, length);
      if (others.every((other) => runOf(other, back, length) !== run)) return back ? run + "/…" : run;
    }
  }
  return "/" + folders.join("/");
}

// paths: the absolute paths of the files the tabs show. Answers a Map of each path whose name another
// path shares to its folder hint.
export function folderHints(paths) {
  const byName = new Map();
  for (const path of new Set(paths)) {
    const name = path.slice(path.lastIndexOf("/") + 1);
    if (!byName.has(name)) byName.set(name, []);
    byName.get(name).push(path);
  }
  const hints = new Map();
  for (const same of byName.values()) {
    if (same.length < 2) continue;
    const folders = same.map(foldersOf);
    same.forEach((path, at) => hints.set(path, hintOf(folders[at], folders.filter((_, other) => other !== at))));
  }
  return hints;
}

// Each file tab's hint, shown beside its name and given to its Close button's name.
export function showFolderHints(tabs) {
  const files = [...tabs].filter((tab) => tab.kind === "file");
  const hints = folderHints(files.map((tab) => tab.path));
  for (const tab of files) {
    const hint = hints.get(tab.path) || "";
    tab.hint.textContent = hint;
    tab.close.setAttribute("aria-label", "Close " + tab.title + (hint ? ` (${hint})` : ""));
  }
}
