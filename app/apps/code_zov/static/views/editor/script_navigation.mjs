// Go to Definition, the references and rename for scripts, from the page's script workers, which know
// the whole project (project_scripts.mjs) where Monaco's own features place an answer only in a file
// an editor holds. An answer in a file no tab shows is placed by the project's text of that file; Go
// to Definition opens it through the editor's opener, and a peek or a definition's hover shows it
// through the models made for them here (the editor's text model service), kept while they are shown
// and not editable there. A rename changes only files open in tabs, where its edits can be saved.
// References the workers could not find all of say so, with why, where they are shown.
// While the project's scripts are first read, a query asked from the cursor says so there and is
// answered once they are in; a rename is refused until then.
import { plural } from "../../plural.mjs";
import { projectPath, projectText, scriptsLeftOut, scriptsLoading, whenKnown } from "./project_scripts.mjs";
import { refused } from "./unanswered_keys.mjs";

let monaco = null;
let openPaths = () => [];
// The models made for peeks and hovers, by URI: { model, users }.
const previews = new Map();
// The texts of the workers' own libraries (lib.*.d.ts) an answer was placed in, by URI.
const libraryTexts = new Map();
// Line starts of the texts answers were last placed in, by file name.
const lineStarts = new Map();
const LINE_STARTS_KEPT = 64;
const READ_ONLY = { readOnly: true, readOnlyMessage: { value: "Open the file in a tab to edit it." } };
const LOADING = "Still loading the project's scripts…";
// Editors this module made read-only because they show a preview.
const guarded = new WeakSet();

const WORKERS = { javascript: "getJavaScriptWorker", typescript: "getTypeScriptWorker" };

// The script worker of `model`'s language (JavaScript or TypeScript), or null for another language.
// Every script tab's text is made the worker's text of its file: Monaco keeps a worker in step with
// the documents of its own language only, and the project's text of a file another language's tab
// shows is the disk's, which the tab's edits or a checkout under it have left behind.
export async function scriptWorker(model) {
  const get = WORKERS[model.getLanguageId()];
  if (!get) return null;
  const workers = await monaco.languages.typescript[get]();
  const tabs = openPaths().map((path) => tabModel(monaco.Uri.file(path)))
    .filter((tab) => tab && tab !== model && WORKERS[tab.getLanguageId()]);
  return workers(model.uri, ...tabs.map((tab) => tab.uri));
}

function startsOf(fileName, text) {
  const known = lineStarts.get(fileName);
  if (known && known.text === text) return known.starts;
  const starts = [0];
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) starts.push(at + 1);
  lineStarts.delete(fileName);
  lineStarts.set(fileName, { text, starts });
  if (lineStarts.size > LINE_STARTS_KEPT) lineStarts.delete(lineStarts.keys().next().value);
  return starts;
}

// The 1-based line and column of `offset` in `text`, with the line's text.
function positionIn(fileName, text, offset) {
  const starts = startsOf(fileName, text);
  let low = 0;
  let high = starts.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (starts[middle] <= offset) low = middle;
    else high = middle - 1;
  }
  const end = low + 1 < starts.length ? starts[low + 1] - 1 : text.length;
  return { lineNumber: low + 1, column: offset - starts[low] + 1,
           lineText: text.slice(starts[low], end).replace(/\r$/, "") };
}

// The text an answer in `uri` is placed by: a model's, the project's, or a worker's own library's.
function textOf(uri) {
  const model = monaco.editor.getModel(uri);
  if (model) return model.getValue();
  return (uri.scheme === "file" ? projectText(uri.path) : null) ?? libraryTexts.get(uri.toString()) ?? null;
}

// Where a span of the workers' answers lies in a file of the project or a document open here: the
// path, the 1-based line and column, and the line's text; null elsewhere (the workers' own libraries).
export function placeOf(fileName, start) {
  const uri = monaco.Uri.parse(fileName);
  const model = monaco.editor.getModel(uri);
  if (model && !model.isDisposed()) {
    const at = model.getPositionAt(start);
    return { path: uri.path, line: at.lineNumber, column: at.column, text: model.getLineContent(at.lineNumber) };
  }
  const text = uri.scheme === "file" ? projectText(uri.path) : null;
  if (text === null) return null;
  const at = positionIn(fileName, text, start);
  return { path: uri.path, line: at.lineNumber, column: at.column, text: at.lineText };
}

// Monaco's range of a span of the workers' answers, its offsets placed by `positionAt`.
function spanRange(positionAt, { start, length }) {
  const from = positionAt(start);
  const to = positionAt(start + length);
  return { startLineNumber: from.lineNumber, startColumn: from.column, endLineNumber: to.lineNumber, endColumn: to.column };
}

