// The keys of the editor's language features where nothing answers them for the file's language (no
// language back end for it here, as for Python): Monaco's F2, F12 and Shift+F12 then do nothing, and the
// new name typed after F2 would go into the text. Each says at once, at the cursor, that it is not
// available; F2 as a refused rename is said.
import * as dialog from "../../dialog.mjs";

// A rename refused is said in a message that stays until it is read, with the keyboard on it: the
// editor's own says it only until the next key, and the new name typed then would go into the file.
// Keys typed before it showed (the new name and its Enter, typed in one go) were not meant for it: it
// takes none of them.
function sayRefused(reason) {
  const shown = performance.now();
  const early = (event) => {
    if (event.timeStamp >= shown) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  const kinds = ["keydown", "keypress", "keyup"];
  for (const kind of kinds) window.addEventListener(kind, early, true);
  dialog.ask({ title: "Rename", message: reason, actions: [], cancel: "OK" }).finally(() => {
    for (const kind of kinds) window.removeEventListener(kind, early, true);
  });
}

// A rename's refusal that Monaco says too (`rejectReason`): asked once the editor's own is up, which
// goes as the keyboard leaves the text; the keys held from the text meanwhile (`keys`) are let go.
export function refused(reason, keys = null) {
  setTimeout(() => {
    if (keys) keys.drop();
    sayRefused(reason);
  }, 0);
  return reason;
}

// The features, the context key that holds while a provider answers them, and their keys.
const FEATURES = [
  { name: "Rename", provider: "editorHasRenameProvider", key: (monaco) => monaco.KeyCode.F2, rename: true },
  { name: "Go to Definition", provider: "editorHasDefinitionProvider", key: (monaco) => monaco.KeyCode.F12 },
  { name: "Go to References", provider: "editorHasReferenceProvider",
    key: (monaco) => monaco.KeyMod.Shift | monaco.KeyCode.F12 },
];

function languageName(monaco, id) {
  const known = monaco.languages.getLanguages().find((language) => language.id === id);
  return (known && known.aliases && known.aliases[0]) || id;
}

function say(monaco, feature) {
  const editor = monaco.editor.getEditors().find((shown) => shown.hasTextFocus());
  const model = editor && editor.getModel();
  if (!model) return;
  const reason = `${feature.name} is not available in ${languageName(monaco, model.getLanguageId())} files.`;
  editor.getContribution("editor.contrib.messageController")?.showMessage(reason, editor.getPosition());
  if (feature.rename) sayRefused(reason);
}

export function registerUnansweredKeys(monaco) {
  for (const feature of FEATURES) {
    const command = "zov.unanswered." + feature.provider;
    monaco.editor.registerCommand(command, () => say(monaco, feature));
    monaco.editor.addKeybindingRule({ keybinding: feature.key(monaco), command,
                                      when: `editorTextFocus && !${feature.provider}` });
  }
}
