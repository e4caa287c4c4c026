// The tree's file operations over "/rpc/explorer": new file and folder, rename, delete (one entry, or
// several together), copy, cut and paste, moves by drag and drop, and the two paths to the clipboard.
// Each says in a sentence what went wrong; open editors follow a rename or move and hear of a delete.
import { explorer as channel } from "../../connection.mjs";
import { confirm } from "../../dialog.mjs";
import { baseName, copyText } from "../../dom.mjs";

// tree: { projectPath(), relist(rel), expand(rel), moved(from, to), message(text, kind), openFile(abs), changed(),
//         focus() (the keyboard to the row it was on) };
// editor: the editor's services (renamed, deleted, expectOpen).
export function fileOps(tree, editor) {
  let clipboard = null;

  const absolute = (rel) => (rel === "." ? tree.projectPath() : tree.projectPath().replace(/\/+$/, "") + "/" + rel);
  const parentOf = (rel) => (rel.includes("/") ? rel.slice(0, rel.lastIndexOf("/")) : ".");
  const join = (folder, name) => (folder === "." ? name : folder + "/" + name);
  const inside = (rel, folder) => folder === "." || rel === folder || rel.startsWith(folder + "/");

  function failure(what, error) {
    const code = error && error.data && error.data.code;
    const detail = String(error && error.message || error).replace(/^[a-zA-Z]+\.[a-zA-Z]+: /, "");
    const why = {
      "fs.alreadyExists": "a file or folder of that name is already there",
      "fs.notFound": "it is no longer there",
      "fs.permissionDenied": "permission was denied",
      "fs.outsideRoot": "it lies outside the project",
    }[code] || detail;
    tree.message(`Could not ${what}: ${why}.`, "error");
  }

  // After a change: the folders it touched listed again, the index of files told.
  async function settle(...folders) {
    for (const folder of new Set(folders)) await tree.relist(folder);
    tree.changed();
  }

  async function create(kind, parent, name) {
    const method = kind === "folder" ? "explorer.file.createDirectory" : "explorer.file.createFile";
    // A new file's editor takes the keyboard: what is typed while the file is made goes into it.
    if (kind === "file") editor.expectOpen();
    try {
      const made = await channel.request(method, { parent, name });
      await settle(parent);
      tree.message("");
      if (kind === "file") tree.openFile(absolute(made.rel || join(parent, name)));
      return made.rel || join(parent, name);
    } catch (error) {
      failure(`create ${name} in ${parent === "." ? "the project" : parent}`, error);
      if (kind === "file") tree.focus();
      return null;
    }
  }

  async function rename(rel, name) {
    if (!name || name === baseName(rel)) return rel;
    try {
      const renamed = await channel.request("explorer.file.rename", { path: rel, newName: name });
      const to = renamed.new_rel || join(parentOf(rel), name);
      tree.moved(rel, to);
      await editor.renamed(absolute(rel), absolute(to));
      await settle(parentOf(rel));
      tree.message("");
      return to;
    } catch (error) {
      failure(`rename ${baseName(rel)} to ${name}`, error);
      return null;
    }
  }

  // What the files to delete hold unsaved, in sentences: this window's edits, a draft the worker keeps
  // (another window's, or one no window shows), the files with drafts inside a folder. Nothing when the
  // drafts cannot be listed.
  async function unsavedIn(rels) {
    const listed = await channel.request("explorer.review.list", { lightweight: true }).catch(() => null);
    const drafts = (listed && Array.isArray(listed.entries) ? listed.entries : []).map((entry) => entry.rel)
      .filter((rel) => typeof rel === "string");
    const said = [];
    for (const rel of rels) {
      const here = editor.hasUnsavedChanges(absolute(rel));
      const inside = drafts.filter((draft) => draft.startsWith(rel + "/")).sort();
      if (here) said.push(`This window holds unsaved edits of ${baseName(rel)}.`);
      else if (drafts.includes(rel)) said.push(`${baseName(rel)} has unsaved edits, kept as a draft.`);
      if (inside.length) said.push(`${baseName(rel)} holds files with unsaved edits: ${inside.join(", ")}.`);
    }
    return said;
  }

  async function remove(rels) {
    if (!rels.length) return;
    const question = rels.length === 1 ? `Delete ${baseName(rels[0])}?` : `Delete these ${rels.length} items?`;
    const detail = rels.length === 1 ? rels[0] : rels.join("\n");
    const unsaved = await unsavedIn(rels);
    const message = [detail, ...(unsaved.length ? [unsaved.join(" ")] : []), "This cannot be undone."].join("\n\n");
    if (!(await confirm(question, message, "Delete", { otherwise: tree.focus, safe: true }))) return;
    const failed = [];
    if (rels.length === 1) {
      try {
        await channel.request("explorer.file.delete", { path: rels[0] });
      } catch (error) {
        failure(`delete ${baseName(rels[0])}`, error);
        return;
      }
    } else {
      try {
        const { results } = await channel.request("explorer.batch.delete", { paths: rels });
        for (const result of results || []) if (!result.ok) failed.push(result.rel);
      } catch (error) {
        failure(`delete ${rels.length} items`, error);
        return;
      }
    }
    for (const rel of rels) if (!failed.includes(rel)) editor.deleted(absolute(rel));
    await settle(...rels.map(parentOf));
    tree.message(failed.length ? `Could not delete ${failed.join(", ")}.` : "", failed.length ? "error" : "");
  }

  // Copies or moves `rels` into `folder`; a move of a folder into itself is refused before asking.
  async function transfer(mode, rels, folder) {
    const moving = mode === "move";
    rels = rels.filter((rel) => !(moving && parentOf(rel) === folder));
    if (!rels.length) return;
    const into = rels.find((rel) => inside(folder, rel) && folder !== ".");
    if (into) {
      tree.message(`Could not ${moving ? "move" : "copy"} ${baseName(into)}: a folder cannot go inside itself.`, "error");
      return;
    }
    let results;
    try {
      ({ results } = await channel.request(moving ? "explorer.batch.move" : "explorer.batch.copy",
                                           { paths: rels, destination: folder }));
    } catch (error) {
      failure(`${moving ? "move" : "copy"} ${rels.length === 1 ? baseName(rels[0]) : rels.length + " items"}`, error);
      return;
    }
    const failed = (results || []).filter((result) => !result.ok);
    if (moving) {
      for (const result of results || []) {
        if (!result.ok) continue;
        const to = result.result.new_rel || join(folder, baseName(result.rel));
        tree.moved(result.rel, to);
        await editor.renamed(absolute(result.rel), absolute(to));
      }
    }
    tree.expand(folder);
    await settle(folder, ...(moving ? rels.map(parentOf) : []));
    const where = folder === "." ? "the project" : folder;
    tree.message(failed.map((result) => `Could not ${moving ? "move" : "copy"} ${baseName(result.rel)} to ${where}: ` +
                                        `${result.error.replace(/^[a-zA-Z]+\.[a-zA-Z]+: /, "")}.`).join(" "),
                 failed.length ? "error" : "");
  }

  return {
    parentOf,
    create,
    rename,
    remove,
    move: (rels, folder) => transfer("move", rels, folder),
    copy(rels) { clipboard = { mode: "copy", rels }; },
    cut(rels) { clipboard = { mode: "move", rels }; },
    canPaste: () => clipboard !== null,
    async paste(folder) {
      if (!clipboard) return;
      const { mode, rels } = clipboard;
      if (mode === "move") clipboard = null;
      await transfer(mode, rels, folder);
    },
    copyPath: (rels) => copyText(rels.map(absolute).join("\n")),
    copyRelativePath: (rels) => copyText(rels.join("\n")),
  };
}