// Monaco's locations of the workers' answers ({ fileName, textSpan }), each in a text known here.
async function locations(worker, entries) {
  const found = [];
  for (const { fileName, textSpan } of entries || []) {
    const uri = monaco.Uri.parse(fileName);
    const model = monaco.editor.getModel(uri);
    if (model) {
      found.push({ uri, range: spanRange((offset) => model.getPositionAt(offset), textSpan) });
      continue;
    }
    let text = textOf(uri);
    if (text === null && uri.scheme === "file" && !uri.path.slice(1).includes("/")) {
      // A library of the workers' own: its text comes from the worker, once.
      text = await worker.getScriptText(fileName);
      if (typeof text !== "string") continue;
      libraryTexts.set(uri.toString(), text);
    }
    if (text !== null) found.push({ uri, range: spanRange((offset) => positionIn(fileName, text, offset), textSpan) });
  }
  return found;
}

// Says LOADING at `position` of `model` in the editor whose cursor asked there (the definition a
// pointer rests on with Ctrl held is asked for too, and says nothing).
function sayLoading(model, position) {
  const editor = monaco.editor.getEditors().find((shown) => shown.getModel() === model && shown.hasTextFocus());
  const cursor = editor && editor.getPosition();
  if (cursor && cursor.lineNumber === position.lineNumber && cursor.column === position.column) {
    editor.getContribution("editor.contrib.messageController")?.showMessage(LOADING, position);
  }
}

// The worker's answer at `position` of `model`, once the project's scripts are known.
async function ask(model, position, query) {
  if (scriptsLoading()) sayLoading(model, position);
  await whenKnown();
  const worker = await scriptWorker(model);
  if (!worker || model.isDisposed()) return null;
  const found = await query(worker, model.uri.toString(), model.getOffsetAt(position));
  return model.isDisposed() ? null : { worker, found };
}

const definitions = {
  async provideDefinition(model, position) {
    const answer = await ask(model, position, (worker, file, offset) => worker.getDefinitionAtPosition(file, offset));
    return answer && locations(answer.worker, answer.found);
  },
};

// Why the places the workers found of a name ({ places, whole, exported }) may not be all of them, or
// null where they are.
export function notAll({ whole, exported }) {
  if (!whole) return "the files that import it write the name in too many places to tell which of them use it.";
  const unread = scriptsLeftOut();
  if (exported && unread) {
    return `the name is exported, and the script workers did not read ${plural(unread, "file")} of the project ` +
           "(past the limits), which may use it.";
  }
  return null;
}

// The locations of answers that are not all the references, each with why (notAll).
const shortOf = new WeakMap();
const SOME = "Only some of the references";

const references = {
  async provideReferences(model, position) {
    const answer = await ask(model, position, (worker, file, offset) => worker.getReferencePlaces(file, offset));
    if (!answer) return null;
    const found = await locations(answer.worker, answer.found.places);
    const short = notAll(answer.found);
    if (short) for (const location of found) shortOf.set(location, short);
    if (short && found.length === 1) sayAtOne(model, found[0], `${SOME} (1): ${short}`);
    return found;
  },
};

// `text` said at `at` in `editor`, in a task after the one Monaco answers in.
function sayAt(editor, at, text) {
  setTimeout(() => editor.getContribution("editor.contrib.messageController")?.showMessage(text, at), 0);
}

// Monaco takes a single reference as the place to go, with no peek (the cursor's own name goes to its
// start): `text` is said there once the cursor is.
function sayAtOne(model, { uri, range }, text) {
  const editor = monaco.editor.getEditors().find((shown) => shown.getModel() === model && shown.hasTextFocus());
  if (!editor || uri.toString() !== model.uri.toString()) return;
  const at = { lineNumber: range.startLineNumber, column: range.startColumn };
  const there = (position) => position.lineNumber === at.lineNumber && position.column === at.column;
  if (there(editor.getPosition())) {
    sayAt(editor, at, text);
    return;
  }
  const moved = editor.onDidChangeCursorPosition(({ position }) => {
    moved.dispose();
    if (there(position)) sayAt(editor, at, text);
  });
}

// Monaco's peek of the references heads them "References (7)", as if they were all: for an answer that
// is not, its head says so, and why at the cursor (the head has no room for it).
function sayShortPeeks(editor) {
  const controller = editor.getContribution("editor.contrib.referencesController");
  if (!controller) return;
  const toggle = controller.toggleWidget;
  controller.toggleWidget = function (range, modelPromise, peekMode) {
    toggle.call(this, range, modelPromise, peekMode);
    const widget = this._widget;
    if (!widget) return;
    let short = null;
    let count = 0;
    modelPromise.then((model) => {
      short = model.references.map((reference) => shortOf.get(reference.link)).find(Boolean) ?? null;
      count = model.references.length;
    }, () => {});
    const setMetaTitle = widget.setMetaTitle.bind(widget);
    widget.setMetaTitle = (value) => {
      if (!value || !short) {
        setMetaTitle(value);
        return;
      }
      setMetaTitle(`${SOME} (${count})`);
      sayAt(editor, editor.getPosition(), `${SOME} (${count}): ${short}`);
    };
  };
}

