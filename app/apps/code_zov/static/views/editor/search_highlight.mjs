// The matches a back-end search asks this window to show ("editor.search.highlight"): every match of
// its query in the open files is marked, until a notice that is no longer active takes the marks away.

// Marks per file at most: a query matching everywhere would otherwise mark a large file character by character.
const MARKS_PER_FILE = 5000;
// Monaco's own word separators, for whole-word queries.
const WORD_SEPARATORS = "`~!@#$%^&*()-=+[{]}\\|;:'\",.<>/?";

export function searchHighlights() {
  let shown = null;
  const marks = new WeakMap();

  function mark(model) {
    if (model.isDisposed()) return;
    let ranges = [];
    if (shown) {
      try {
        ranges = model.findMatches(shown.query, false, shown.isRegex, shown.isCaseSensitive,
                                   shown.isWholeWords ? WORD_SEPARATORS : null, false, MARKS_PER_FILE);
      } catch {
        ranges = [];  // an expression this editor's engine does not take marks nothing
      }
    }
    const decorations = ranges.map(({ range }) => ({ range, options: { inlineClassName: "search-highlight" } }));
    marks.set(model, model.deltaDecorations(marks.get(model) || [], decorations));
  }

  return {
    // `notice`: { active, query, isRegex, isCaseSensitive, isWholeWords }; `models`: the open files' models.
    show(notice, models) {
      const wanted = notice && notice.active === true && typeof notice.query === "string" && notice.query;
      shown = wanted ? { query: notice.query, isRegex: notice.isRegex === true,
                         isCaseSensitive: notice.isCaseSensitive === true, isWholeWords: notice.isWholeWords === true }
                     : null;
      for (const model of models) mark(model);
    },
    // A file opened while marks are shown gets them too.
    mark,
  };
}
