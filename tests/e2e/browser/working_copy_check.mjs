// What the editor's working copy (app/apps/code_zov/static/views/editor/working_copy.mjs) decides, in
// node:   node working_copy_check.mjs <cases json>
// Each case is {"verdict": name, "copy": {...}, "text": {...}} (the copy's "known" a list) or
// {"rebase": [from, onto, edits]}; prints the answers, in order, as one JSON line.
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const copy = await import(path.join(here, "../../../app/apps/code_zov/static/views/editor/working_copy.mjs"));
const verdicts = { afterOpen: copy.afterOpen, afterDraftElsewhere: copy.afterDraftElsewhere, afterDiskMoved: copy.afterDiskMoved,
                   afterSavedElsewhere: copy.afterSavedElsewhere };

const answers = [];
for (const item of JSON.parse(process.argv[2])) {
  if (item.rebase) {
    answers.push(copy.rebase(...item.rebase).text);
  } else {
    const tab = { hash: null, base: null, dirty: false, own: false, unsent: false, ...item.copy,
                  known: new Set(item.copy.known || []) };
    answers.push(verdicts[item.verdict](tab, item.text) ?? null);
  }
}
console.log(JSON.stringify(answers));