// A tab's model of the file at `uri`; null for a file no tab holds (a preview is none).
function tabModel(uri) {
  const model = monaco.editor.getModel(uri);
  return model && !previews.has(uri.toString()) && (uri.scheme !== "file" || openPaths().includes(uri.path)) ? model : null;
}

// Where a rename at `offset` would change the name, or why it may not: { reason } or { info, spots }.
async function renameSpots(worker, file, offset) {
  const info = await worker.getRenameInfo(file, offset, { allowRenameOfImportPath: false });
  if (info.canRename === false) return { reason: info.localizedErrorMessage };
  if (info.fileToRename !== undefined) return { reason: "Renaming files is not supported." };
  const answer = await worker.getRenamePlaces(file, offset);
  const short = notAll(answer);
  if (short) return { reason: "Not renamed: " + short };
  const spots = answer.places;
  const closed = [...new Set(spots.map((spot) => monaco.Uri.parse(spot.fileName)).filter((uri) => !tabModel(uri))
    .map((uri) => uri.path))].sort();
  if (!closed.length) return { info, spots };
  // A tab whose text is not read yet holds nothing to rename in; the others are named by their paths.
  const listed = (paths) => paths.slice(0, 3).map(projectPath).join(", ") + (paths.length > 3 ? ", …" : "");
  const unread = closed.filter((path) => openPaths().includes(path));
  const unopened = closed.filter((path) => !unread.includes(path));
  const where = [unopened.length ? `${plural(unopened.length, "file")} no tab shows (${listed(unopened)})` : "",
                 unread.length ? `${plural(unread.length, "open tab")} not read yet (${listed(unread)})` : ""];
  const them = closed.length === 1 ? "it" : "them";
  return { reason: `Not renamed: the name is also in ${where.filter(Boolean).join(" and ")}. ` +
                   `${unopened.length ? "Open" : "Show"} ${them} and rename again.` };
}

// The keys typed while F2 waits for its answer are the new name, not text: they are kept from the
// file, and given to the field for the new name once it shows (none when the rename is refused).
function holdKeys() {
  const held = [];
  const hold = (event) => {
    const named = event.key.length === 1 || event.key === "Enter" || event.key === "Backspace";
    if (event.ctrlKey || event.metaKey || event.altKey || !named) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.type === "keydown") held.push(event.key);
  };
  const kinds = ["keydown", "keypress"];
  for (const kind of kinds) window.addEventListener(kind, hold, true);
  const stop = () => { for (const kind of kinds) window.removeEventListener(kind, hold, true); };
  return {
    drop: stop,
    giveToField() {
      stop();
      if (!held.length) return;
      setTimeout(() => {
        const field = document.activeElement;
        if (!field || !field.classList.contains("rename-input")) return;
        for (const key of held) {
          if (key === "Enter") field.dispatchEvent(new KeyboardEvent("keydown", { key, code: key, keyCode: 13, bubbles: true }));
          else document.execCommand(key === "Backspace" ? "delete" : "insertText", false, key);
        }
      }, 0);
    },
  };
}

// A rename refused for `reason`, said where the cursor is.
function rejection(model, position, reason, keys = null) {
  const word = model.getWordAtPosition(position);
  const { lineNumber } = position;
  return { range: { startLineNumber: lineNumber, startColumn: word ? word.startColumn : position.column,
                    endLineNumber: lineNumber, endColumn: word ? word.endColumn : position.column },
           text: word ? word.word : "", rejectReason: refused(reason, keys) };
}

