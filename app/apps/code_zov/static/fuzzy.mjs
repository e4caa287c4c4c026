// How well a typed query matches a text (a path, a command's title), for the lists to pick from.

// The score of `wanted` (lower case) in `text` (`lower` its lower case): every character in order;
// lower is better: adjacent runs, matches at word starts and in the last path part first. -1 when it
// does not match. `indexes`, when given, receives the matched positions; `lastPart` is where the
// text's last path part starts.
export function fuzzyScore(wanted, text, lower = text.toLowerCase(), indexes = null, lastPart = text.lastIndexOf("/") + 1) {
  let from = 0;
  let score = 0;
  let previous = -2;
  for (let k = 0; k < wanted.length; k++) {
    const at = lower.indexOf(wanted[k], from);
    if (at < 0) return -1;
    if (at !== previous + 1) score += wordStart(text, lower, at) ? 1 : 3;
    if (at < lastPart) score += 1;
    if (indexes) indexes.push(at);
    previous = at;
    from = at + 1;
  }
  return score * 1000 + text.length;
}

// At the text's start, after "/", "_", "-", "." or a blank, or an upper-case letter after a lower-case one.
function wordStart(text, lower, at) {
  if (at === 0) return true;
  const before = text.charCodeAt(at - 1);
  if (before === 47 || before === 95 || before === 45 || before === 46 || before === 32) return true;
  return text.charCodeAt(at) !== lower.charCodeAt(at) && before === lower.charCodeAt(at - 1);
}

// fuzzyScore with the matched indexes, or null when `query` does not match `text`.
export function fuzzyMatch(query, text) {
  if (!query) return { score: 0, indexes: [] };
  const indexes = [];
  const score = fuzzyScore(query.toLowerCase(), text, text.toLowerCase(), indexes);
  return score < 0 ? null : { score, indexes };
}
