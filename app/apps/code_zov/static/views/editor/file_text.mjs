// A file's text as the editor's model cannot hold it: a model drops a leading byte-order mark and ends
// every line alike (a lone CR too). The shape of a file's text keeps both; the model's text is given
// back with that mark and, on each line the person did not edit, the line's own ending, so a save
// changes no byte of what was not edited. An edited line keeps the ending of the line it replaced;
// a line added ends as the model's lines do.
import { DELETE, KEEP, lineScript } from "../../line_diff.mjs";

const BOM = "\ufeff";
const BREAK = /\r\n|\r|\n/;
const ENDS = { "\r\n": "CRLF", "\n": "LF", "\r": "CR" };

// `uniform`: the one ending every line has (null without any line break); `lines` and `ends` only
// when the endings differ.
export function shapeOf(text) {
  const bom = text.startsWith(BOM);
  const body = bom ? text.slice(1) : text;
  const ends = body.match(/\r\n|\r|\n/g) || [];
  if (ends.every((end) => end === ends[0])) return { bom, uniform: ends[0] || null, lines: null, ends: null };
  return { bom, uniform: null, lines: body.split(BREAK), ends };
}

// What a model holds of a file's text (Monaco drops the mark itself where it reads a whole text).
export function modelTextOf(text) {
  return text.startsWith(BOM) ? text.slice(1) : text;
}

export function fileText(model, shape) {
  const bom = shape && shape.bom ? BOM : "";
  if (!shape || (!shape.ends && (!shape.uniform || shape.uniform === model.getEOL()))) return bom + model.getValue();
  const lines = model.getLinesContent();
  if (!shape.ends) return bom + lines.join(shape.uniform);
  const eol = model.getEOL();
  const ends = [];
  let deleted = [];
  let inserted = [];
  let old = 0;
  let line = 0;
  const settle = () => {
    inserted.forEach((at, n) => { ends[at] = n < deleted.length ? shape.ends[deleted[n]] : undefined; });
    deleted = [];
    inserted = [];
  };
  for (const op of lineScript(shape.lines, lines)) {
    if (op === KEEP) {
      settle();
      ends[line++] = shape.ends[old++];
    } else if (op === DELETE) {
      deleted.push(old++);
    } else {
      inserted.push(line++);
    }
  }
  settle();
  let text = bom;
  for (let at = 0; at < lines.length - 1; at++) text += lines[at] + (ends[at] ?? eol);
  return text + lines[lines.length - 1];
}

// A change of a model's text (an edit event's) as the same change of the file's text: exact unless
// the file's endings are mixed.
export function fileChange(shape, eol, change) {
  const end = shape && shape.uniform ? shape.uniform : eol;
  const step = end.length - eol.length;
  const { startLineNumber, endLineNumber } = change.range;
  return { offset: (shape && shape.bom ? 1 : 0) + change.rangeOffset + (startLineNumber - 1) * step,
           length: change.rangeLength + (endLineNumber - startLineNumber) * step,
           text: end === eol ? change.text : change.text.replace(/\r\n|\r|\n/g, end) };
}

// What the tab says of a text whose endings the model does not hold as they are; "" when it does.
export function endingsNote(shape, model) {
  if (!shape.ends && (!shape.uniform || shape.uniform === model.getEOL())) return "";
  const kinds = shape.ends ? [...new Set(shape.ends)].map((end) => ENDS[end]).join(", ") : ENDS[shape.uniform];
  const added = shape.ends ? ENDS[model.getEOL()] : ENDS[shape.uniform];
  return `Line endings ${kinds}: the lines you do not edit keep theirs; a new line ends with ${added}.`;
}