// Refused, when it is, before a new name is asked for.
const renames = {
  async resolveRenameLocation(model, position) {
    const keys = holdKeys();
    if (scriptsLoading()) return rejection(model, position, LOADING, keys);
    const answer = await ask(model, position, renameSpots).catch((error) => {
      keys.drop();
      throw error;
    });
    if (!answer) {
      keys.drop();
      return null;
    }
    if (answer.found.reason) return rejection(model, position, answer.found.reason, keys);
    keys.giveToField();
    const range = spanRange((offset) => model.getPositionAt(offset), answer.found.info.triggerSpan);
    return { range, text: model.getValueInRange(range) };
  },

  // Every place or none: each place must hold the name in its tab's text as the workers read it, and
  // each edit names the version of the text it was made for, so that a tab changed since takes none.
  async provideRenameEdits(model, position, newName) {
    if (scriptsLoading()) return { edits: [], rejectReason: refused(LOADING) };
    const answer = await ask(model, position, renameSpots);
    if (!answer) return null;
    if (answer.found.reason) return { edits: [], rejectReason: refused(answer.found.reason) };
    const { info, spots } = answer.found;
    const name = model.getValueInRange(spanRange((offset) => model.getPositionAt(offset), info.triggerSpan));
    const edits = spots.map((spot) => {
      const target = tabModel(monaco.Uri.parse(spot.fileName));
      const range = spanRange((offset) => target.getPositionAt(offset), spot.textSpan);
      return { resource: target.uri, versionId: target.getVersionId(), textEdit: { range, text: newName },
               holds: target.getValueInRange(range) === name };
    });
    const moved = [...new Set(edits.filter((edit) => !edit.holds).map((edit) => edit.resource.path))].sort();
    if (moved.length) {
      return { edits: [], rejectReason: refused(`Not renamed: ${moved.map(projectPath).join(", ")} changed while the ` +
                                                "places of the name were looked for. Rename again.") };
    }
    return { edits: edits.map(({ holds, ...edit }) => edit) };
  },
};

// An editor showing a preview (a peek's) is read-only while it does.
function guard(editor) {
  const model = editor.getModel();
  const preview = Boolean(model) && previews.has(model.uri.toString());
  if (preview && !guarded.has(editor)) {
    guarded.add(editor);
    editor.updateOptions(READ_ONLY);
  } else if (!preview && guarded.has(editor)) {
    guarded.delete(editor);
    editor.updateOptions({ readOnly: false });
  }
}

// The editor's text model service: a model of a file no tab holds is made from the project's text
// (or a worker's library's) while something shows it, where Monaco's own finds only models that exist.
export function scriptServices(api) {
  monaco = api;
  const textModelService = {
    _serviceBrand: undefined,
    createModelReference(uri) {
      const key = uri.toString();
      let preview = previews.get(key);
      if (!preview) {
        const model = monaco.editor.getModel(uri);
        if (model) return Promise.resolve({ object: { textEditorModel: model, dispose() {} }, dispose() {} });
        const text = textOf(uri);
        if (text === null) return Promise.reject(new Error("Model not found"));
        preview = { model: null, users: 0 };
        previews.set(key, preview);
        preview.model = monaco.editor.createModel(text, undefined, uri);
      }
      preview.users += 1;
      let held = true;
      return Promise.resolve({
        object: { textEditorModel: preview.model, dispose() {} },
        dispose() {
          if (!held) return;
          held = false;
          if (--preview.users === 0 && previews.get(key) === preview) {
            previews.delete(key);
            preview.model.dispose();
          }
        },
      });
    },
    registerTextModelContentProvider: () => ({ dispose() {} }),
    canHandleResource: (uri) => textOf(uri) !== null,
  };
  return { textModelService };
}

// A tab about to hold the file at `uri` takes the model a peek shows of it, with `text`; a model that
// Monaco's own features made of it (in the wrong language, maybe) goes. Null when there is none.
export function takeModel(uri, text) {
  const key = uri.toString();
  const preview = previews.get(key);
  if (preview) {
    previews.delete(key);
    if (preview.model.getValue() !== text) preview.model.setValue(text);
    for (const editor of monaco.editor.getEditors()) if (editor.getModel() === preview.model) guard(editor);
    return preview.model;
  }
  const stray = monaco.editor.getModel(uri);
  if (stray) stray.dispose();
  return null;
}

// After the first editor is made (its services are the ones scriptServices gave): the page's
// features for scripts; `paths()` answers the paths of the open file tabs.
export function registerScriptNavigation({ paths }) {
  openPaths = paths;
  for (const language of Object.keys(WORKERS)) {
    monaco.languages.registerDefinitionProvider(language, definitions);
    monaco.languages.registerReferenceProvider(language, references);
    monaco.languages.registerRenameProvider(language, renames);
  }
  for (const editor of monaco.editor.getEditors()) sayShortPeeks(editor);
  monaco.editor.onDidCreateEditor((editor) => {
    editor.onDidChangeModel(() => guard(editor));
    sayShortPeeks(editor);
  });
  // Monaco's own features make a model of a file an answer names (a problem's related place in
  // another file) and keep it, with the problems of a file no tab shows: one no tab took goes.
  monaco.editor.onDidCreateModel((model) => {
    const { uri } = model;
    if (uri.scheme !== "file" || previews.has(uri.toString())) return;
    setTimeout(() => {
      if (!model.isDisposed() && !previews.has(uri.toString()) && !openPaths().includes(uri.path)) model.dispose();
    }, 0);
  });
}
