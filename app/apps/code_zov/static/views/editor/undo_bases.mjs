// Which disk text each text of a buffer's undo history was edited from. A reload from disk is an edit
// that Undo takes back: the text it brings back was edited from the disk text before the reload, and a
// save of it must be told so. Texts are named by the model's alternative version id, which Undo and
// Redo return to; every edit made from one inherits its base.
export function undoBases() {
  const byVersion = new Map();
  return {
    // The text at `version` was edited from the disk text whose SHA-256 is `base`.
    note(version, base) {
      byVersion.set(version, base);
    },
    // The base of the text at `version`, undefined when not known.
    at(version) {
      return byVersion.get(version);
    },
    // The disk now holds a text saved from `from`'s edits: every text edited from `from` is edited
    // from it, and a save of one overwrites only this buffer's own text.
    saved(from, to) {
      for (const [version, base] of byVersion) if (base === from) byVersion.set(version, to);
    },
    // A new model: its versions start again.
    clear() {
      byVersion.clear();
    },
  };
}
