// The scopes of Python text, for Monaco's folding and the scope lines it pins at the editor's top. A
// block starts on the first line of its header: a signature written over several lines is pinned by
// its `def` or `class` line, not by the `) -> …:` line that ends it, as ranges read from indentation
// alone would have it. Strings, comments and brackets are read so that what they hold does not count;
// a bracket that spans lines folds what it holds, and `#region` … `#endregion` folds as the
// language's markers say.
const OPENERS = "([{";
const CLOSERS = ")]}";
const REGION_START = /^\s*#region\b/;
const REGION_END = /^\s*#endregion\b/;
const TAB_WIDTH = 8;

function indentWidth(text, first) {
  let width = 0;
  for (let i = 0; i < first; i++) width = text[i] === "\t" ? (Math.floor(width / TAB_WIDTH) + 1) * TAB_WIDTH : width + 1;
  return width;
}

// `lines`: the text's lines. Answers [{ start, end, region }] (1-based lines; `end` is the last line the
// scope holds), at most one per start line, the widest.
export function pythonScopes(lines) {
  const widest = new Map();
  const add = (start, end, region = false) => {
    if (end > start && !(widest.get(start)?.end >= end)) widest.set(start, { start, end, region });
  };
  // Statements whose block may still grow: { start, indent, headerEnd, end }.
  const blocks = [];
  const close = (block) => { if (block.end > block.headerEnd) add(block.start, block.end); };
  const regions = [];
  const brackets = [];
  let quote = null;  // the quotes of a string that runs on to the next line
  let continued = false;  // the line before ended with a backslash
  let statement = null;  // { start, indent } of the statement being read
  for (let index = 0; index < lines.length; index++) {
    const text = lines[index];
    const line = index + 1;
    const first = text.search(/\S/);
    if (!quote && !brackets.length && !continued) {
      if (first < 0) continue;
      const indent = indentWidth(text, first);
      if (text[first] === "#") {
        // A comment starts and ends no block; one indented deeper than a block's statement is in it.
        if (REGION_START.test(text)) regions.push(line);
        else if (REGION_END.test(text) && regions.length) add(regions.pop(), line, true);
        for (const block of blocks) if (block.indent < indent) block.end = line;
        continue;
      }
      while (blocks.length && blocks.at(-1).indent >= indent) close(blocks.pop());
      statement = { start: line, indent };
    }
    continued = false;
    let runsOn = false;
    for (let at = 0; at < text.length; at++) {
      const char = text[at];
      if (quote) {
        if (char === "\\") {
          runsOn = at === text.length - 1;
          at++;
        } else if (text.startsWith(quote, at)) {
          at += quote.length - 1;
          quote = null;
        }
      } else if (char === "#") {
        break;
      } else if (char === '"' || char === "'") {
        quote = text.startsWith(char.repeat(3), at) ? char.repeat(3) : char;
        at += quote.length - 1;
      } else if (OPENERS.includes(char)) {
        brackets.push(line);
      } else if (CLOSERS.includes(char) && brackets.length) {
        // A closing bracket that begins its line stays in sight when the bracket is folded.
        add(brackets.pop(), at === first ? line - 1 : line);
      } else if (char === "\\" && at === text.length - 1) {
        continued = true;
      }
    }
    // A string in single quotes ends with its line, unless a backslash carries it on.
    if (quote && quote.length === 1 && !runsOn) quote = null;
    if (!quote && !brackets.length && !continued && statement) {
      for (const block of blocks) block.end = line;
      blocks.push({ start: statement.start, indent: statement.indent, headerEnd: line, end: line });
      statement = null;
    }
  }
  while (blocks.length) close(blocks.pop());
  return [...widest.values()].sort((a, b) => a.start - b.start);
}

// Monaco's folding and pinned scope lines of Python take their ranges from here, not from the indentation.
export function registerPythonScopes(monaco) {
  return monaco.languages.registerFoldingRangeProvider("python", {
    provideFoldingRanges: (model) => pythonScopes(model.getLinesContent()).map(({ start, end, region }) =>
      (region ? { start, end, kind: monaco.languages.FoldingRangeKind.Region } : { start, end })),
  });
}
